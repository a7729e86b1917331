# One switch for the sanitizer variants; every target of the tree, the board emulation included,
# is built with the same flags so that reports cross library boundaries.
if(TRIPLINE_SANITIZER STREQUAL "address")
  add_compile_options(-fsanitize=address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined)
elseif(TRIPLINE_SANITIZER STREQUAL "thread")
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer)
  add_link_options(-fsanitize=thread)
elseif(NOT TRIPLINE_SANITIZER STREQUAL "")
  message(FATAL_ERROR "TRIPLINE_SANITIZER must be empty, address or thread")
endif()

# The fuzz build instruments the whole tree for libFuzzer's coverage and for AddressSanitizer with
# UndefinedBehaviorSanitizer; only the fuzz targets themselves link libFuzzer's main.
if(TRIPLINE_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID MATCHES "Clang")
    message(FATAL_ERROR "TRIPLINE_FUZZ needs clang: configure with -DCMAKE_CXX_COMPILER=clang++")
  endif()
  if(NOT TRIPLINE_SANITIZER STREQUAL "")
    message(FATAL_ERROR "TRIPLINE_FUZZ brings its own sanitizers; leave TRIPLINE_SANITIZER empty")
  endif()
  add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=undefined
    -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined)
endif()

# Helper to add every */CMakeLists.txt below a directory, so each component owns its own file.
function(tripline_add_children dir)
  file(GLOB children CONFIGURE_DEPENDS ${dir}/*/CMakeLists.txt)
  foreach(child ${children})
    get_filename_component(child_dir ${child} DIRECTORY)
    add_subdirectory(${child_dir})
  endforeach()
endfunction()

