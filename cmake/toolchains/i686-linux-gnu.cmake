# 32-bit x86 Linux with Debian's cross compiler (g++-i686-linux-gnu). An x86-64 kernel runs its
# binaries as they are, so there is no emulator: ctest in this build runs the suite natively.
#   cmake -S . -B build-i686 -DCMAKE_TOOLCHAIN_FILE=cmake/toolchains/i686-linux-gnu.cmake
# Large-file support and SSE2 arithmetic come from the project itself, for every 32-bit x86 build.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR i686)

set(CMAKE_C_COMPILER i686-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER i686-linux-gnu-g++)

# Debian keeps the target's C library and loader here.
set(PSNR_TARGET_ROOT /usr/i686-linux-gnu)
set(CMAKE_FIND_ROOT_PATH ${PSNR_TARGET_ROOT})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
