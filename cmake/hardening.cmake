# Debian's hardening for every binary of the plain build, the shipped ones first: the flags that
# dpkg-buildflags gives with hardening=+all (stack protector strong, fortified string and memory
# functions, format checks, read-only relocations bound at start-up; PIE is the compiler's
# default), plus the two features that Debian 12's dpkg-buildflags does not know yet and later
# ones add to hardening=+all: stack-clash protection, and branch protection (-fcf-protection on
# amd64, -mbranch-protection=standard on arm64). tests/packaging checks the packaged files.
# The sanitizer and fuzz builds bring checks of their own that these would hide.
if(TRIPLINE_SANITIZER OR TRIPLINE_FUZZ)
  return()
endif()
include(CheckCXXCompilerFlag)
include(CheckPIESupported)
check_pie_supported()

# dpkg-buildflags for the architecture being built for; a vendor SDK's machine may have none,
# and then Debian 12's answer is written out here.
find_program(DPKG_BUILDFLAGS dpkg-buildflags)
set(hardening_cppflags -D_FORTIFY_SOURCE=2)
set(hardening_cxxflags -fstack-protector-strong -Wformat -Werror=format-security)
set(hardening_ldflags -Wl,-z,relro -Wl,-z,now)
if(DPKG_BUILDFLAGS)
  set(host_arch)
  if(CMAKE_CROSSCOMPILING AND CMAKE_SYSTEM_PROCESSOR STREQUAL "aarch64")
    set(host_arch DEB_HOST_ARCH=arm64)
  endif()
  foreach(kind CPPFLAGS CXXFLAGS LDFLAGS)
    execute_process(
      COMMAND ${CMAKE_COMMAND} -E env DEB_BUILD_MAINT_OPTIONS=hardening=+all ${host_arch}
        ${DPKG_BUILDFLAGS} --get ${kind}
      OUTPUT_VARIABLE flags OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE status)
    if(NOT status EQUAL 0)
      message(FATAL_ERROR "dpkg-buildflags --get ${kind} failed")
    endif()
    separate_arguments(flags UNIX_COMMAND "${flags}")
    # The build type owns optimisation and debug information; the prefix map would hide the
    # sources from a debugger in the build tree.
    list(FILTER flags EXCLUDE REGEX "^-(O[0-9s]?|g|ffile-prefix-map=.*)$")
    string(TOLOWER ${kind} name)
    set(hardening_${name} ${flags})
  endforeach()
endif()
foreach(flag -fstack-clash-protection -fcf-protection -mbranch-protection=standard)
  if(flag STREQUAL "-fcf-protection" AND NOT CMAKE_SYSTEM_PROCESSOR MATCHES "x86_64|AMD64|i.86")
    continue()
  endif()
  if(flag STREQUAL "-mbranch-protection=standard" AND NOT CMAKE_SYSTEM_PROCESSOR STREQUAL "aarch64")
    continue()
  endif()
  string(MAKE_C_IDENTIFIER "have${flag}" have)
  check_cxx_compiler_flag(${flag} ${have})
  if(${have})
    list(APPEND hardening_cxxflags ${flag})
  endif()
endforeach()

# Fortification needs the optimiser; a Debug build goes without.
list(FILTER hardening_cppflags EXCLUDE REGEX "^-D_FORTIFY_SOURCE")
add_compile_definitions($<$<NOT:$<CONFIG:Debug>>:_FORTIFY_SOURCE=2>)
add_compile_options(${hardening_cppflags} ${hardening_cxxflags})
add_link_options(${hardening_ldflags})
# Kept in each file (a note of the compiler's switches, which stripping leaves), so that
# tests/packaging can see stack-clash and branch protection in the packaged files.
add_compile_options(-frecord-gcc-switches)
