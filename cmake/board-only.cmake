# TRIPLINE_BOARD_ONLY: tripline alone, from src/, for a board whose software comes with its own
# SDK. It needs a C++17 compiler, OpenCV's core (3.4 or 4.x) and the board's two libraries with
# their headers in TRIPLINE_BOARD_LIB_DIR; nothing of the emulation, the tools or the tests.
#   cmake -S . -B build-board -DTRIPLINE_BOARD_ONLY=ON -DTRIPLINE_BOARD_LIB_DIR=/path/to/board \
#     [-DCMAKE_TOOLCHAIN_FILE=cmake/vendor-sdk.cmake]
if(NOT TRIPLINE_BOARD_LIB_DIR)
  message(FATAL_ERROR "TRIPLINE_BOARD_ONLY needs -DTRIPLINE_BOARD_LIB_DIR=<folder with libshm_mirel.so and libcorvan_snpe.so>")
endif()
find_package(Threads REQUIRED)

# OpenCV's core: its CMake package, else its pkg-config file, else its header and library where
# the compiler looks (a core-only installation, like Debian's libopencv-core-dev, has neither of
# the first two). The board's build of tripline also links imgproc, highgui and videoio; they are
# linked where they are there.
find_package(OpenCV QUIET COMPONENTS core OPTIONAL_COMPONENTS imgproc highgui videoio)
if(OpenCV_FOUND AND TARGET opencv_core)
  set(TRIPLINE_OPENCV_CORE opencv_core)
  set(TRIPLINE_OPENCV_BOARD opencv_core)
  foreach(module imgproc highgui videoio)
    if(TARGET opencv_${module})
      list(APPEND TRIPLINE_OPENCV_BOARD opencv_${module})
    endif()
  endforeach()
  set(opencv_how "CMake package ${OpenCV_DIR}, version ${OpenCV_VERSION}")
else()
  find_package(PkgConfig QUIET)
  if(PKG_CONFIG_FOUND)
    pkg_search_module(OPENCV QUIET IMPORTED_TARGET opencv4 opencv)
  endif()
  if(OPENCV_FOUND)
    set(TRIPLINE_OPENCV_CORE PkgConfig::OPENCV)
    set(opencv_how "pkg-config ${OPENCV_MODULE_NAME}, version ${OPENCV_VERSION}")
  else()
    find_path(OPENCV_INCLUDE_DIR opencv2/core.hpp PATH_SUFFIXES opencv4)
    find_library(OPENCV_CORE_LIBRARY opencv_core)
    if(NOT OPENCV_INCLUDE_DIR OR NOT OPENCV_CORE_LIBRARY)
      message(FATAL_ERROR "OpenCV's core not found: no CMake package (set OpenCV_DIR), no pkg-config file, no opencv2/core.hpp with libopencv_core")
    endif()
    add_library(opencv_core_found UNKNOWN IMPORTED)
    set_target_properties(opencv_core_found PROPERTIES IMPORTED_LOCATION ${OPENCV_CORE_LIBRARY}
      INTERFACE_INCLUDE_DIRECTORIES ${OPENCV_INCLUDE_DIR})
    set(TRIPLINE_OPENCV_CORE opencv_core_found)
    set(opencv_how "${OPENCV_INCLUDE_DIR} and ${OPENCV_CORE_LIBRARY}")
  endif()
  set(TRIPLINE_OPENCV_BOARD ${TRIPLINE_OPENCV_CORE})
endif()
message(STATUS "Board-only build of tripline; OpenCV from ${opencv_how}")

add_subdirectory(src)

# Installed beside its unit, which runs it from this prefix; the loader finds the board's
# libraries in its own folders or where TRIPLINE_BOARD_RUNTIME_DIR says, not on the build machine.
include(GNUInstallDirs)
install(TARGETS tripline RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(CODE "file(RPATH_REMOVE FILE \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}/tripline\")")
set(tripline_bindir ${CMAKE_INSTALL_FULL_BINDIR})
include(${PROJECT_SOURCE_DIR}/cmake/tripline-unit.cmake)
install(FILES ${tripline_unit} DESTINATION lib/systemd/system)
