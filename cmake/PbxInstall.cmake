# SPDX-License-Identifier: Apache-2.0
# What `cmake --install` puts into a prefix, in components that the Debian
# packages follow: runtime (the shared library), dev (headers, CMake package,
# pkg-config file, the .so link or the import libraries), host (pbxhost and
# pbxsim with their man pages), tools (pbxtrace, its man page and the Wireshark
# dissector); pbxhub's (hub) are in tools/hub. Every path is relative to the
# prefix, so an installed tree can be moved.
include(CMakePackageConfigHelpers)

set(PBX_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/pbxdriver)

install(TARGETS pbxdriver pbxdriver_headers EXPORT pbxdriverTargets
  RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT runtime
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT runtime NAMELINK_COMPONENT dev
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT dev)
install(FILES
  ${PROJECT_SOURCE_DIR}/include/pbxdriver/pbxdriver.h
  ${PROJECT_BINARY_DIR}/include/pbxdriver/pbxdriver_version.h
  DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/pbxdriver COMPONENT dev)

install(EXPORT pbxdriverTargets NAMESPACE pbxdriver:: DESTINATION ${PBX_CMAKE_DIR}
  COMPONENT dev)
configure_package_config_file(${CMAKE_CURRENT_LIST_DIR}/pbxdriverConfig.cmake.in
  ${PROJECT_BINARY_DIR}/pbxdriverConfig.cmake INSTALL_DESTINATION ${PBX_CMAKE_DIR})
# The ABI changes only with MAJOR: any 0.x.y of at least the version asked for.
write_basic_package_version_file(${PROJECT_BINARY_DIR}/pbxdriverConfigVersion.cmake
  COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/pbxdriverConfig.cmake
  ${PROJECT_BINARY_DIR}/pbxdriverConfigVersion.cmake
  DESTINATION ${PBX_CMAKE_DIR} COMPONENT dev)

# pkg-config: the prefix is found from where the file lies.
file(RELATIVE_PATH PBX_PC_TO_PREFIX /prefix/${CMAKE_INSTALL_LIBDIR}/pkgconfig /prefix)
string(REGEX REPLACE "/$" "" PBX_PC_TO_PREFIX "${PBX_PC_TO_PREFIX}")
configure_file(${CMAKE_CURRENT_LIST_DIR}/pbxdriver.pc.in ${PROJECT_BINARY_DIR}/pbxdriver.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/pbxdriver.pc
  DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig COMPONENT dev)

if(WIN32)
  # The .def file names the export, for hosts that make their own import library.
  install(FILES ${PROJECT_SOURCE_DIR}/src/module/pbxdriver.def
    DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT dev)
  install(FILES ${PROJECT_SOURCE_DIR}/README.md ${PROJECT_SOURCE_DIR}/CHANGELOG.md
    DESTINATION . COMPONENT runtime)
else()
  install(FILES ${PROJECT_SOURCE_DIR}/README.md ${PROJECT_SOURCE_DIR}/CHANGELOG.md
    DESTINATION ${CMAKE_INSTALL_DOCDIR} COMPONENT runtime)
endif()

if(TARGET pbxhost)
  # The installed pbxhost finds the installed driver through its run path, in the
  # same prefix wherever the prefix is.
  file(RELATIVE_PATH bin_to_lib /prefix/${CMAKE_INSTALL_BINDIR} /prefix/${CMAKE_INSTALL_LIBDIR})
  string(REGEX REPLACE "/$" "" bin_to_lib "${bin_to_lib}")
  set_target_properties(pbxhost PROPERTIES INSTALL_RPATH "$ORIGIN/${bin_to_lib}")
  install(TARGETS pbxhost pbxsim_app RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT host)
  # The systemd units (Debian's unit directory under the prefix), and the settings
  # file they read, as an example to copy into /etc/pbxhost/.
  install(FILES ${PROJECT_SOURCE_DIR}/packaging/pbxhost.service
    ${PROJECT_SOURCE_DIR}/packaging/pbxhost@.service
    DESTINATION lib/systemd/system COMPONENT host)
  install(FILES ${PROJECT_SOURCE_DIR}/packaging/pbxhost.env.example
    ${PROJECT_SOURCE_DIR}/packaging/pbxhost.conf
    DESTINATION ${CMAKE_INSTALL_DOCDIR} COMPONENT host)
  # The front desk's board, found by pbxhost at ../share/pbxhost/board.
  install(DIRECTORY ${PROJECT_SOURCE_DIR}/tools/host/desk/board/
          DESTINATION ${CMAKE_INSTALL_DATADIR}/pbxhost/board COMPONENT host)

  # Man pages from the programs' own --help (help2man), when help2man is there.
  pbx_man_page(pbxhost pbxhost "front-office host for the pbxdriver telephone-exchange driver"
    "run;wakeup;cancel-wakeup;class;close;clear-meter;calls;events;demo" host)
  pbx_man_page(pbxsim pbxsim_app "telephone exchange simulator for pbxhost and the pbxdriver driver"
    "" host)
endif()

if(TARGET pbxtrace)
  # The field tools: pbxtrace, and the dissector where Wireshark and tshark load
  # Lua plugins from (Debian's wireshark: "Global Lua Plugins" of
  # `tshark -G folders`, /usr/lib/<multiarch>/wireshark/plugins).
  install(TARGETS pbxtrace RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT tools)
  install(FILES ${PROJECT_SOURCE_DIR}/tools/trace/pbx.lua
    DESTINATION ${CMAKE_INSTALL_LIBDIR}/wireshark/plugins COMPONENT tools)
  pbx_man_page(pbxtrace pbxtrace "reads the pbxdriver driver's trace and dump files"
    "decode;summary;dump;anonymise;pcap" tools)
endif()
