# Install rules and the Debian packages, in one place: `cpack -G DEB` in a build folder makes
#   tripline                  the system, linked against the board's two libraries found at run
#                             time (the board's own, or tripline-board-emulation), and its service
#   tripline-board-emulation  our libshm_mirel.so and libcorvan_snpe.so in a folder of their own,
#                             for development boards, and the frame producer's service
#   tripline-tools            the operator and test programs, the receiver's, console's and audit's
#                             services
# for the build's architecture (amd64, or arm64 in the cross build). Targets are installed by
# name, so the folders that define them need no install rules of their own.
set(TRIPLINE_VERSION 0.1.0)
set(TRIPLINE_MAINTAINER "tripline developers <tripline@example.org>")
if(CMAKE_LIBRARY_ARCHITECTURE)
  set(tripline_libdir lib/${CMAKE_LIBRARY_ARCHITECTURE})
else()
  set(tripline_libdir lib)
endif()
# The virtual package "the board's libraries": tripline depends on it; the emulation provides it,
# and so can a package of the board software's own libraries.
set(TRIPLINE_BOARD_PACKAGE tripline-board-libraries)

# Installed, tripline has no run path: the loader finds the board's libraries in its own folders
# (the board software's, or the emulation's through its ld.so.conf.d file), or the unit points it
# at TRIPLINE_BOARD_RUNTIME_DIR.
install(TARGETS tripline RUNTIME DESTINATION bin COMPONENT system)
install(CODE "file(RPATH_REMOVE FILE \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/bin/tripline\")"
  COMPONENT system)
set(tripline_bindir /usr/bin)
include(${PROJECT_SOURCE_DIR}/cmake/tripline-unit.cmake)
install(FILES ${tripline_unit} DESTINATION /lib/systemd/system COMPONENT system)

# The emulation's libraries live in a folder of their own, so they never take the place of a file
# of the board software's; its ld.so.conf.d file shows the loader that folder, and its preinst
# refuses a machine where the loader already finds the board's own pair.
set(emulation_dir /usr/${tripline_libdir}/tripline-board-emulation)
set(emulation_ld_conf ${CMAKE_BINARY_DIR}/packaging/tripline-board-emulation.conf)
file(WRITE ${emulation_ld_conf} "# The emulation of the board's libraries (tripline-board-emulation).\n${emulation_dir}\n")
if(NOT TRIPLINE_BOARD_LIB_DIR)
  install(TARGETS shm_mirel corvan_snpe LIBRARY
    DESTINATION ${tripline_libdir}/tripline-board-emulation NAMELINK_SKIP COMPONENT emulation)
endif()
install(FILES ${emulation_ld_conf} DESTINATION /etc/ld.so.conf.d COMPONENT emulation)
install(FILES ${PROJECT_SOURCE_DIR}/packaging/tripline-source.service
  DESTINATION /lib/systemd/system COMPONENT emulation)
install(FILES ${PROJECT_SOURCE_DIR}/packaging/scene.txt
  DESTINATION share/tripline-board-emulation COMPONENT emulation)

set(tripline_tools tripline-source tripline-ctl tripline-receiver tripline-boxes tripline-demo
  tripline-soak tripline-fleet tripline-console tripline-record tripline-advise tripline-audit)
install(TARGETS ${tripline_tools} RUNTIME DESTINATION bin COMPONENT tools)
install(FILES ${PROJECT_SOURCE_DIR}/packaging/tripline-receiver.service
  ${PROJECT_SOURCE_DIR}/packaging/tripline-console.service
  ${PROJECT_SOURCE_DIR}/packaging/tripline-audit.service
  DESTINATION /lib/systemd/system COMPONENT tools)

# Each package's maintainer scripts: systemd learns of its units, an upgrade restarts those that
# run, removal stops them, and purge takes away what the units made (their state folders, which
# DynamicUser keeps below /var/lib/private) and the links that enabling them made.
#   tripline_maintainer_scripts(COMPONENT PACKAGE "UNITS" "STATE_FOLDERS" [EXTRA_FILES...])
# (UNITS is shell text, space-separated; STATE_FOLDERS a CMake list, separated by ';'.)
function(tripline_maintainer_scripts component package units state)
  set(UNITS "${units}")
  set(STATE "")
  foreach(folder ${state})
    string(APPEND STATE " /var/lib/${folder} /var/lib/private/${folder}")
  endforeach()
  set(PACKAGE ${package})
  set(EMULATION_DIR ${emulation_dir})
  set(MULTIARCH ${CMAKE_LIBRARY_ARCHITECTURE})
  set(dir ${CMAKE_BINARY_DIR}/packaging/${package})
  set(files ${ARGN})
  foreach(script postinst prerm postrm preinst)
    set(template ${PROJECT_SOURCE_DIR}/packaging/maintainer/${script}.in)
    if(script STREQUAL "preinst")
      set(template ${PROJECT_SOURCE_DIR}/packaging/maintainer/${package}.preinst.in)
    endif()
    if(EXISTS ${template})
      configure_file(${template} ${dir}/${script} @ONLY)
      list(APPEND files ${dir}/${script})
    endif()
  endforeach()
  string(TOUPPER ${component} upper)
  set(CPACK_DEBIAN_${upper}_PACKAGE_CONTROL_EXTRA ${files} PARENT_SCOPE)
