/*
 * Tests environment switches; only the exact text "off" counts, not "OFF".
 */
#include "core/simd.hpp"

#include <cstdlib>
#include <cstring>

namespace vantor::core {

bool switched_off(const char *variable) {
    const char *setting = std::getenv(variable);
    return setting != nullptr && std::strcmp(setting, "off") == 0;
}

bool simd_enabled() {
    // Initialisation runs once even when threads race here.
    static const bool enabled = !switched_off("VANTOR_SIMD");
    return enabled;
}

} // namespace vantor::core
