#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Set-up, build and test in one place. On a fresh Debian machine each command
# first installs what the build needs (apt-get, only what is missing).
#
#   ./pbx.sh demo       build the reference host and run its demo (about 30 s, no hardware)
#   ./pbx.sh pms        a hotel's PMS on this machine: pbxpmssim <-> pbxhost <-> pbxsim (1 to 2 minutes)
#   ./pbx.sh chain [s]  a hotel chain on this machine: two sites, broker, pbxhub, PostgreSQL (s seconds, 40)
#   ./pbx.sh test       build and run the test suite (CTest)
#   ./pbx.sh sanitize   the suite under AddressSanitizer and UndefinedBehaviorSanitizer
#   ./pbx.sh tsan       the threaded tests under ThreadSanitizer (the host's, the desk's, the hub's)
#   ./pbx.sh coverage   the suite with gcov's counters: lines and branches per folder
#                       (build-coverage/coverage/index.html and summary.txt)
#   ./pbx.sh fuzz [s]   build the fuzz targets with clang and run each for s seconds (60)
#   ./pbx.sh bench      run the benchmarks and write bench/RESULTS.md (about 6 minutes)
#   ./pbx.sh bench-chain  the chain's scale figure (N = 1, 10, 50 sites) into bench/chain.md (about 20 minutes)
#   ./pbx.sh bench-trace  pbxtrace on a 2 GB trace, its time and memory, into bench/trace.md (about 3 minutes)
#   ./pbx.sh windows    cross-build pbxdriver.dll and run the test suite under Wine
#   ./pbx.sh build      configure and build only
#   ./pbx.sh package    Release builds, then the .deb packages and the Windows zip in dist/
#   ./pbx.sh consumer   the packages, the tests that use them as a vendor would, lintian and
#                       hardening-check on them
#   ./pbx.sh reproducible  the packages built twice from this commit, compared byte for byte
#   ./pbx.sh abi        the library's ABI against the last release's (abidiff)
#   ./pbx.sh arm64      cross-build for arm64: its .debs in dist-arm64/, the driver's suite and a
#                       pbxhost-pbxsim run under qemu-user
#   ./pbx.sh docs       the API reference from the header with Doxygen (build-docs/docs/html)
#   ./pbx.sh deps       install what every command above needs (CI does this first)
set -euo pipefail
cd "$(dirname "$0")"

JOBS=$(nproc 2>/dev/null || echo 2)
PACKAGES=(cmake ninja-build g++ clang libclang-rt-dev libgtest-dev libgmock-dev libbenchmark-dev
          libmicrohttpd-dev libssl-dev openssl curl nlohmann-json3-dev libsodium-dev  # the front desk
          chromium chromium-driver python3-selenium  # the front desk's browser test
          libsqlite3-dev libserialport-dev libcli11-dev pkg-config binutils
          tshark  # tshark: the test of the trace tool's Wireshark dissector
          tzdata  # the zones pbxtrace pcap converts the trace's local times through
          systemd  # systemd-analyze: the test of pbxhost's unit files
          python3-prometheus-client  # the metrics file's test reads it with Prometheus' parser
          libmosquitto-dev mosquitto mosquitto-clients  # many hotels: MQTT, and the broker the tests start
          libpq-dev postgresql  # many hotels: the centre's PostgreSQL, a throwaway cluster in the tests
          dpkg-dev abigail-tools)  # the release checks: version numbers, the ABI check's own test

# Debian's multiarch: the packages of another architecture (arm64, i386) beside
# this machine's own.
add_architecture() {
  dpkg --print-foreign-architectures | grep -qx "$1" && return 0
  local sudo=""
  [ "$(id -u)" -ne 0 ] && sudo="sudo"
  $sudo dpkg --add-architecture "$1"
}

