# Cross build for 64-bit ARM with Debian's cross compiler and arm64 multiarch libraries;
# tests run under qemu-aarch64.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(CMAKE_C_COMPILER aarch64-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER aarch64-linux-gnu-g++)
set(CMAKE_LIBRARY_ARCHITECTURE aarch64-linux-gnu)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
# The arm64 multiarch C library (libc6:arm64) serves the emulated programs: the cross
# toolchain's own copy under /usr/aarch64-linux-gnu hangs threaded programs under qemu.
set(CMAKE_CROSSCOMPILING_EMULATOR qemu-aarch64)
