#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Builds pbxdriver.dll and the test suite with Debian's MinGW-w64 cross compiler
# and runs the suite under Wine, ending with CTest's summary.
#
#   tools/windows/test-under-wine.sh [--arch=i686|x86_64] [BUILD_DIR]
#
# i686 (32-bit, the shipped DLL) is the default; BUILD_DIR defaults to
# build-win32 (build-win64 for x86_64) in the repository. What the build needs
# is installed when missing: the cross compiler, GoogleTest's sources and Wine
# (wine32 through Debian's i386 architecture). The 64-bit suite runs only where
# wine64 is installed; otherwise it is built and not run. The example host's
# end-to-end test needs the exchange simulator built for this machine as well:
# BUILD_DIR/linux-tools/tools/sim/app/pbxsim.
set -euo pipefail
repo=$(cd "$(dirname "$0")/../.." && pwd)

arch=i686
build=""
for arg in "$@"; do
  case "$arg" in
    --arch=*) arch=${arg#--arch=} ;;
    -h | --help) sed -n '2,12p' "$0"; exit 0 ;;
    *) build=$arg ;;
  esac
done
case "$arch" in
  i686) triplet=i686-w64-mingw32 pkgarch=i686 winearch=win32 default_build=build-win32 ;;
  x86_64) triplet=x86_64-w64-mingw32 pkgarch=x86-64 winearch=win64 default_build=build-win64 ;;
  *) echo "unknown --arch=$arch (i686 or x86_64)" >&2; exit 2 ;;
esac
build=${build:-$repo/$default_build}
case "$build" in /*) ;; *) build=$PWD/$build ;; esac
jobs=$(nproc 2>/dev/null || echo 2)

sudo=""
[ "$(id -u)" -ne 0 ] && sudo="sudo"
installed() { dpkg-query -W -f='${Status}' "$1" 2>/dev/null | grep -q "install ok installed"; }

install_missing() {
  local packages=(cmake ninja-build googletest "g++-mingw-w64-$pkgarch-posix" "gcc-mingw-w64-$pkgarch-posix" wine wine32:i386 locales
                  g++ libcli11-dev libserialport-dev libsqlite3-dev pkg-config
                  libmicrohttpd-dev libssl-dev nlohmann-json3-dev libsodium-dev)  # pbxhost configures too
  local missing=()
  for p in "${packages[@]}"; do installed "$p" || missing+=("$p"); done
  [ ${#missing[@]} -eq 0 ] && return 0
  echo "installing: ${missing[*]}"
  if ! dpkg --print-foreign-architectures | grep -qx i386; then
    $sudo dpkg --add-architecture i386
  fi
  $sudo apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
}

install_missing

started=$(date +%s)
# pbxsim for this machine, the exchange on the far end of the Wine host's port.
linux_tools="$build/linux-tools"
cmake -S "$repo" -B "$linux_tools" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DPBX_BUILD_TESTS=OFF >/dev/null
cmake --build "$linux_tools" -j "$jobs" --target pbxsim_app
pbxsim="$linux_tools/tools/sim/app/pbxsim"
if [ ! -f "$build/CMakeCache.txt" ]; then
  cmake -S "$repo" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DPBX_WERROR=ON \
    -DCMAKE_TOOLCHAIN_FILE="$repo/cmake/toolchains/mingw-$arch.cmake" \
    -DPBX_LINUX_PBXSIM="$pbxsim" >/dev/null
else
  cmake "$build" -DPBX_LINUX_PBXSIM="$pbxsim" >/dev/null
fi
cmake --build "$build" -j "$jobs"
echo "configured and built in $(($(date +%s) - started)) s"

echo "pbxdriver.dll exports:"
"$triplet-objdump" -p "$build/src/module/pbxdriver.dll" |
  sed -n '/^\[Ordinal\/Name Pointer\] Table/,/^$/p' | sed -n 's/^[[:space:]]*\[ *[0-9]*\] /  /p'

if [ "$arch" = x86_64 ] && [ ! -x /usr/lib/wine/wine64 ]; then
  echo "wine64 is not installed: the 64-bit suite is built, not run"
  exit 0
fi

# One Wine prefix per build tree, the one the CMake emulator uses, and one
# wineserver kept up for the whole run instead of one per test program. The
# README recipe's test opens a pseudo-terminal in it; when that closes, the
# wineserver gets a hang-up and dumps its object table to its stderr: into a
# file, not the suite's log. A wineserver that still serves the prefix (the
# recipe's keeps a minute after its host) is used as it is.
prefix="$build/wineprefix"
"$repo/tools/windows/wine-run.sh" --prefix="$prefix" --arch="$winearch" --init
export WINEPREFIX="$prefix" WINEARCH="$winearch"
wineserver -p 2>"$build/wineserver.err" || echo "a wineserver already serves $prefix"
trap 'WINEPREFIX="$prefix" wineserver -k 2>/dev/null || true' EXIT

ctest --test-dir "$build" -j "$jobs" --timeout 600 --output-on-failure
