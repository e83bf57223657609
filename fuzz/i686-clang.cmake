# The fuzzer's 32-bit x86 build: the i686 target's sysroot and loader, with
# clang, whose i386 libFuzzer, ASan and UBSan runtimes the engine needs.
include(${CMAKE_CURRENT_LIST_DIR}/../cmake/toolchains/i686.cmake)
set(CMAKE_C_COMPILER clang)
set(CMAKE_CXX_COMPILER clang++)
set(CMAKE_C_COMPILER_TARGET ${KESTRO_TRIPLE})
set(CMAKE_CXX_COMPILER_TARGET ${KESTRO_TRIPLE})
# clang leaves 64-bit atomics of 4-byte-aligned types to libatomic, which
# gcc inlines.
string(APPEND CMAKE_EXE_LINKER_FLAGS_INIT " -latomic")
string(APPEND CMAKE_SHARED_LINKER_FLAGS_INIT " -latomic")
