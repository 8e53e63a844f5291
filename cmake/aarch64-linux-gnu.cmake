# Cross build for 64-bit Arm Linux with Debian's cross compilers and the
# multiarch :arm64 development packages (libraries in /usr/lib/aarch64-linux-gnu).
# Programs built here run through qemu, so ctest can run the test suite; its
# "max" processor enforces branch-target identification on guarded pages and
# pointer authentication.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(CMAKE_LIBRARY_ARCHITECTURE aarch64-linux-gnu)

set(CMAKE_C_COMPILER aarch64-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER aarch64-linux-gnu-g++)

# pkg-config reads only the target's .pc files, never the build machine's.
set(ENV{PKG_CONFIG_LIBDIR} /usr/lib/aarch64-linux-gnu/pkgconfig:/usr/share/pkgconfig)
set(PKG_CONFIG_EXECUTABLE pkg-config CACHE FILEPATH "pkg-config for the target")

# Target programs run on the multiarch libc6:arm64, whose loader is at the path
# they name (/lib/ld-linux-aarch64.so.1). No "-L /usr/aarch64-linux-gnu": the
# cross sysroot's older C library hangs in a forked child under this qemu.
set(CMAKE_CROSSCOMPILING_EMULATOR /usr/bin/qemu-aarch64-static -cpu max
    CACHE STRING "Runs target programs on the build machine")
