# Toolchain template for building tripline with the board vendor's SDK: the SDK's sysroot, its
# cross compilers, and the OpenCV (3.4 or 4.x) inside that sysroot. With the SDK's environment
# script sourced (it puts the compilers on PATH and usually sets CC and CXX):
#   cmake -S . -B build-board -DCMAKE_TOOLCHAIN_FILE=cmake/vendor-sdk.cmake \
#     -DTRIPLINE_SDK_SYSROOT=/path/to/sdk/sysroot \
#     -DTRIPLINE_BOARD_ONLY=ON -DTRIPLINE_BOARD_LIB_DIR=/path/to/board-libraries
#   cmake --build build-board
# Settings (cache variables, or environment variables of the same name):
#   TRIPLINE_SDK_SYSROOT    the target's root inside the SDK (required)
#   TRIPLINE_SDK_PROCESSOR  the target's processor, default aarch64
#   TRIPLINE_SDK_PREFIX     the compilers' prefix when CC and CXX are unset, default
#                           <processor>-linux-gnu- (so aarch64-linux-gnu-gcc, -g++)
# OpenCV is found in the sysroot by its CMake package (OpenCV_DIR names another folder), its
# pkg-config file, or its header and library; see docs/bring-up.md.
set(CMAKE_SYSTEM_NAME Linux)

# Passed on to try_compile() projects, which read this file again.
set(CMAKE_TRY_COMPILE_PLATFORM_VARIABLES TRIPLINE_SDK_SYSROOT TRIPLINE_SDK_PROCESSOR
  TRIPLINE_SDK_PREFIX)
foreach(setting TRIPLINE_SDK_SYSROOT TRIPLINE_SDK_PROCESSOR TRIPLINE_SDK_PREFIX)
  if(NOT ${setting} AND DEFINED ENV{${setting}})
    set(${setting} $ENV{${setting}})
  endif()
endforeach()
if(NOT TRIPLINE_SDK_SYSROOT OR NOT IS_DIRECTORY "${TRIPLINE_SDK_SYSROOT}/usr/include")
  message(FATAL_ERROR "TRIPLINE_SDK_SYSROOT must name the SDK's target root (a folder with usr/include)")
endif()
if(NOT TRIPLINE_SDK_PROCESSOR)
  set(TRIPLINE_SDK_PROCESSOR aarch64)
endif()
if(NOT TRIPLINE_SDK_PREFIX)
  set(TRIPLINE_SDK_PREFIX ${TRIPLINE_SDK_PROCESSOR}-linux-gnu-)
endif()
set(TRIPLINE_SDK_SYSROOT "${TRIPLINE_SDK_SYSROOT}" CACHE PATH "The SDK's target root")
set(CMAKE_SYSTEM_PROCESSOR ${TRIPLINE_SDK_PROCESSOR})

# The SDK's environment names its compilers in CC and CXX (CMake reads them itself).
if(NOT DEFINED ENV{CC})
  set(CMAKE_C_COMPILER ${TRIPLINE_SDK_PREFIX}gcc)
endif()
if(NOT DEFINED ENV{CXX})
  set(CMAKE_CXX_COMPILER ${TRIPLINE_SDK_PREFIX}g++)
endif()
set(CMAKE_SYSROOT "${TRIPLINE_SDK_SYSROOT}")

# Headers, libraries and CMake packages only from the sysroot; programs from the build machine.
set(CMAKE_FIND_ROOT_PATH "${TRIPLINE_SDK_SYSROOT}")
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# pkg-config files from the sysroot too, unless the SDK's environment already says where.
if(NOT DEFINED ENV{PKG_CONFIG_SYSROOT_DIR})
  set(ENV{PKG_CONFIG_SYSROOT_DIR} "${TRIPLINE_SDK_SYSROOT}")
  file(GLOB pc_dirs "${TRIPLINE_SDK_SYSROOT}/usr/lib/pkgconfig"
    "${TRIPLINE_SDK_SYSROOT}/usr/lib/*/pkgconfig" "${TRIPLINE_SDK_SYSROOT}/usr/share/pkgconfig")
  string(REPLACE ";" ":" pc_dirs "${pc_dirs}")
  set(ENV{PKG_CONFIG_LIBDIR} "${pc_dirs}")
endif()
