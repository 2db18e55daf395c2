# SPDX-License-Identifier: Apache-2.0
# Shared part of the MinGW-w64 cross builds; the per-target files set
# PBX_MINGW_TRIPLET and PBX_WINEARCH and include this one.
#
# The posix thread variant of Debian's compilers (i686-w64-mingw32-g++-posix and
# x86_64-w64-mingw32-g++-posix) is used on purpose: with GCC 12 only the posix
# variant has std::thread, std::mutex and std::condition_variable, which
# GoogleTest's and the tests' own code may use, and its libstdc++ is the one the
# distribution builds and tests most. std::atomic behaves the same in both. Its
# winpthreads runtime is linked statically together with libgcc and libstdc++,
# so neither the DLL nor a test program needs a DLL that Windows does not ship.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_VERSION 6.1)

set(CMAKE_C_COMPILER ${PBX_MINGW_TRIPLET}-gcc-posix)
set(CMAKE_CXX_COMPILER ${PBX_MINGW_TRIPLET}-g++-posix)
set(CMAKE_RC_COMPILER ${PBX_MINGW_TRIPLET}-windres)

set(CMAKE_FIND_ROOT_PATH /usr/${PBX_MINGW_TRIPLET})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Every program and the DLL carry their C and C++ runtime inside.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")

# Test programs run under Wine: tools/windows/wine-run.sh keeps a Wine prefix
# of its own inside the build tree and prepares it on first use.
get_filename_component(PBX_SOURCE_ROOT "${CMAKE_CURRENT_LIST_DIR}/../.." ABSOLUTE)
set(CMAKE_CROSSCOMPILING_EMULATOR
    "${PBX_SOURCE_ROOT}/tools/windows/wine-run.sh;--prefix=${CMAKE_BINARY_DIR}/wineprefix;--arch=${PBX_WINEARCH}")
