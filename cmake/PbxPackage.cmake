# SPDX-License-Identifier: Apache-2.0
# Packages with CPack (./pbx.sh package builds them all into dist/).
#
# Linux: three .deb packages split the Debian way, from the install components
#   libpbxdriver0     runtime  the shared library (libpbxdriver.so.0.x.y and its soname link)
#   libpbxdriver-dev  dev      headers, CMake package, pkg-config file, the .so link
#   pbxhost           host     pbxhost and pbxsim with their man pages
# Configure with -DCMAKE_INSTALL_PREFIX=/usr so that the library lands in Debian's
# multiarch directory. Depends come from dpkg-shlibdeps, plus the driver itself,
# which pbxhost loads at run time and so does not link.
#
# Windows (the MinGW cross build): one zip with the 32-bit DLL, the headers, the
# .def file, the import libraries for MinGW and MSVC, the example host and the
# README.
set(CPACK_PACKAGE_NAME pbxdriver)
set(CPACK_PACKAGE_VENDOR "${PBX_VENDOR}")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_RESOURCE_FILE_README ${PROJECT_SOURCE_DIR}/README.md)
set(CPACK_PACKAGE_CHECKSUM SHA256)
set(CPACK_STRIP_FILES ON)
set(CPACK_PACKAGE_DIRECTORY ${PROJECT_BINARY_DIR}/packages)

if(WIN32)
  set(CPACK_GENERATOR ZIP)
  if(CMAKE_SIZEOF_VOID_P EQUAL 4)
    set(CPACK_PACKAGE_FILE_NAME pbxdriver-${PROJECT_VERSION}-win32)
  else()
    set(CPACK_PACKAGE_FILE_NAME pbxdriver-${PROJECT_VERSION}-win64)
  endif()
  set(CPACK_INCLUDE_TOPLEVEL_DIRECTORY ON)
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
else()
  set(CPACK_GENERATOR DEB)
  set(CPACK_DEB_COMPONENT_INSTALL ON)
  # Each package's own description starts with its own summary line; CPack
  # prepends the project-wide summary unless it is its default.
  set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "${PROJECT_NAME} built using CMake")
  set(CPACK_COMPONENTS_ALL runtime dev host hub)
  set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
  set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${PBX_VENDOR} <pbxdriver@localhost>")
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
  set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
  set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS_POLICY ">=")
  set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)

  set(CPACK_DEBIAN_RUNTIME_PACKAGE_NAME libpbxdriver0)
  set(CPACK_DEBIAN_RUNTIME_PACKAGE_SECTION libs)
  string(CONCAT CPACK_DEBIAN_RUNTIME_DESCRIPTION
    "hotel telephone-exchange protocol driver - shared library\n"
    "The protocol driver between a hotel front office (the host) and its telephone exchange\n"
    "on a serial line. The host loads the library and calls its one export, Run.")

  set(CPACK_DEBIAN_DEV_PACKAGE_NAME libpbxdriver-dev)
  set(CPACK_DEBIAN_DEV_PACKAGE_SECTION libdevel)
  set(CPACK_DEBIAN_DEV_PACKAGE_DEPENDS "libpbxdriver0 (= ${PROJECT_VERSION})")
  string(CONCAT CPACK_DEBIAN_DEV_DESCRIPTION
    "hotel telephone-exchange protocol driver - development files\n"
    "The C header (HostInterface, HostRequest, Run), the version header, the CMake package\n"
    "(find_package(pbxdriver)) and the pkg-config file of pbxdriver.")

  set(CPACK_DEBIAN_HOST_PACKAGE_NAME pbxhost)
  set(CPACK_DEBIAN_HOST_PACKAGE_SECTION comm)
  set(CPACK_DEBIAN_HOST_PACKAGE_DEPENDS "libpbxdriver0 (= ${PROJECT_VERSION})")
  string(CONCAT CPACK_DEBIAN_HOST_DESCRIPTION
    "reference front-office host and exchange simulator for pbxdriver\n"
    "pbxhost runs the pbxdriver link on a serial port, queues wake-up calls and other\n"
    "commands and keeps what the exchange reports in SQLite. pbxsim simulates the\n"
    "exchange on a pseudo-terminal or a serial line.")

  set(CPACK_DEBIAN_HUB_PACKAGE_NAME pbxhub)
  set(CPACK_DEBIAN_HUB_PACKAGE_SECTION comm)
  string(CONCAT CPACK_DEBIAN_HUB_DESCRIPTION
    "centre of a hotel chain for pbxhost: every site's records in PostgreSQL\n"
    "pbxhub takes the rows every hotel's pbxhost forwards over MQTT into one PostgreSQL\n"
    "database, each once by its key, and publishes the centre's commands to the hotels.")
endif()

include(CPack)
