#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# The project as a vendor or a hotel's IT person meets it: installed into a prefix
# whose path holds a space, built against with CMake and with pkg-config, run
# against the simulated exchange, and the packages unpacked and run.
#
#   consumer.sh CASE SOURCE_DIR BUILD_DIR DIST_DIR WORK_DIR VERSION PACKAGE_VERSION DEB_VERSION
#
# CASE: install, find-package, pkg-config, run-example, debs, tools, windows-zip,
# windows-zip-wine. The cases after install use the prefix it made, tools the
# packages debs unpacked and the trace run-example wrote, windows-zip-wine the
# host windows-zip built (CTest fixtures). VERSION is the project's (the
# library, the programs' --version), PACKAGE_VERSION the zip's and DEB_VERSION
# the .debs' (cmake/PbxPackageVersion.cmake). Exit 77: skipped.
set -euo pipefail
case_name=$1 src=$2 build=$3 dist=$4 work=$5 version=$6 package_version=$7 deb_version=$8
prefix="$work/with space"
examples="$work/examples"
fail() { echo "FAIL: $*" >&2; exit 1; }

# Files whose absence makes a prefix unusable.
installed_files=(
  include/pbxdriver/pbxdriver.h include/pbxdriver/pbxdriver_version.h
  bin/pbxhost bin/pbxsim share/man/man1/pbxhost.1.gz share/man/man1/pbxsim.1.gz
  bin/pbxtrace share/man/man1/pbxtrace.1.gz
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
      "$prefix/bin/pbxsim" --seconds 15 --backlog 0.5 --stats-every 0 >"$run_dir/$name.sim" 2>&1 &
      sim=$!
      device=""
      for _ in $(seq 50); do
        device=$(sed -n 's/.*listens on \([^ ]*\).*/\1/p' "$run_dir/$name.sim")
        [ -n "$device" ] && break
        sleep 0.1
      done
      [ -n "$device" ] || { kill "$sim"; fail "pbxsim printed no device"; }
      (cd "$run_dir" && "$host" "$device" 9 "$(libdir)/libpbxdriver.so.0" >"$name.out" 2>&1) ||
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
      [libpbxdriver-dev]="libpbxdriver0 (= $deb_version)"
      [pbxhost]="libpbxdriver0 (= $deb_version)|libserialport0|libsqlite3-0|libmosquitto1"
      [pbxhub]="libpq5|libmosquitto1"
      [pbxdriver-tools]="libstdc++6")
    declare -A holds=(
      [libpbxdriver0]="libpbxdriver.so.0"
      [libpbxdriver-dev]="pbxdriver.pc pbxdriverConfig.cmake pbxdriver.h libpbxdriver.so"
      [pbxhost]="pbxhost pbxsim pbxhost.1.gz pbxhost.service pbxhost@.service pbxhost.env.example pbxhost.conf"
      [pbxhub]="pbxhub pbxhub.1.gz pbxhub.service pbxhub.env.example centre-mosquitto.conf centre-mosquitto.acl site-bridge.conf chain.md pbxhub.md"
      [pbxdriver-tools]="pbxtrace pbxtrace.1.gz pbx.lua")
    for package in libpbxdriver0 libpbxdriver-dev pbxhost pbxhub pbxdriver-tools; do
      deb="$dist/${package}_${deb_version}_${arch}.deb"
      [ -f "$deb" ] || fail "no $deb"
      [ "$(dpkg-deb -f "$deb" Version)" = "$deb_version" ] || fail "$package: Version"
      field=$(dpkg-deb -f "$deb" Depends)
      IFS='|' read -r -a wanted <<<"${depends[$package]}"
      for d in "${wanted[@]}"; do
        [[ ", $field," == *", $d"[,\ ]* ]] || fail "$package: Depends '$field' lacks '$d'"
      done
      contents=$(dpkg-deb -c "$deb")
      for f in ${holds[$package]} "$package/copyright" "$package/changelog.Debian.gz"; do
        grep -q "/$f\( \|$\)" <<<"$contents" || fail "$package lacks $f"
      done
      dpkg-deb -x "$deb" "$root"
    done
    lib=$(find "$root" -name libpbxdriver.so.0 -printf '%h\n')
    for f in "$root/usr/bin/pbxhost" "$root/usr/bin/pbxsim" "$root/usr/bin/pbxhub" \
             "$root/usr/bin/pbxtrace" "$lib/libpbxdriver.so.0"; do
      ! ldd "$f" | grep 'not found' || fail "$f: a library is missing"
    done
    "$root/usr/bin/pbxhost" --version | grep -qx "pbxhost $version" || fail "pbxhost --version"
    "$root/usr/bin/pbxsim" --version | grep -qx "pbxsim $version" || fail "pbxsim --version"
    "$root/usr/bin/pbxhub" --version | grep -qx "pbxhub $version" || fail "pbxhub --version"
    "$root/usr/bin/pbxtrace" --version | grep -qx "pbxtrace $version" || fail "pbxtrace --version"
    echo "five packages unpacked into $root; Depends, contents, ldd and --version as expected"
    ;;

  tools)
    # The field tools from their package, on the trace the example host wrote:
    # the summary, a pcap, and the packaged dissector where tshark looks for Lua
    # plugins, decoding it.
    root="$work/debroot"
    trace=$(find "$examples/cmake" -maxdepth 1 -name '*-COM1.trace' | head -n 1)
    [ -n "$trace" ] || fail "the example host wrote no trace in $examples/cmake"
    pbxtrace="$root/usr/bin/pbxtrace"
    "$pbxtrace" summary "$trace" | grep -q '^  link starts  *[1-9]' || fail "pbxtrace summary"
    "$pbxtrace" pcap "$trace" "$work/field.pcap" || fail "pbxtrace pcap"
    lua=$(find "$root" -name pbx.lua)
    if ! command -v tshark >/dev/null; then
      echo "skipped the dissector: tshark is not installed"
      exit 77
    fi
    plugins=$(tshark -G folders | sed -n 's/^Global Lua Plugins:[[:space:]]*//p')
    [ "$(dirname "$lua")" = "$root$plugins" ] || fail "pbx.lua is in ${lua#"$root"}, tshark looks in $plugins"
    frames=$(tshark -X "lua_script:$lua" -r "$work/field.pcap" -Y pbx -T fields -e pbx.type | wc -l)
    [ "$frames" -gt 0 ] || fail "tshark decoded no frame with the packaged dissector"
    echo "pbxtrace read the example's trace; tshark decoded $frames frames with $plugins/pbx.lua"
    ;;

  windows-zip)
    zip="$dist/pbxdriver-$package_version-win32.zip"
    [ -f "$zip" ] || fail "no $zip"
    out="$work/zip"
    rm -rf "$out"
    mkdir -p "$out"
    unzip -q "$zip" -d "$out"
    top="$out/pbxdriver-$package_version-win32"
    for f in bin/pbxdriver.dll bin/pbxwinhost.exe include/pbxdriver/pbxdriver.h \
             include/pbxdriver/pbxdriver_version.h lib/pbxdriver.def lib/libpbxdriver.dll.a \
             lib/pbxdriver.lib README.md CHANGELOG.md LICENSE THIRD-PARTY-NOTICES.txt \
             examples/win32-host/pbxwinhost.c examples/win32-host/README.md; do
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

    # The example host from the zip alone, with the MinGW line of its README.
    example="$top/examples/win32-host"
    line=$(sed -n 's/^    \(i686-w64-mingw32-gcc .*\)$/\1/p' "$example/README.md" | head -n 1)
    [ -n "$line" ] || fail "the example's README has no MinGW line"
    (cd "$example" && eval "$line -Werror") || fail "the README's line did not build pbxwinhost: $line"
    [ -f "$example/pbxwinhost.exe" ] || fail "the README's line made no pbxwinhost.exe"
    echo "pbxwinhost.exe built from the zip alone: $line"
    ;;

  windows-zip-wine)
    # What windows-zip built and unpacked, run under Wine: the host linked
    # through the import library, the shipped pbxwinhost.exe, and the one built
    # from the zip's source beside the zip's DLL.
    top="$work/zip/pbxdriver-$package_version-win32"
    if ! command -v wine >/dev/null || [ ! -e /usr/lib/wine/wine ]; then
      echo "skipped: Wine (wine32) is not installed"
      exit 77
    fi
    run="$src/tools/windows/wine-run.sh --prefix=$(dirname "$work")/wineprefix --arch=win32"
    $run "$top/bin/zip_host.exe" | tee "$work/zip/zip_host.out"
    grep -q '^Run returned 0' "$work/zip/zip_host.out" || fail "the host built against the zip failed"
    $run "$top/bin/pbxwinhost.exe" --help >/dev/null || fail "the zip's pbxwinhost.exe --help failed"
    cp "$top/examples/win32-host/pbxwinhost.exe" "$top/bin/pbxwinhost-from-source.exe"
    $run "$top/bin/pbxwinhost-from-source.exe" --help >/dev/null ||
      fail "pbxwinhost.exe built from the zip: --help failed"
    echo "under Wine: the linked host ran, both pbxwinhost.exe answered --help"
    ;;

  *)
    fail "unknown case $case_name"
    ;;
esac
