# The pure C++ kernels as one static library, shared by the extension modules
# and the kernel tests; each includer adds its own warning flags.
add_library(vantor_core STATIC
    ${CMAKE_CURRENT_LIST_DIR}/simd.cpp
    ${CMAKE_CURRENT_LIST_DIR}/phash.cpp
    ${CMAKE_CURRENT_LIST_DIR}/hamming.cpp
    ${CMAKE_CURRENT_LIST_DIR}/hash_index.cpp
    ${CMAKE_CURRENT_LIST_DIR}/geometry.cpp
    ${CMAKE_CURRENT_LIST_DIR}/archive_paths.cpp
    ${CMAKE_CURRENT_LIST_DIR}/durable_io.cpp
    ${CMAKE_CURRENT_LIST_DIR}/similarity_chain.cpp
    ${CMAKE_CURRENT_LIST_DIR}/fold.cpp
    ${CMAKE_CURRENT_LIST_DIR}/geocode_index.cpp
    ${CMAKE_CURRENT_LIST_DIR}/regular_file.cpp
)
target_include_directories(vantor_core PUBLIC ${CMAKE_CURRENT_LIST_DIR}/..)
# Every product rounded on its own, as the code is written, in the kernels
# and in whatever links them: a fused multiply-add the compiler forms on its
# own (aarch64 does by default) makes lat2*r - lat1*r non-zero for
# lat1 == lat2 and gives results that depend on the processor.
target_compile_options(vantor_core PUBLIC -ffp-contract=off)
