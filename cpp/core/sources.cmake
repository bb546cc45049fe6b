# The pure C++ kernels, shared by the extension modules and the kernel tests.
set(VANTOR_CORE_SOURCES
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
)
