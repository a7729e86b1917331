# Install rules and the Debian packages, in one place: `cpack -G DEB` in a build folder makes
#   tripline                  the system, linked against the board's two libraries found at run
#                             time (the board's own, or tripline-board-emulation), and its service
#   tripline-board-emulation  our libshm_mirel.so and libcorvan_snpe.so, for development boards
#   tripline-tools            the operator and test programs, and the receiver's service
# for the build's architecture (amd64, or arm64 in the cross build). Targets are installed by
# name, so the folders that define them need no install rules of their own.
set(TRIPLINE_VERSION 0.1.0)
set(TRIPLINE_MAINTAINER "tripline developers <tripline@example.org>")
if(CMAKE_LIBRARY_ARCHITECTURE)
  set(tripline_libdir lib/${CMAKE_LIBRARY_ARCHITECTURE})
else()
  set(tripline_libdir lib)
endif()

# Installed, tripline finds the board's libraries where the system's loader looks: on the board
# that is where the board software puts them; tripline-board-emulation puts ours there.
set_target_properties(tripline PROPERTIES INSTALL_RPATH "")
install(TARGETS tripline RUNTIME DESTINATION bin COMPONENT system)
install(FILES ${PROJECT_SOURCE_DIR}/packaging/tripline.service
  DESTINATION /lib/systemd/system COMPONENT system)

if(NOT TRIPLINE_BOARD_LIB_DIR)
  install(TARGETS shm_mirel corvan_snpe LIBRARY DESTINATION ${tripline_libdir} NAMELINK_SKIP
    COMPONENT emulation)
endif()

set(tripline_tools tripline-source tripline-ctl tripline-receiver tripline-boxes tripline-demo
  tripline-soak tripline-fleet tripline-console)
install(TARGETS ${tripline_tools} RUNTIME DESTINATION bin COMPONENT tools)
install(FILES ${PROJECT_SOURCE_DIR}/packaging/tripline-receiver.service
  ${PROJECT_SOURCE_DIR}/packaging/tripline-console.service
  DESTINATION /lib/systemd/system COMPONENT tools)

# Each package's copyright, changelog (compressed as Debian wants it), README and the notes on
# the lintian tags that remain.
set(VERSION ${TRIPLINE_VERSION})
set(MAINTAINER ${TRIPLINE_MAINTAINER})
configure_file(${PROJECT_SOURCE_DIR}/packaging/changelog ${CMAKE_BINARY_DIR}/packaging/changelog @ONLY)
execute_process(COMMAND gzip -9nf ${CMAKE_BINARY_DIR}/packaging/changelog RESULT_VARIABLE gzip_status)
if(NOT gzip_status EQUAL 0)
  message(FATAL_ERROR "gzip could not compress the packages' changelog")
endif()
foreach(component system emulation tools)
  if(component STREQUAL "system")
    set(package tripline)
  else()
    set(package tripline-${component})
    if(component STREQUAL "emulation")
      set(package tripline-board-emulation)
    endif()
  endif()
  install(FILES ${PROJECT_SOURCE_DIR}/packaging/copyright ${CMAKE_BINARY_DIR}/packaging/changelog.gz
    ${PROJECT_SOURCE_DIR}/README.md DESTINATION share/doc/${package} COMPONENT ${component})
  if(EXISTS ${PROJECT_SOURCE_DIR}/packaging/${package}.lintian-overrides)
    install(FILES ${PROJECT_SOURCE_DIR}/packaging/${package}.lintian-overrides
      DESTINATION share/lintian/overrides RENAME ${package} COMPONENT ${component})
  endif()
endforeach()

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME tripline)
set(CPACK_PACKAGE_VERSION ${TRIPLINE_VERSION})
set(CPACK_PACKAGE_CONTACT ${TRIPLINE_MAINTAINER})
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL system tools)
if(NOT TRIPLINE_BOARD_LIB_DIR)
  list(APPEND CPACK_COMPONENTS_ALL emulation)
endif()
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION video)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
if(CMAKE_CROSSCOMPILING AND CMAKE_SYSTEM_PROCESSOR STREQUAL "aarch64")
  set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE arm64)
endif()

# Dependencies are written out rather than computed: dpkg-shlibdeps knows nothing of the board's
# libraries, and in the cross build it would need the sysroot's package database. These are the
# libraries that readelf -d lists as NEEDED (tests/packaging checks that none is missing).
set(tripline_base "libc6 (>= 2.36), libstdc++6 (>= 12), libgcc-s1 (>= 3.0)")
set(CPACK_DEBIAN_SYSTEM_PACKAGE_NAME tripline)
set(CPACK_DEBIAN_SYSTEM_PACKAGE_DEPENDS "${tripline_base}, libopencv-core406, libopencv-imgproc406, libopencv-imgcodecs406, libopencv-highgui406, libopencv-videoio406")
set(CPACK_DEBIAN_SYSTEM_PACKAGE_SUGGESTS tripline-board-emulation)
# CPack puts the space in front of each line of the long description.
set(CPACK_COMPONENT_SYSTEM_DESCRIPTION "video analytics of the camera board
tripline runs an object detector on every frame of the board's frame
exchange, counts the objects that cross two vertical lines, reports to a
local telemetry receiver and takes commands on a small TCP control server.
It needs the board's two libraries, libshm_mirel.so and libcorvan_snpe.so:
the board software's own, or tripline-board-emulation.")

set(CPACK_DEBIAN_EMULATION_PACKAGE_NAME tripline-board-emulation)
# The nn detector's backends: XNNPACK and the ONNX reader always, oneDNN where the build found it.
set(emulation_nn_depends "libxnnpack0, libpthreadpool0, libonnx1, libprotobuf32")
if(TRIPLINE_ONEDNN AND DNNL_LIBRARY AND DNNL_INCLUDE_DIR)
  string(APPEND emulation_nn_depends ", libdnnl2")
endif()
set(CPACK_DEBIAN_EMULATION_PACKAGE_DEPENDS "${tripline_base}, libopencv-core406, libopencv-imgproc406, libopencv-imgcodecs406, libopencv-dnn406, ${emulation_nn_depends}")
# The loader's cache learns of the two libraries; CPack writes no shlibs for them, since their
# sonames carry no version (they are the board's).
set(CPACK_DEBIAN_EMULATION_PACKAGE_CONTROL_EXTRA ${PROJECT_SOURCE_DIR}/packaging/triggers)
set(CPACK_COMPONENT_EMULATION_DESCRIPTION "emulation of the camera board's libraries for tripline
libshm_mirel.so (frame exchange over shared memory, publication, capture,
clock) and libcorvan_snpe.so (motion, replay and neural-network detectors),
with the board's names and sonames, for development boards and machines
without the board software.")

set(CPACK_DEBIAN_TOOLS_PACKAGE_NAME tripline-tools)
# The receiver and tripline-fleet: MQTT and its TLS, the metrics server, the outbox checksums.
set(CPACK_DEBIAN_TOOLS_PACKAGE_DEPENDS "${tripline_base}, libopencv-core406, libopencv-imgproc406, libopencv-imgcodecs406, libopencv-videoio406, libmosquitto1, libssl3, libcpp-httplib0.11, zlib1g")
set(CPACK_DEBIAN_TOOLS_PACKAGE_RECOMMENDS tripline)
set(CPACK_COMPONENT_TOOLS_DESCRIPTION "operator and test programs for tripline
tripline-source feeds the frame exchange, tripline-ctl sends control
commands, tripline-receiver takes the telemetry reports (with a service),
tripline-boxes reads the published boxes; tripline-demo and tripline-soak
run the whole system.")

include(CPack)
