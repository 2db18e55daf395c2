# SPDX-License-Identifier: Apache-2.0
# The hardening Debian builds its own packages with (dpkg-buildflags with
# hardening=+all), for every Linux build of the library and the programs: the
# stack protector and stack clash protection, libc's fortified calls in the
# optimised builds, position-independent executables, and relocations made
# read-only and bound at start (RELRO, BIND_NOW). hardening-check passes on
# every ELF file of the packages (tools/release/check-packages.sh).
#
# Off for the sanitizer and fuzz builds, whose runtimes bring their own checks,
# and for Windows. A _FORTIFY_SOURCE already in the flags (a distribution's
# CPPFLAGS) is left as it is.
option(PBX_HARDENING "Build with the stack protector, fortified libc calls, PIE and BIND_NOW" ON)
if(NOT PBX_HARDENING OR WIN32 OR PBX_SANITIZE OR PBX_FUZZ)
  return()
endif()

include(CheckPIESupported)
check_pie_supported(LANGUAGES C CXX)
add_compile_options("$<$<COMPILE_LANGUAGE:C,CXX>:-fstack-protector-strong;-fstack-clash-protection>")
if(CMAKE_SYSTEM_PROCESSOR MATCHES "^(x86_64|AMD64|i.86)$")
  add_compile_options("$<$<COMPILE_LANGUAGE:C,CXX>:-fcf-protection>")
elseif(CMAKE_SYSTEM_PROCESSOR MATCHES "^(aarch64|arm64)$")
  add_compile_options("$<$<COMPILE_LANGUAGE:C,CXX>:-mbranch-protection=standard>")
endif()
if(NOT "${CMAKE_C_FLAGS} ${CMAKE_CXX_FLAGS}" MATCHES "_FORTIFY_SOURCE")
  # Fortified calls need the optimiser: not in a Debug build.
  add_compile_definitions("$<$<CONFIG:Release,RelWithDebInfo,MinSizeRel>:_FORTIFY_SOURCE=2>")
endif()
add_link_options(LINKER:-z,relro LINKER:-z,now)
