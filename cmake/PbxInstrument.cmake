# SPDX-License-Identifier: Apache-2.0
# Builds instrumented for a check rather than for use: ThreadSanitizer over the
# threaded programs and their tests (./pbx.sh tsan), and gcov's counters for the
# coverage report (./pbx.sh coverage). Each is a build directory of its own; the
# thread sanitizer cannot share a process with AddressSanitizer.
option(PBX_TSAN "Build with ThreadSanitizer" OFF)
option(PBX_COVERAGE "Build with gcov's counters for a coverage report (GCC)" OFF)
if(PBX_TSAN AND PBX_SANITIZE)
  message(FATAL_ERROR "PBX_TSAN and PBX_SANITIZE are two builds: ThreadSanitizer and "
                      "AddressSanitizer do not run in one process")
endif()
if(PBX_TSAN)
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer)
  add_link_options(-fsanitize=thread)
endif()
if(PBX_COVERAGE)
  # Atomic counters: the threads of one process would tear them otherwise.
  add_compile_options(--coverage -fprofile-update=atomic)
  add_link_options(--coverage)
endif()
