# Cross-building a program of your own for a 32-bit ARM board (hard float)
# against this kestro package:
#   cmake -S app -B build -DCMAKE_TOOLCHAIN_FILE=<prefix>/share/kestro/toolchains/armhf.cmake
# Debian's cross compilers (gcc-arm-linux-gnueabihf) and their sysroot in
# /usr/arm-linux-gnueabihf. find_package(kestro) finds this package, whose
# prefix is three levels up from this file.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR arm)
set(KESTRO_TRIPLE arm-linux-gnueabihf)
set(CMAKE_C_COMPILER ${KESTRO_TRIPLE}-gcc)
set(CMAKE_CXX_COMPILER ${KESTRO_TRIPLE}-g++)
get_filename_component(KESTRO_PREFIX "${CMAKE_CURRENT_LIST_DIR}/../../.." ABSOLUTE)
# The cross sysroot, the machine's multiarch packages for the target
# (/usr/lib/arm-linux-gnueabihf, /usr/include), and this package.
set(CMAKE_FIND_ROOT_PATH /usr/${KESTRO_TRIPLE} / ${KESTRO_PREFIX})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
# Under qemu-user here (qemu-arm -L /usr/${KESTRO_TRIPLE}) the loader is the
# sysroot's, and the C library must be too: the machine's ld.so.cache would
# give it the multiarch libc6:armhf, another build, and a program that starts
# a thread then crashes. A run path into the sysroot, which the board lacks
# (its loader skips it there and takes the board's own C library). DT_RPATH
# rather than RUNPATH, so that it holds for the libraries' own needs too
# (libstdc++'s libm).
set(CMAKE_EXE_LINKER_FLAGS_INIT "-Wl,--disable-new-dtags -Wl,-rpath,/usr/${KESTRO_TRIPLE}/lib")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "-Wl,--disable-new-dtags -Wl,-rpath,/usr/${KESTRO_TRIPLE}/lib")
