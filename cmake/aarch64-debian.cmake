# Cross build for the board: Debian 12's aarch64 toolchain (crossbuild-essential-arm64) against an
# arm64 sysroot made by scripts/arm64-sysroot.sh, programs run under qemu-aarch64-static.
#   cmake -S . -B build-arm64 -DCMAKE_TOOLCHAIN_FILE=cmake/aarch64-debian.cmake \
#     -DTRIPLINE_SYSROOT=$HOME/.cache/tripline/sysroot-arm64
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)

# Passed on to try_compile() projects, which read this file again.
set(CMAKE_TRY_COMPILE_PLATFORM_VARIABLES TRIPLINE_SYSROOT)
if(NOT TRIPLINE_SYSROOT AND DEFINED ENV{TRIPLINE_SYSROOT})
  set(TRIPLINE_SYSROOT $ENV{TRIPLINE_SYSROOT})
endif()
if(NOT TRIPLINE_SYSROOT OR NOT EXISTS "${TRIPLINE_SYSROOT}/usr/include")
  message(FATAL_ERROR "TRIPLINE_SYSROOT must name the arm64 sysroot that scripts/arm64-sysroot.sh made")
endif()
set(TRIPLINE_SYSROOT "${TRIPLINE_SYSROOT}" CACHE PATH "arm64 sysroot of the cross build")

set(CMAKE_C_COMPILER aarch64-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER aarch64-linux-gnu-g++)
set(CMAKE_SYSROOT "${TRIPLINE_SYSROOT}")
set(CMAKE_LIBRARY_ARCHITECTURE aarch64-linux-gnu)

# Libraries, headers and CMake packages only from the sysroot; programs (python3, the compilers)
# from the host.
set(CMAKE_FIND_ROOT_PATH "${TRIPLINE_SYSROOT}")
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

set(ENV{PKG_CONFIG_SYSROOT_DIR} "${TRIPLINE_SYSROOT}")
set(ENV{PKG_CONFIG_LIBDIR}
  "${TRIPLINE_SYSROOT}/usr/lib/aarch64-linux-gnu/pkgconfig:${TRIPLINE_SYSROOT}/usr/share/pkgconfig")

# Test discovery at build time and every test run the aarch64 programs through qemu, with the
# sysroot as their root for the dynamic loader and libraries.
set(CMAKE_CROSSCOMPILING_EMULATOR qemu-aarch64-static -L "${TRIPLINE_SYSROOT}")
