// A minimal check harness for the kernel tests: CHECK records a failure with
// its place and goes on; main() returns the failure count, so ctest fails.
#pragma once

#include <cstdio>

namespace vantor::test {
inline int &failures() {
    static int count = 0;
    return count;
}
inline int report() {
    if (failures() != 0) std::fprintf(stderr, "%d check(s) failed\n", failures());
    return failures() == 0 ? 0 : 1;
}
} // namespace vantor::test

#define CHECK(condition)                                                                      \
    do {                                                                                      \
        if (!(condition)) {                                                                   \
            ++::vantor::test::failures();                                                     \
            std::fprintf(stderr, "%s:%d: CHECK(%s) failed\n", __FILE__, __LINE__, #condition); \
        }                                                                                     \
    } while (0)