install_missing() {
  local missing=()
  for p in "$@"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
  done
  [ ${#missing[@]} -eq 0 ] && return 0
  echo "installing: ${missing[*]}"
  local sudo=""
  [ "$(id -u)" -ne 0 ] && sudo="sudo"
  $sudo apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends \
    -o DPkg::Lock::Timeout=600 "${missing[@]}"
}

# A build: with PBX_BUILD_LOCK set (CI, whose stages run side by side), one at a
# time, each on every core, so that the compilers never outgrow the memory.
# Tests run PBX_TEST_JOBS at a time (all cores unless set). Neither reaches the
# programs under test.
BUILD_LOCK=${PBX_BUILD_LOCK:-}
TEST_JOBS=${PBX_TEST_JOBS:-$JOBS}
unset PBX_BUILD_LOCK PBX_TEST_JOBS
build() {  # build DIR [cmake --build options...]
  if [ -n "$BUILD_LOCK" ]; then
    flock "$BUILD_LOCK" cmake --build "$@" -j "$JOBS"
  else
    cmake --build "$@" -j "$JOBS"
  fi
}

configure() {  # configure DIR [cmake options...]
  local dir=$1
  shift
  cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DPBX_WERROR=ON "$@" >/dev/null
}

run_suite() {  # run_suite DIR
  build "$1"
  ctest --test-dir "$1" -j "$TEST_JOBS" --output-on-failure
}

# The tests that run threads of their own, for ThreadSanitizer: the host's
# real-time runs (link session, desk, forwarder, alerts, service), the desk's
# API, the simulator's runner, and pbxhub's queue and its real-engine runs.
TSAN_TESTS='^(HostSmoke|FaultSmoke|Service|AlertsSmoke|HttpSmoke|ForwardSmoke|ApiTest|Api[A-Z][a-z]*Test|Desk|SimRunner|Hub|pbx_hub_)'
TSAN_TARGETS=(pbx_host_smoke pbx_host_tests pbx_hub_tests pbx_hub_centre_schema_check pbxhub pbxhost
              pbxsim_app pbxdriver)

# The packages: the Linux Release build installs into /usr (Debian's multiarch
# library directory), the Windows one is the 32-bit MinGW build of the DLL. Their
# times are the commit's (SOURCE_DATE_EPOCH), so that a second build of the same
# commit gives the same bytes.
PACKAGE_TOOLS=(help2man dpkg-dev file zip unzip llvm lld g++-mingw-w64-i686-posix
               gcc-mingw-w64-i686-posix lintian devscripts)  # devscripts: hardening-check
source_date_epoch() {
  git log -1 --format=%ct 2>/dev/null || stat -c %Y CMakeLists.txt
}
# PBX_PACKAGE_MAINTAINER in the environment: the packages' Maintainer field.
package_options=()
[ -n "${PBX_PACKAGE_MAINTAINER:-}" ] && package_options+=(-DPBX_PACKAGE_MAINTAINER="$PBX_PACKAGE_MAINTAINER")
build_packages() {  # build_packages [SUFFIX]: build-release$SUFFIX, build-win32-release$SUFFIX -> dist$SUFFIX
  local suffix=${1:-}
  install_missing "${PACKAGES[@]}" "${PACKAGE_TOOLS[@]}"
  export SOURCE_DATE_EPOCH=${SOURCE_DATE_EPOCH:-$(source_date_epoch)}
  configure "build-release$suffix" -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX=/usr \
    -DPBX_CONSUMER_TESTS=ON "${package_options[@]}"
  build "build-release$suffix"
  cmake -S . -B "build-win32-release$suffix" -G Ninja -DCMAKE_BUILD_TYPE=Release -DPBX_WERROR=ON \
    -DPBX_BUILD_TESTS=OFF -DCMAKE_TOOLCHAIN_FILE=cmake/toolchains/mingw-i686.cmake >/dev/null
  build "build-win32-release$suffix"
  rm -rf "dist$suffix" "build-win32-release$suffix/packages"
  tools/release/build-debs.sh "build-release$suffix" "dist$suffix" >/dev/null
  # A zip keeps its times as local time: UTC's, so that the zip is the same everywhere.
  (cd "build-win32-release$suffix" && TZ=UTC cpack -G ZIP >/dev/null)
  cp "build-win32-release$suffix"/packages/*.zip "dist$suffix/"
  ls -l "dist$suffix"
}

# The interface box: arm64 through Debian's cross compiler and multiarch -dev
# packages, run under qemu-user. pbxhub is left out: Debian's libpq-dev cannot be
# installed for arm64 beside this machine's own (it is not Multi-Arch: same).
ARM64_PACKAGES=(crossbuild-essential-arm64 qemu-user libsqlite3-dev:arm64 libserialport-dev:arm64
                libmicrohttpd-dev:arm64 libssl-dev:arm64 libsodium-dev:arm64
                libmosquitto-dev:arm64 libgtest-dev:arm64 libgmock-dev:arm64)
# The Windows build and Wine (tools/windows/test-under-wine.sh installs the same).
WINDOWS_PACKAGES=(googletest g++-mingw-w64-i686-posix gcc-mingw-w64-i686-posix wine wine32:i386)

cmd=${1:-test}
case "$cmd" in
  build)
    install_missing "${PACKAGES[@]}"
    configure build
    build build
    ;;
  test)
    install_missing "${PACKAGES[@]}"
    configure build -DPBX_BUILD_BENCH=ON  # the benchmarks are built, so they keep building
    run_suite build
    ;;
  sanitize)
    install_missing "${PACKAGES[@]}"
    configure build-sanitize -DPBX_SANITIZE=ON
    ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1 \
      run_suite build-sanitize
    ;;
  tsan)
    install_missing "${PACKAGES[@]}"
    configure build-tsan -DPBX_TSAN=ON
    build build-tsan --target "${TSAN_TARGETS[@]}"
    TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1 suppressions=$PWD/tools/checks/tsan.supp" \
      ctest --test-dir build-tsan -j "$TEST_JOBS" --output-on-failure -R "$TSAN_TESTS"
    ;;
  coverage)
    install_missing "${PACKAGES[@]}" gcovr
    configure build-coverage -DCMAKE_BUILD_TYPE=Debug -DPBX_COVERAGE=ON
    build build-coverage
    find build-coverage -name '*.gcda' -delete
    ctest --test-dir build-coverage -j "$TEST_JOBS" --output-on-failure || true
    rm -rf build-coverage/coverage && mkdir -p build-coverage/coverage
    # Exceptions' branches (every call that may throw) would drown the decisions. Only
    # build-coverage is searched: other build trees here (the Windows one's Wine prefix
    # maps z: to the whole file system) hold notes of other builds.
    gcovr --root . --object-directory build-coverage --filter 'src/' --filter 'tools/' \
      --exclude-throw-branches --exclude-unreachable-branches --print-summary -j "$JOBS" \
      --html-details build-coverage/coverage/index.html \
      --json-summary build-coverage/coverage/summary.json build-coverage >/dev/null
    python3 tools/checks/coverage_summary.py build-coverage/coverage/summary.json \
      | tee build-coverage/coverage/summary.txt
    echo "coverage report: build-coverage/coverage/index.html"
    ;;
  fuzz)
    install_missing "${PACKAGES[@]}"
    seconds=${2:-60}
    CC=clang CXX=clang++ configure build-fuzz -DPBX_FUZZ=ON -DPBX_BUILD_TESTS=OFF -DPBX_BUILD_TOOLS=OFF
    build build-fuzz
    for target in build-fuzz/fuzz/fuzz_*; do
      [ -x "$target" ] || continue
      name=$(basename "$target")
      corpus=$(mktemp -d)
      cp -r "fuzz/corpus/${name#fuzz_}/." "$corpus/" 2>/dev/null || true
      echo "fuzzing $name for ${seconds}s"
      "$target" -max_total_time="$seconds" -print_final_stats=1 "$corpus" 2>&1 | tail -n 12
      rm -rf "$corpus"
    done
    ;;
  demo)
    install_missing "${PACKAGES[@]}"
    configure build
    build build --target pbxhost
    build/tools/host/pbxhost demo
    ;;
  pms)
    install_missing "${PACKAGES[@]}"
    configure build
    build build --target pbxhost pbxsim_app pbxpmssim
    python3 tools/pmssim/try_pms.py build
    ;;
  chain)
    install_missing "${PACKAGES[@]}"
    configure build
    build build --target pbxhost pbxsim_app pbxhub
    python3 tools/chain/try_chain.py build "${2:-40}"
    ;;
  windows)
    tools/windows/test-under-wine.sh "${2:-build-win32}"
    ;;
  bench)
    install_missing "${PACKAGES[@]}"
    configure build-bench -DPBX_BUILD_BENCH=ON -DPBX_BUILD_TESTS=OFF
    build build-bench
    bench/run-all.sh build-bench
    ;;
  bench-chain)
    install_missing "${PACKAGES[@]}"
    configure build-bench -DPBX_BUILD_BENCH=ON -DPBX_BUILD_TESTS=OFF
    build build-bench
    PBX_BENCH_CHAIN_OUT=bench/chain.md python3 bench/chain/run.py build-bench
    ;;
  bench-trace)
    install_missing "${PACKAGES[@]}"
    configure build-bench -DPBX_BUILD_BENCH=ON -DPBX_BUILD_TESTS=OFF
    cmake --build build-bench -j "$JOBS" --target pbxtrace pbx_bench_trace
    bench/trace/run.sh build-bench
    ;;
  package)
    build_packages
    ;;
  consumer)
    build_packages
    tools/release/check-versions.sh . dist/*.deb
    tools/release/check-packages.sh dist/*.deb
    ctest --test-dir build-release -L consumer --output-on-failure
    ;;
  reproducible)
    # Two builds of this commit in two trees, the second with another umask,
    # time zone and locale: every package the same byte for byte.
    build_packages -repro1 >/dev/null
    (umask 002 && TZ=Pacific/Kiritimati LC_ALL=C.UTF-8 build_packages -repro2 >/dev/null)
    differ=0
    for f in dist-repro1/*; do
      if cmp -s "$f" "dist-repro2/$(basename "$f")"; then
        echo "same: $(basename "$f") $(sha256sum <"$f" | cut -c1-16)"
      else
        echo "DIFFERENT: $(basename "$f")"
        differ=1
      fi
    done
    [ "$(ls dist-repro1)" = "$(ls dist-repro2)" ] || { echo "DIFFERENT: the lists of files"; differ=1; }
    [ "$differ" -eq 0 ] || exit 1
    echo "reproducible: $(ls dist-repro1 | wc -l) files, SOURCE_DATE_EPOCH=$(source_date_epoch)"
    ;;
  abi)
    install_missing "${PACKAGES[@]}"
    configure build-abi -DPBX_BUILD_TESTS=OFF -DPBX_BUILD_TOOLS=OFF  # RelWithDebInfo: the types
    build build-abi --target pbxdriver
    tools/release/check-abi.sh build-abi
    ;;
  arm64)
    add_architecture arm64
    install_missing "${PACKAGES[@]}" "${PACKAGE_TOOLS[@]}" "${ARM64_PACKAGES[@]}"
    export SOURCE_DATE_EPOCH=${SOURCE_DATE_EPOCH:-$(source_date_epoch)}
    configure build-arm64 -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX=/usr -DPBX_BUILD_HUB=OFF \
      -DCMAKE_TOOLCHAIN_FILE=cmake/toolchains/aarch64-linux-gnu.cmake "${package_options[@]}"
    build build-arm64
    rm -rf dist-arm64
    tools/release/build-debs.sh build-arm64 dist-arm64
    tools/release/check-packages.sh dist-arm64/*.deb
    tools/release/box-smoke.sh build-arm64 qemu-aarch64
    ctest --test-dir build-arm64 -L driver -j "$TEST_JOBS" --output-on-failure
    ;;
  deps)
    add_architecture i386
    add_architecture arm64
    install_missing "${PACKAGES[@]}" "${PACKAGE_TOOLS[@]}" "${ARM64_PACKAGES[@]}" \
      "${WINDOWS_PACKAGES[@]}" doxygen gcovr
    ;;
  docs)
    install_missing "${PACKAGES[@]}" doxygen
    configure build-docs -DPBX_DOCS=ON -DPBX_BUILD_TESTS=OFF -DPBX_BUILD_TOOLS=OFF
    build build-docs --target pbx_docs
    echo "API reference: build-docs/docs/html/index.html"
    ;;
  *)
    echo "usage: $0 demo|pms|chain [seconds]|test|sanitize|tsan|coverage|fuzz [seconds]|bench|bench-chain|bench-trace|windows|build|package|consumer|reproducible|abi|arm64|docs|deps" >&2
    exit 2
    ;;
esac
