// Whether kernels may take their vector paths.
#pragma once

namespace vantor::core {

// False when the environment sets VANTOR_SIMD=off (read once, before the
// first kernel asks), so every kernel runs its portable path; true otherwise.
// Each vector path still checks that the processor has what it needs.
bool simd_enabled();

// Whether the environment sets `variable` to "off".
bool switched_off(const char *variable);

} // namespace vantor::core
