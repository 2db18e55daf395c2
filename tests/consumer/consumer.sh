#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# The project as a vendor or a hotel's IT person meets it: installed into a prefix
# whose path holds a space, built against with CMake and with pkg-config, run
# against the simulated exchange, and the packages unpacked and run.
#
#   consumer.sh CASE SOURCE_DIR BUILD_DIR DIST_DIR WORK_DIR VERSION
#
# CASE: install, find-package, pkg-config, run-example, debs, windows-zip. The
# cases after install use the prefix it made (CTest fixture).
set -euo pipefail
case_name=$1 src=$2 build=$3 dist=$4 work=$5 version=$6
prefix="$work/with space"
examples="$work/examples"
fail() { echo "FAIL: $*" >&2; exit 1; }

# Files whose absence makes a prefix unusable.
installed_files=(
  include/pbxdriver/pbxdriver.h include/pbxdriver/pbxdriver_version.h
  bin/pbxhost bin/pbxsim share/man/man1/pbxhost.1.gz share/man/man1/pbxsim.1.gz
  share/doc/pbxdriver/README.md share/doc/pbxdriver/CHANGELOG.md share/pbxhost/board/index.html)

libdir() { dirname "$(find "$prefix" -name pbxdriver.pc -printf '%h\n' | head -n 1)"; }

