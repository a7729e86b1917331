# tripline.service from packaging/tripline.service.in: ExecStart in ${tripline_bindir}, and where
# the board's libraries are not in the loader's own folders, the loader pointed at
# TRIPLINE_BOARD_RUNTIME_DIR. Sets tripline_unit to the file made.
if(TRIPLINE_BOARD_RUNTIME_DIR)
  if(TRIPLINE_BOARD_RUNTIME_DIR MATCHES "[ :;\"'\\\\%$]")
    message(FATAL_ERROR "TRIPLINE_BOARD_RUNTIME_DIR must be a plain path, without spaces, colons or quotes")
  endif()
  set(TRIPLINE_BOARD_ENVIRONMENT
    "# The board's libraries are in ${TRIPLINE_BOARD_RUNTIME_DIR} (TRIPLINE_BOARD_RUNTIME_DIR).\nEnvironment=LD_LIBRARY_PATH=${TRIPLINE_BOARD_RUNTIME_DIR}")
else()
  set(TRIPLINE_BOARD_ENVIRONMENT
    "# The board's libraries are in the loader's own folders (TRIPLINE_BOARD_RUNTIME_DIR is empty).")
endif()
set(TRIPLINE_BINDIR ${tripline_bindir})
set(tripline_unit ${CMAKE_BINARY_DIR}/packaging/tripline.service)
configure_file(${PROJECT_SOURCE_DIR}/packaging/tripline.service.in ${tripline_unit} @ONLY)
