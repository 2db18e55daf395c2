# SPDX-License-Identifier: Apache-2.0
# The packed host (packed_host.c) built as C90, C99, C11 and as C++98, C++11,
# C++20, each with every structure packed to 4 on top of its #pragma pack(4),
# and run: it prints the layout it sees and fails on any other. Included by the
# Linux and the Windows test folders; on Windows the programs run under Wine.
function(pbx_add_packed_hosts)
  set(dir ${PROJECT_SOURCE_DIR}/tests/module)
  foreach(variant IN ITEMS "C90;C;90" "C99;C;99" "C11;C;11" "Cxx98;CXX;98" "Cxx11;CXX;11"
                           "Cxx20;CXX;20")
    list(GET variant 0 name)
    list(GET variant 1 language)
    list(GET variant 2 standard)
    set(target pbx_packed_host_${name})
    if(language STREQUAL "C")
      add_executable(${target} ${dir}/packed_host.c)
    else()
      add_executable(${target} ${dir}/packed_host_cxx.cpp)
    endif()
    target_include_directories(${target} PRIVATE ${PROJECT_SOURCE_DIR}/include)
    target_compile_options(${target} PRIVATE -fpack-struct=4)
    if(PBX_COVERAGE)
      # gcov's counters are structures too: packed, they crash the program at exit.
      get_target_property(options ${target} COMPILE_OPTIONS)
      list(REMOVE_ITEM options --coverage -fprofile-update=atomic)
      set_target_properties(${target} PROPERTIES COMPILE_OPTIONS "${options}")
    endif()
    set_target_properties(${target} PROPERTIES ${language}_STANDARD ${standard}
                                               ${language}_EXTENSIONS OFF)
    add_test(NAME Module.HeaderLayoutPackedTo4.${name} COMMAND ${target})
  endforeach()
endfunction()
