# SPDX-License-Identifier: Apache-2.0
# The version the packages carry, so that every build of a later commit sorts
# after the release it comes from and before the next one:
#
#   0.3.0                 the release itself: the commit tagged v0.3.0, or, with
#                         no such tag, the commit that set VERSION 0.3.0 in the
#                         top-level CMakeLists.txt; also any tree without git (a
#                         tarball)
#   0.3.0+git12.g1a2b3c4  12 commits after that one, at commit 1a2b3c4
#   0.3.0+g1a2b3c4        a history too short to count in (a shallow clone)
#
# dpkg sorts 0.3.0 < 0.3.0+git2.g... < 0.3.0+git12.g... < 0.3.1, and so does
# any tool that follows Debian's or semantic versioning's rules for "+".
#
# In a configuration: include() it and call pbx_package_version(VAR SOURCE_DIR
# VERSION). As a script, for tests and tools:
#   cmake -DSOURCE_DIR=... -DVERSION=0.3.0 -P cmake/PbxPackageVersion.cmake
# prints the version.
if(CMAKE_SCRIPT_MODE_FILE STREQUAL CMAKE_CURRENT_LIST_FILE)
  cmake_policy(VERSION 3.25)
endif()

function(pbx_package_version out source_dir version)
  set(${out} ${version} PARENT_SCOPE)
  find_program(PBX_GIT git)
  if(NOT PBX_GIT OR NOT EXISTS ${source_dir}/.git)
    return()
  endif()
  macro(pbx_git var)
    execute_process(COMMAND ${PBX_GIT} -C ${source_dir} ${ARGN} OUTPUT_VARIABLE ${var}
      RESULT_VARIABLE rc ERROR_QUIET OUTPUT_STRIP_TRAILING_WHITESPACE)
    if(NOT rc EQUAL 0)
      set(${var} "")
    endif()
  endmacro()
  pbx_git(head rev-parse --short=7 HEAD)
  if(head STREQUAL "")
    return()  # not a repository git can read here: as a tarball
  endif()
  pbx_git(since rev-parse -q --verify "refs/tags/v${version}^{commit}")
  if(since STREQUAL "")
    pbx_git(since log -1 --format=%H "-Sproject(pbxdriver VERSION ${version}" -- CMakeLists.txt)
    # In a shallow clone the oldest commit it has seems to add every line: the
    # history behind it is not there to count.
    pbx_git(shallow_file rev-parse --git-path shallow)
    if(NOT since STREQUAL "" AND shallow_file)
      if(NOT IS_ABSOLUTE "${shallow_file}")
        set(shallow_file ${source_dir}/${shallow_file})
      endif()
      if(EXISTS "${shallow_file}")
        file(STRINGS "${shallow_file}" boundary)
        if(since IN_LIST boundary)
          set(since "")
        endif()
      endif()
    endif()
  endif()
  if(since STREQUAL "")
    set(${out} "${version}+g${head}" PARENT_SCOPE)
    return()
  endif()
  pbx_git(count rev-list --count ${since}..HEAD)
  if(count STREQUAL "")
    set(${out} "${version}+g${head}" PARENT_SCOPE)
  elseif(NOT count EQUAL 0)
    set(${out} "${version}+git${count}.g${head}" PARENT_SCOPE)
  endif()
endfunction()

if(CMAKE_SCRIPT_MODE_FILE STREQUAL CMAKE_CURRENT_LIST_FILE)
  pbx_package_version(result "${SOURCE_DIR}" "${VERSION}")
  execute_process(COMMAND ${CMAKE_COMMAND} -E echo "${result}")
endif()
