# SPDX-License-Identifier: Apache-2.0
# Man pages written from the programs' own --help and --version with help2man
# (cmake/PbxManPage.cmake), with the static parts from cmake/man/<name>.h2m:
#
#   pbx_man_page(NAME TARGET DESCRIPTION "SUB1;SUB2" COMPONENT)
#
# builds <build>/man/NAME.1.gz with the target and installs it into man1 with
# the install component. Without help2man there are no man pages.
find_program(PBX_HELP2MAN help2man)
if(NOT PBX_HELP2MAN)
  message(STATUS "help2man not found: no man pages for the programs")
endif()

function(pbx_man_page name target description subcommands component)
  if(NOT PBX_HELP2MAN)
    return()
  endif()
  string(REPLACE ";" "," subcommands "${subcommands}")
  string(REPLACE ";" "," emulator "${CMAKE_CROSSCOMPILING_EMULATOR}")
  set(out ${PROJECT_BINARY_DIR}/man/${name}.1.gz)
  add_custom_command(OUTPUT ${out}
    COMMAND ${CMAKE_COMMAND} -DHELP2MAN=${PBX_HELP2MAN} -DPROGRAM=$<TARGET_FILE:${target}>
            "-DNAME=${description}" -DINCLUDE=${PROJECT_SOURCE_DIR}/cmake/man/${name}.h2m
            "-DSUBCOMMANDS=${subcommands}" -DWORK_DIR=${PROJECT_BINARY_DIR}/man/${name}.d
            -DOUTPUT=${out} "-DEMULATOR=${emulator}"
            -P ${PROJECT_SOURCE_DIR}/cmake/PbxManPage.cmake
    DEPENDS ${target} ${PROJECT_SOURCE_DIR}/cmake/man/${name}.h2m
            ${PROJECT_SOURCE_DIR}/cmake/PbxManPage.cmake
    COMMENT "Writing the man page of ${name}" VERBATIM)
  add_custom_target(pbx_man_page_${name} ALL DEPENDS ${out})
  install(FILES ${out} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT ${component})
endfunction()
