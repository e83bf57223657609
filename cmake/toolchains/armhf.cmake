# 32-bit ARM (hard float), the boards the library is for. Tests run under qemu-user.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR arm)
set(KESTRO_TRIPLE arm-linux-gnueabihf)
set(CMAKE_C_COMPILER ${KESTRO_TRIPLE}-gcc)
set(CMAKE_CXX_COMPILER ${KESTRO_TRIPLE}-g++)
# The cross sysroot, then the machine's multiarch packages for the target
# (libdw-dev:armhf in /usr/lib/arm-linux-gnueabihf, headers in /usr/include).
set(CMAKE_FIND_ROOT_PATH /usr/${KESTRO_TRIPLE} /)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
# The C library comes from the sysroot, as its loader does: the multiarch
# libc6:armhf is another build, which the loader would otherwise find first
# in /lib/arm-linux-gnueabihf. DT_RPATH rather than RUNPATH, so that it holds
# for the libraries' own needs too (libstdc++'s libm).
set(_sysroot_lib /usr/${KESTRO_TRIPLE}/lib)
set(CMAKE_EXE_LINKER_FLAGS_INIT "-Wl,--disable-new-dtags -Wl,-rpath,${_sysroot_lib}")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "-Wl,--disable-new-dtags -Wl,-rpath,${_sysroot_lib}")
set(CMAKE_CROSSCOMPILING_EMULATOR qemu-arm;-L;/usr/${KESTRO_TRIPLE})