case "$case_name" in
  install)
    rm -rf "$work"
    mkdir -p "$work"
    cmake --install "$build" --prefix "$prefix" >/dev/null
    for f in "${installed_files[@]}"; do [ -e "$prefix/$f" ] || fail "not installed: $f"; done
    lib=$(libdir)
    for f in "libpbxdriver.so.$version" libpbxdriver.so.0 libpbxdriver.so \
             cmake/pbxdriver/pbxdriverConfig.cmake cmake/pbxdriver/pbxdriverConfigVersion.cmake; do
      [ -e "$lib/$f" ] || fail "not installed: $lib/$f"
    done
    [ "$(readlink "$lib/libpbxdriver.so.0")" = "libpbxdriver.so.$version" ] || fail "soname link"
    "$prefix/bin/pbxhost" --version | grep -qx "pbxhost $version" || fail "pbxhost --version"
    "$prefix/bin/pbxsim" --version | grep -qx "pbxsim $version" || fail "pbxsim --version"
    echo "installed into '$prefix'"
    ;;

  find-package)
    # The example with CMake, and the version check of the package: any 0.x at
    # least as new as asked for, never another major version.
    cmake -S "$src/examples/linux-host" -B "$examples/cmake" -DCMAKE_PREFIX_PATH="$prefix" \
      -DCMAKE_C_FLAGS="-Wall -Wextra -Wpedantic -Werror" >/dev/null
    cmake --build "$examples/cmake" >/dev/null
    major=${version%%.*}
    rest=${version#*.}
    minor=${rest%%.*}
    for ask in "$major.$minor:found" "$major.0:found" "$major.$((minor + 1)):refused" \
               "$((major + 1)).0:refused"; do
      wanted=${ask%%:*}
      expected=${ask#*:}
      probe="$work/probe-$wanted"
      mkdir -p "$probe"
      printf 'cmake_minimum_required(VERSION 3.16)\nproject(probe C)\nfind_package(pbxdriver %s REQUIRED)\n' \
        "$wanted" >"$probe/CMakeLists.txt"
      if cmake -S "$probe" -B "$probe/build" -DCMAKE_PREFIX_PATH="$prefix" >/dev/null 2>&1; then
        got=found
      else
        got=refused
      fi
      [ "$got" = "$expected" ] || fail "find_package(pbxdriver $wanted) $got, expected $expected"
    done
    echo "built with find_package; versions asked: found or refused as they should be"
    ;;

  pkg-config)
    copy="$examples/make"
    rm -rf "$copy"
    mkdir -p "$copy"
    cp "$src/examples/linux-host/"{host.c,Makefile} "$copy/"
    export PKG_CONFIG_PATH="$(libdir)/pkgconfig"
    [ "$(pkg-config --modversion pbxdriver)" = "$version" ] || fail "pkg-config --modversion"
    make -s -C "$copy" CFLAGS="-O2 -Wall -Wextra -Wpedantic -Werror"
    # Started without arguments, the linked host loads the library and prints its usage.
    started=$(LD_LIBRARY_PATH="$(libdir)" "$copy/pbx-linux-host-linked" 2>&1 || true)
    [[ $started == *usage* ]] || fail "the linked host does not start: $started"
    echo "built with pkg-config and make"
    ;;

  run-example)
    # Both builds of the example against the installed pbxsim on a pseudo-terminal;
    # the stored traffic gives call records right after the login.
    export PBX_HOST_PASSWORD=CONSUMER
    run_dir="$work/run"
    rm -rf "$run_dir"
    mkdir -p "$run_dir"
    for host in "$examples/cmake/pbx-linux-host" "$examples/cmake/pbx-linux-host-linked"; do
      name=$(basename "$host")
      "$prefix/bin/pbxsim" --seconds 12 --backlog 0.5 --stats-every 0 >"$run_dir/$name.sim" 2>&1 &
      sim=$!
      device=""
      for _ in $(seq 50); do
        device=$(sed -n 's/.*listens on \([^ ]*\).*/\1/p' "$run_dir/$name.sim")
        [ -n "$device" ] && break
        sleep 0.1
      done
      [ -n "$device" ] || { kill "$sim"; fail "pbxsim printed no device"; }
      (cd "$run_dir" && "$host" "$device" 6 "$(libdir)/libpbxdriver.so.0" >"$name.out" 2>&1) ||
        { kill "$sim"; cat "$run_dir/$name.out"; fail "$name failed"; }
      kill "$sim" 2>/dev/null || true
      wait "$sim" 2>/dev/null || true
      grep -q '^call record: ' "$run_dir/$name.out" || { cat "$run_dir/$name.out"; fail "$name: no call record"; }
      grep -q '^request 64 for 101: done' "$run_dir/$name.out" || fail "$name: wake-up not confirmed"
      grep -q '^Run returned 0' "$run_dir/$name.out" || fail "$name: Run did not end cleanly"
      echo "$name: $(grep -c '^call record: ' "$run_dir/$name.out") call records"
    done
    ;;

  debs)
    root="$work/debroot"
    rm -rf "$root"
    mkdir -p "$root"
    arch=$(dpkg --print-architecture)
    declare -A depends=(
      [libpbxdriver0]="libc6|libstdc++6"
      [libpbxdriver-dev]="libpbxdriver0 (= $version)"
      [pbxhost]="libpbxdriver0 (= $version)|libserialport0|libsqlite3-0|libmosquitto1"
      [pbxhub]="libpq5|libmosquitto1")
    declare -A holds=(
      [libpbxdriver0]="libpbxdriver.so.0"
      [libpbxdriver-dev]="pbxdriver.pc pbxdriverConfig.cmake pbxdriver.h libpbxdriver.so"
      [pbxhost]="pbxhost pbxsim pbxhost.1.gz pbxhost.service pbxhost@.service pbxhost.env.example pbxhost.conf"
      [pbxhub]="pbxhub pbxhub.1.gz pbxhub.service pbxhub.env.example centre-mosquitto.conf centre-mosquitto.acl site-bridge.conf chain.md pbxhub.md")
    for package in libpbxdriver0 libpbxdriver-dev pbxhost pbxhub; do
      deb="$dist/${package}_${version}_${arch}.deb"
      [ -f "$deb" ] || fail "no $deb"
      field=$(dpkg-deb -f "$deb" Depends)
      IFS='|' read -r -a wanted <<<"${depends[$package]}"
      for d in "${wanted[@]}"; do
        [[ ", $field," == *", $d"[,\ ]* ]] || fail "$package: Depends '$field' lacks '$d'"
      done
      contents=$(dpkg-deb -c "$deb")
      for f in ${holds[$package]}; do
        grep -q "/$f\( \|$\)" <<<"$contents" || fail "$package lacks $f"
      done
      dpkg-deb -x "$deb" "$root"
    done
    lib=$(find "$root" -name libpbxdriver.so.0 -printf '%h\n')
    for f in "$root/usr/bin/pbxhost" "$root/usr/bin/pbxsim" "$root/usr/bin/pbxhub" "$lib/libpbxdriver.so.0"; do
      ! ldd "$f" | grep 'not found' || fail "$f: a library is missing"
    done
    "$root/usr/bin/pbxhost" --version | grep -qx "pbxhost $version" || fail "pbxhost --version"
    "$root/usr/bin/pbxsim" --version | grep -qx "pbxsim $version" || fail "pbxsim --version"
    "$root/usr/bin/pbxhub" --version | grep -qx "pbxhub $version" || fail "pbxhub --version"
    echo "four packages unpacked into $root; Depends, contents, ldd and --version as expected"
    ;;

  windows-zip)
    zip="$dist/pbxdriver-$version-win32.zip"
    [ -f "$zip" ] || fail "no $zip"
    out="$work/zip"
    rm -rf "$out"
    mkdir -p "$out"
    unzip -q "$zip" -d "$out"
    top="$out/pbxdriver-$version-win32"
    for f in bin/pbxdriver.dll include/pbxdriver/pbxdriver.h include/pbxdriver/pbxdriver_version.h \
             lib/pbxdriver.def lib/libpbxdriver.dll.a lib/pbxdriver.lib README.md CHANGELOG.md; do
      [ -e "$top/$f" ] || fail "the zip lacks $f"
    done
    "$src/tests/windows/check_dll.sh" i686-w64-mingw32-objdump "$top/bin/pbxdriver.dll"

    # A host linked through each import library binds the DLL's Run.
    cc=i686-w64-mingw32-gcc-posix
    "$cc" -std=c11 -Wall -Wextra -Werror -I"$top/include" "$src/tests/consumer/zip_host.c" \
      -L"$top/lib" -lpbxdriver -o "$top/bin/zip_host.exe"
    clang --target=i686-pc-windows-msvc -ffreestanding -Wall -Werror -I"$top/include" \
      -c "$src/tests/consumer/msvc_link.c" -o "$out/msvc_link.obj"
    lld-link /nologo /entry:Start /subsystem:console /nodefaultlib "$out/msvc_link.obj" \
      "$top/lib/pbxdriver.lib" /out:"$out/msvc_link.exe"
    for exe in "$top/bin/zip_host.exe" "$out/msvc_link.exe"; do
      i686-w64-mingw32-objdump -p "$exe" |
        awk '/DLL Name:/ {d = ($3 == "pbxdriver.dll")} d && $NF == "Run" {ok = 1} END {exit !ok}' ||
        fail "$(basename "$exe") does not import Run from pbxdriver.dll"
    done
    echo "the zip's headers, .def and both import libraries link a host to Run"

    if ! command -v wine >/dev/null || [ ! -e /usr/lib/wine/wine ]; then
      echo "skipped running under Wine: Wine (wine32) is not installed"
      exit 0
    fi
    run="$src/tools/windows/wine-run.sh --prefix=$(dirname "$work")/wineprefix --arch=win32"
    $run "$top/bin/zip_host.exe" | tee "$out/zip_host.out"
    grep -q '^Run returned 0' "$out/zip_host.out" || fail "the host built against the zip failed"
    if [ -f "$top/bin/pbxwinhost.exe" ]; then
      # The example as shipped: it starts beside the DLL and answers --help.
      $run "$top/bin/pbxwinhost.exe" --help || fail "pbxwinhost.exe --help failed under Wine"
      echo "pbxwinhost.exe started under Wine"
    else
      echo "skipped pbxwinhost.exe: the zip holds no Windows example host"
    fi
    ;;

  *)
    fail "unknown case $case_name"
    ;;
esac
