# SPDX-License-Identifier: Apache-2.0
# 32-bit Windows (the shipped DLL): cmake -DCMAKE_TOOLCHAIN_FILE=cmake/toolchains/mingw-i686.cmake
set(CMAKE_SYSTEM_PROCESSOR i686)
set(PBX_MINGW_TRIPLET i686-w64-mingw32)
set(PBX_WINEARCH win32)
# Double arithmetic in SSE2 registers, as on x86-64: the x87 unit's 80-bit
# intermediates would round date-time sums differently from the 64-bit build.
set(CMAKE_C_FLAGS_INIT "-msse2 -mfpmath=sse")
set(CMAKE_CXX_FLAGS_INIT "-msse2 -mfpmath=sse")
include(${CMAKE_CURRENT_LIST_DIR}/mingw-common.cmake)
