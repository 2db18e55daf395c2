# SPDX-License-Identifier: Apache-2.0
# Writes a program's man page with help2man, from its --help and --version and,
# for each subcommand, its own --help. Run with cmake -P:
#   -DHELP2MAN=... -DPROGRAM=<built program> -DNAME=<one-line description>
#   -DINCLUDE=<static .h2m> -DSUBCOMMANDS=<a,b,c> -DWORK_DIR=<dir> -DOUTPUT=<page.1.gz>
#   [-DEMULATOR=<a,b>]
# The program runs from a copy in WORK_DIR, away from the build tree, so that no
# default it prints names a path of the build. In a cross build it runs through
# the build's emulator (qemu-user), from a script of the program's name.
get_filename_component(program_name "${PROGRAM}" NAME)
file(REMOVE_RECURSE "${WORK_DIR}")
file(MAKE_DIRECTORY "${WORK_DIR}")
set(copy "${WORK_DIR}/${program_name}")
if(EMULATOR)
  file(MAKE_DIRECTORY "${WORK_DIR}/target")
  file(COPY "${PROGRAM}" DESTINATION "${WORK_DIR}/target")
  string(REPLACE "," " " emulator "${EMULATOR}")
  file(WRITE "${copy}" "#!/bin/sh\nexec ${emulator} '${WORK_DIR}/target/${program_name}' \"$@\"\n")
  file(CHMOD "${copy}" PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE
       WORLD_READ WORLD_EXECUTE)
else()
  file(COPY "${PROGRAM}" DESTINATION "${WORK_DIR}")
endif()

file(READ "${INCLUDE}" include_text)
string(REPLACE "," ";" SUBCOMMANDS "${SUBCOMMANDS}")
if(SUBCOMMANDS)
  string(APPEND include_text "\n[COMMANDS]\n")
  foreach(sub IN LISTS SUBCOMMANDS)
    execute_process(COMMAND "${copy}" ${sub} --help OUTPUT_VARIABLE help RESULT_VARIABLE rc)
    if(NOT rc EQUAL 0)
      message(FATAL_ERROR "${program_name} ${sub} --help failed: ${rc}")
    endif()
    string(REPLACE "\\" "\\e" help "${help}")
    string(APPEND include_text ".SS ${sub}\n.nf\n${help}\n.fi\n")
  endforeach()
endif()
file(WRITE "${WORK_DIR}/include.h2m" "${include_text}")

execute_process(
  COMMAND "${HELP2MAN}" --no-info --section=1 "--name=${NAME}"
          "--include=${WORK_DIR}/include.h2m" "--output=${WORK_DIR}/${program_name}.1" "${copy}"
  RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "help2man failed for ${program_name}: ${rc}")
endif()
execute_process(COMMAND gzip -9nf "${WORK_DIR}/${program_name}.1" RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "gzip failed for ${program_name}.1")
endif()
file(RENAME "${WORK_DIR}/${program_name}.1.gz" "${OUTPUT}")