endfunction()
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
tripline_maintainer_scripts(system tripline "tripline.service" "tripline")
tripline_maintainer_scripts(tools tripline-tools
  "tripline-receiver.service tripline-console.service tripline-audit.service"
  "tripline-receiver;tripline-audit")
# The emulation's: the loader's cache learns of the two libraries (the trigger), and its
# ld.so.conf.d file is configuration.
file(WRITE ${CMAKE_BINARY_DIR}/packaging/tripline-board-emulation/conffiles
  "/etc/ld.so.conf.d/tripline-board-emulation.conf\n")
tripline_maintainer_scripts(emulation tripline-board-emulation "tripline-source.service" ""
  ${PROJECT_SOURCE_DIR}/packaging/triggers
  ${CMAKE_BINARY_DIR}/packaging/tripline-board-emulation/conffiles)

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
set(CPACK_DEBIAN_SYSTEM_PACKAGE_DEPENDS "${tripline_base}, libopencv-core406, libopencv-imgproc406, libopencv-imgcodecs406, libopencv-highgui406, libopencv-videoio406, ${TRIPLINE_BOARD_PACKAGE}")
# CPack puts the space in front of each line of the long description.
set(CPACK_COMPONENT_SYSTEM_DESCRIPTION "video analytics of the camera board
tripline runs an object detector on every frame of the board's frame
exchange, counts the objects that cross two vertical lines, reports to a
local telemetry receiver and takes commands on a small TCP control server.
It needs the board's two libraries, libshm_mirel.so and libcorvan_snpe.so
(the virtual package tripline-board-libraries): the board software's own,
or tripline-board-emulation.")

set(CPACK_DEBIAN_EMULATION_PACKAGE_NAME tripline-board-emulation)
# The nn detector's backends: XNNPACK and the ONNX reader always, oneDNN where the build found it.
set(emulation_nn_depends "libxnnpack0, libpthreadpool0, libonnx1, libprotobuf32")
if(TRIPLINE_ONEDNN AND DNNL_LIBRARY AND DNNL_INCLUDE_DIR)
  string(APPEND emulation_nn_depends ", libdnnl2")
endif()
# Its frame producer's unit runs tripline-source of tripline-tools. It is the one provider of the
# board's libraries on a machine: it conflicts with any other. CPack writes no shlibs for the two
# libraries, since their sonames carry no version (they are the board's).
set(CPACK_DEBIAN_EMULATION_PACKAGE_DEPENDS "${tripline_base}, libopencv-core406, libopencv-imgproc406, libopencv-imgcodecs406, libopencv-dnn406, ${emulation_nn_depends}, tripline-tools (= ${TRIPLINE_VERSION})")
set(CPACK_DEBIAN_EMULATION_PACKAGE_PROVIDES ${TRIPLINE_BOARD_PACKAGE})
set(CPACK_DEBIAN_EMULATION_PACKAGE_CONFLICTS ${TRIPLINE_BOARD_PACKAGE})
set(CPACK_COMPONENT_EMULATION_DESCRIPTION "emulation of the camera board's libraries for tripline
libshm_mirel.so (frame exchange over shared memory, publication, capture,
clock) and libcorvan_snpe.so (motion, replay and neural-network detectors),
with the board's names and sonames, in a folder of their own, for
development boards and machines without the board software; and a frame
producer's service (tripline-source with a synthetic scene).")

set(CPACK_DEBIAN_TOOLS_PACKAGE_NAME tripline-tools)
# The receiver and tripline-fleet: MQTT and its TLS, the metrics server, the outbox checksums;
# the console's server.
set(CPACK_DEBIAN_TOOLS_PACKAGE_DEPENDS "${tripline_base}, libopencv-core406, libopencv-imgproc406, libopencv-imgcodecs406, libopencv-videoio406, libmosquitto1, libssl3, libcpp-httplib0.11, libmicrohttpd12, zlib1g, libpq5")
set(CPACK_DEBIAN_TOOLS_PACKAGE_RECOMMENDS tripline)
set(CPACK_COMPONENT_TOOLS_DESCRIPTION "operator and test programs for tripline
tripline-source feeds the frame exchange, tripline-ctl sends control
commands, tripline-receiver takes the telemetry reports (with a service),
tripline-boxes reads the published boxes; tripline-demo and tripline-soak
run the whole system.")

include(CPack)
