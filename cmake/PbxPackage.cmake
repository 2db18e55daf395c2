# SPDX-License-Identifier: Apache-2.0
# The packages (./pbx.sh package builds them all into dist/).
#
# Linux: .deb packages split the Debian way, from the install components
#   libpbxdriver0     runtime  the shared library (libpbxdriver.so.0.x.y and its soname link)
#   libpbxdriver-dev  dev      headers, CMake package, pkg-config file, the .so link
#   pbxhost           host     pbxhost and pbxsim with their man pages, the units
#   pbxhub            hub      pbxhub with its man page and unit, the broker examples
#   pbxdriver-tools   tools    pbxtrace with its man page, the Wireshark dissector
# Configure with -DCMAKE_INSTALL_PREFIX=/usr so that the library lands in Debian's
# multiarch directory. This file writes the packages' control data into
# <build>/debian (the control file, the changelog, the copyright file, the
# library's triggers and symbols); tools/release/build-debs.sh installs each
# component, lets dpkg-shlibdeps and dpkg-gencontrol fill in the Depends and
# sizes, and builds each .deb with dpkg-deb. pbxhost's dependency on the driver,
# which it loads at run time and so does not link, is in the control file.
#
# Windows (the MinGW cross build): CPack's zip with the 32-bit DLL, the headers,
# the .def file, the import libraries for MinGW and MSVC, the example host with
# its source, the README, CHANGELOG, LICENSE and the notices of the compiler's
# runtime linked into the DLL.
#
# Both carry the package version of cmake/PbxPackageVersion.cmake, and are
# the same byte for byte when built twice from one commit with the same
# SOURCE_DATE_EPOCH (pbx.sh sets it to the commit's time).
include(${CMAKE_CURRENT_LIST_DIR}/PbxPackageVersion.cmake)
if(NOT DEFINED PBX_PACKAGE_VERSION)
  pbx_package_version(PBX_PACKAGE_VERSION ${PROJECT_SOURCE_DIR} ${PROJECT_VERSION})
endif()

if(WIN32)
  set(CPACK_PACKAGE_NAME pbxdriver)
  set(CPACK_PACKAGE_VENDOR "${PBX_VENDOR}")
  set(CPACK_PACKAGE_VERSION ${PBX_PACKAGE_VERSION})
  set(CPACK_PACKAGE_CHECKSUM SHA256)
  set(CPACK_STRIP_FILES ON)
  set(CPACK_PACKAGE_DIRECTORY ${PROJECT_BINARY_DIR}/packages)
  set(CPACK_GENERATOR ZIP)
  if(CMAKE_SIZEOF_VOID_P EQUAL 4)
    set(CPACK_PACKAGE_FILE_NAME pbxdriver-${PBX_PACKAGE_VERSION}-win32)
  else()
    set(CPACK_PACKAGE_FILE_NAME pbxdriver-${PBX_PACKAGE_VERSION}-win64)
  endif()
  set(CPACK_INCLUDE_TOPLEVEL_DIRECTORY ON)
  install(FILES ${PROJECT_SOURCE_DIR}/LICENSE
    ${PROJECT_SOURCE_DIR}/packaging/windows/THIRD-PARTY-NOTICES.txt DESTINATION . COMPONENT runtime)
  # The example host's source and build notes, where its include path
  # (..\..\include) finds the zip's headers.
  install(FILES ${PROJECT_SOURCE_DIR}/examples/win32-host/pbxwinhost.c
    ${PROJECT_SOURCE_DIR}/examples/win32-host/README.md
    DESTINATION examples/win32-host COMPONENT examples)
  # The Windows example host goes beside the DLL it loads, when it is built.
  # Deferred to the end of the configuration, so the order of the directories
  # does not matter.
  function(pbx_install_windows_example)
    if(TARGET pbx_win32_host)
      install(TARGETS pbx_win32_host RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR}
        COMPONENT examples)
    endif()
  endfunction()
  cmake_language(DEFER DIRECTORY ${PROJECT_SOURCE_DIR} CALL pbx_install_windows_example)
  include(CPack)
  return()
endif()

# Who builds the packages: their Maintainer field. The default names the
# project; whoever ships the packages sets their own (the environment variable
# of the same name is the default of a first configuration).
if(DEFINED ENV{PBX_PACKAGE_MAINTAINER} AND NOT "$ENV{PBX_PACKAGE_MAINTAINER}" STREQUAL "")
  set(maintainer "$ENV{PBX_PACKAGE_MAINTAINER}")
else()
  set(maintainer "${PBX_VENDOR} <pbxdriver@example.org>")
endif()
set(PBX_PACKAGE_MAINTAINER "${maintainer}" CACHE STRING
  "The packages' Maintainer, \"Name <address>\" (an address lintian accepts: not @localhost)")
if(NOT PBX_PACKAGE_MAINTAINER MATCHES "^[^<>@]+ <[^<>@ ]+@[^<>@ .]+(\\.[^<>@ .]+)+>$"
   OR PBX_PACKAGE_MAINTAINER MATCHES "@localhost")
  message(FATAL_ERROR "PBX_PACKAGE_MAINTAINER '${PBX_PACKAGE_MAINTAINER}' is not "
    "\"Name <user@host.domain>\"")
endif()
set(PBX_PACKAGE_HOMEPAGE "" CACHE STRING "The packages' Homepage field (none when empty)")
set(PBX_PACKAGE_REVISION 1 CACHE STRING
  "The Debian revision of the packages: the 1 of 0.3.0-1, raised for a package built again")
