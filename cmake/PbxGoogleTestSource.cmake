# SPDX-License-Identifier: Apache-2.0
# GoogleTest and GoogleMock for a cross build, compiled from Debian's source
# package (googletest, in /usr/src/googletest) with the cross compiler, since
# the distribution's libgtest-dev holds Linux libraries only. Provides the same
# GTest:: targets as find_package(GTest), and pbx_add_emulated_test, which runs
# a whole test program as one CTest test through the build's emulator (Wine).
set(PBX_GOOGLETEST_SOURCE /usr/src/googletest CACHE PATH "GoogleTest's source tree")
if(NOT EXISTS ${PBX_GOOGLETEST_SOURCE}/CMakeLists.txt)
  message(FATAL_ERROR "GoogleTest's sources are missing in ${PBX_GOOGLETEST_SOURCE}: "
                      "apt-get install googletest")
endif()

set(BUILD_GMOCK ON CACHE BOOL "" FORCE)
set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
# Windows threads inside GoogleTest; no pthread library to look for.
set(gtest_disable_pthreads ON CACHE BOOL "" FORCE)

# GoogleTest's own sources are not held to the project's warning flags.
get_directory_property(pbx_saved_options COMPILE_OPTIONS)
set_directory_properties(PROPERTIES COMPILE_OPTIONS "")
add_subdirectory(${PBX_GOOGLETEST_SOURCE} ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL)
set_directory_properties(PROPERTIES COMPILE_OPTIONS "${pbx_saved_options}")

foreach(lib gtest gtest_main gmock gmock_main)
  if(NOT TARGET GTest::${lib})
    add_library(GTest::${lib} ALIAS ${lib})
  endif()
endforeach()

# Test discovery would start Wine once per test; one CTest test per program keeps
# the run short, and GoogleTest's own report shows every test inside it.
function(pbx_add_emulated_test name)
  add_test(NAME ${name} COMMAND ${name} --gtest_color=no)
  set_tests_properties(${name} PROPERTIES LABELS "wine" TIMEOUT 600)
endfunction()
