#include "core/simd.hpp"

#include <cstdlib>
#include <cstring>

namespace vantor::core {

bool simd_enabled() {
    static const bool enabled = [] {
        const char *setting = std::getenv("VANTOR_SIMD");
        return setting == nullptr || std::strcmp(setting, "off") != 0;
    }();
    return enabled;
}

} // namespace vantor::core