set(PBX_DEB_VERSION ${PBX_PACKAGE_VERSION}-${PBX_PACKAGE_REVISION})
if(CMAKE_CROSSCOMPILING)
  execute_process(COMMAND dpkg-architecture -t ${CMAKE_LIBRARY_ARCHITECTURE} -qDEB_HOST_ARCH
    OUTPUT_VARIABLE PBX_DEB_ARCH OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
else()
  execute_process(COMMAND dpkg --print-architecture
    OUTPUT_VARIABLE PBX_DEB_ARCH OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
endif()
message(STATUS "Packages: version ${PBX_DEB_VERSION}, architecture ${PBX_DEB_ARCH}")

set(deb ${PROJECT_BINARY_DIR}/debian)
set(src ${PROJECT_SOURCE_DIR}/packaging/debian)
if(PBX_PACKAGE_HOMEPAGE)
  set(PBX_HOMEPAGE_FIELD "Homepage: ${PBX_PACKAGE_HOMEPAGE}\n")
else()
  set(PBX_HOMEPAGE_FIELD "")
endif()
configure_file(${src}/control.in ${deb}/control @ONLY)
configure_file(${src}/copyright.in ${deb}/copyright @ONLY)
configure_file(${src}/libpbxdriver0.triggers ${deb}/libpbxdriver0.triggers COPYONLY)
configure_file(${src}/libpbxdriver0.symbols ${deb}/libpbxdriver0.symbols COPYONLY)
configure_file(${src}/pbxhost.lintian-overrides ${deb}/pbxhost.lintian-overrides COPYONLY)
file(WRITE ${deb}/libpbxdriver0.shlibs
  "libpbxdriver ${PROJECT_VERSION_MAJOR} libpbxdriver0 (>= ${PROJECT_VERSION})\n")

# The packages' changelog: the releases' entries, and on top of them one for
# this build when it is not a release's, dated by SOURCE_DATE_EPOCH or the
# commit.
file(READ ${src}/changelog releases)
string(REGEX MATCH "^pbxdriver \\(([^)]+)\\)" latest "${releases}")
if(NOT CMAKE_MATCH_1 STREQUAL PBX_DEB_VERSION)
  if(DEFINED ENV{SOURCE_DATE_EPOCH})
    set(epoch $ENV{SOURCE_DATE_EPOCH})
  else()
    find_program(PBX_GIT git)
    execute_process(COMMAND ${PBX_GIT} -C ${PROJECT_SOURCE_DIR} log -1 --format=%ct
      OUTPUT_VARIABLE epoch OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
  endif()
  # string(TIMESTAMP) reads the time from SOURCE_DATE_EPOCH.
  if(epoch AND NOT DEFINED ENV{SOURCE_DATE_EPOCH})
    set(ENV{SOURCE_DATE_EPOCH} ${epoch})
    string(TIMESTAMP date "%a, %d %b %Y %H:%M:%S +0000" UTC)
    unset(ENV{SOURCE_DATE_EPOCH})
  else()
    string(TIMESTAMP date "%a, %d %b %Y %H:%M:%S +0000" UTC)
  endif()
  if(PBX_PACKAGE_VERSION MATCHES "\\+git([0-9]+)\\.g([0-9a-f]+)$")
    set(what "A build of commit ${CMAKE_MATCH_2}, ${CMAKE_MATCH_1} commits after the
    release ${PROJECT_VERSION} (CHANGELOG.md lists them under Unreleased).")
  elseif(PBX_PACKAGE_VERSION MATCHES "\\+g([0-9a-f]+)$")
    set(what "A build of commit ${CMAKE_MATCH_1}, after the release ${PROJECT_VERSION}.")
  else()
    set(what "The release ${PROJECT_VERSION}, packaged again.")
  endif()
  set(releases "pbxdriver (${PBX_DEB_VERSION}) unstable; urgency=medium

  * ${what}

 -- ${PBX_PACKAGE_MAINTAINER}  ${date}

${releases}")
endif()
file(WRITE ${deb}/changelog "${releases}")
execute_process(COMMAND gzip -9nc ${deb}/changelog OUTPUT_FILE ${deb}/changelog.Debian.gz
  RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "gzip failed on ${deb}/changelog")
endif()

# The packages this build can make, with their install components, for
# build-debs.sh. Deferred to the end of the configuration, when every
# program's target exists.
function(pbx_write_package_list)
  set(list "libpbxdriver0 runtime\nlibpbxdriver-dev dev\n")
  foreach(entry IN ITEMS "pbxhost|pbxhost|host" "pbxhub|pbxhub|hub" "pbxtrace|pbxdriver-tools|tools")
    string(REPLACE "|" ";" entry "${entry}")
    list(GET entry 0 target)
    list(GET entry 1 package)
    list(GET entry 2 component)
    if(TARGET ${target})
      string(APPEND list "${package} ${component}\n")
    endif()
  endforeach()
  file(WRITE ${PROJECT_BINARY_DIR}/debian/packages "${list}")
  file(WRITE ${PROJECT_BINARY_DIR}/debian/arch "${PBX_DEB_ARCH}\n")
  file(WRITE ${PROJECT_BINARY_DIR}/debian/strip "${CMAKE_STRIP}\n")
endfunction()
cmake_language(DEFER DIRECTORY ${PROJECT_SOURCE_DIR} CALL pbx_write_package_list)
