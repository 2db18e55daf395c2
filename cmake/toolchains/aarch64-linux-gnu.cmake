# SPDX-License-Identifier: Apache-2.0
# 64-bit Arm Linux (an interface box), cross built on Debian:
#   cmake -DCMAKE_TOOLCHAIN_FILE=cmake/toolchains/aarch64-linux-gnu.cmake
# with crossbuild-essential-arm64 and the arm64 -dev packages through Debian's
# multiarch (dpkg --add-architecture arm64; ./pbx.sh arm64 installs them). The
# programs and tests run under qemu-user (qemu-aarch64), with the arm64 C
# library that multiarch put in /usr/lib/aarch64-linux-gnu.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(CMAKE_C_COMPILER aarch64-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER aarch64-linux-gnu-g++)
set(CMAKE_LIBRARY_ARCHITECTURE aarch64-linux-gnu)
# Debian's multiarch library directory under /usr, which GNUInstallDirs gives
# only to native builds.
set(CMAKE_INSTALL_LIBDIR lib/aarch64-linux-gnu CACHE PATH "object code libraries (lib)")

# The arm64 packages' .pc files, not the build machine's.
set(ENV{PKG_CONFIG_LIBDIR} /usr/lib/aarch64-linux-gnu/pkgconfig:/usr/share/pkgconfig)
set(ENV{PKG_CONFIG_PATH} "")

find_program(PBX_QEMU_AARCH64 qemu-aarch64)
if(PBX_QEMU_AARCH64)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${PBX_QEMU_AARCH64})
endif()
