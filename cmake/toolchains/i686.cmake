# 32-bit x86: exact 32-bit layouts against the real kernel. The binaries carry
# the cross sysroot's loader and library path, so they run natively here.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR i686)
set(KESTRO_TRIPLE i686-linux-gnu)
set(CMAKE_C_COMPILER ${KESTRO_TRIPLE}-gcc)
set(CMAKE_CXX_COMPILER ${KESTRO_TRIPLE}-g++)
# The cross sysroot, then the machine's multiarch packages for the target
# (libdw-dev:i386 in /usr/lib/i386-linux-gnu, headers in /usr/include).
set(CMAKE_FIND_ROOT_PATH /usr/${KESTRO_TRIPLE} /)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
# DT_RPATH rather than RUNPATH, so that the libraries' own needs (libstdc++'s
# libm) come from the sysroot too, not from the multiarch libc6:i386.
set(_sysroot_lib /usr/${KESTRO_TRIPLE}/lib)
set(CMAKE_EXE_LINKER_FLAGS_INIT "-Wl,--dynamic-linker=${_sysroot_lib}/ld-linux.so.2 \
-Wl,--disable-new-dtags -Wl,-rpath,${_sysroot_lib}")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "-Wl,--disable-new-dtags -Wl,-rpath,${_sysroot_lib}")
# Runs natively; an empty emulator keeps CMake's cross-compiling logic happy.
set(CMAKE_CROSSCOMPILING_EMULATOR env)
