#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# tools/release/check-abi.sh against the released abixml, on a stand-in for the
# library: one C++ file that defines Run over the public header, built with
# debug info as the library is (its ABI is the library's, byte for byte). Each
# case edits a copy of the header (or adds an export), sets the project's
# version, and expects the check to pass or fail.
#   check_abi_test.sh SOURCE_DIR GENERATED_INCLUDE_DIR
# Exit 77 (skipped) without abigail-tools.
set -euo pipefail
src=$1
generated=$2
command -v abidw >/dev/null || { echo "skipped: abigail-tools is not installed"; exit 77; }
released=$(find "$src/abi" -name 'libpbxdriver-*.abi' | sort -V | tail -n 1)
released=${released##*/libpbxdriver-}
released=${released%.abi}
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
failures=0

unchecked() {  # unchecked FILE: the header's own layout checks made to check nothing
  sed -i 's/^#define PBX_LAYOUT_CHECK(name, test) .*/#define PBX_LAYOUT_CHECK(name, test) typedef int pbx_unchecked_##name/' "$1"
}

header_edit() {  # header_edit CASE FILE: the edit of the case to the header
  case $1 in
    as-released) ;;
    packed-as-before)
      # What the compiler already does, said out loud: no layout changes.
      sed -i 's/^typedef struct PbxDateTime {/#pragma pack(push, 8)\n&/' "$2"
      sed -i 's/^} HostInterface;/&\n#pragma pack(pop)\n#ifdef __cplusplus\n#define PBX_ASSERT static_assert\n#else\n#define PBX_ASSERT _Static_assert\n#endif\nPBX_ASSERT(sizeof(PbxDateTime) == 16, "PbxDateTime");\nPBX_ASSERT(sizeof(HostRequest) == 272, "HostRequest");\nPBX_ASSERT(sizeof(HostInterface) == 336, "HostInterface");\nPBX_ASSERT(offsetof(HostInterface, portNumber) == 328, "portNumber");/' "$2"
      sed -i 's/^#include <stdint.h>/#include <stddef.h>\n&/' "$2"
      ;;
    packed-tighter)
      # The header pins its packing at 8: pinned at 4 instead, its own layout
      # checks updated (here: taken out) as a deliberate change would.
      sed -i 's/^#pragma pack(push, 8)/#pragma pack(push, 4)/' "$2"
      unchecked "$2"
      ;;
    slot-appended)
      sed -i 's/^  intptr_t portNumber;/&\n  intptr_t baudRate;/' "$2"
      unchecked "$2"
      ;;
    callback-changed)
      sed -i 's/int32_t(PBX_CALL\* SetLineControl)(void\* ctx, int32_t level);/int32_t(PBX_CALL* SetLineControl)(void* ctx, int64_t level);/' "$2"
      ;;
    export-added) ;;
  esac
}

run_case() {  # run_case CASE VERSION EXPECTED(pass|fail)
  local name=$1 version=$2 expected=$3
  local tree=$dir/$name-$version
  mkdir -p "$tree/tools/release" "$tree/b/src/module" "$tree/b/include"
  cp -r "$src/include" "$src/abi" "$tree/"
  cp "$src/tools/release/check-abi.sh" "$tree/tools/release/"
  cp -r "$generated/pbxdriver" "$tree/b/include/"
  printf 'project(pbxdriver VERSION %s\n  LANGUAGES C CXX)\n' "$version" >"$tree/CMakeLists.txt"
  header_edit "$name" "$tree/include/pbxdriver/pbxdriver.h"
  case $name in
    as-released | export-added) ;;
    *) ! cmp -s "$src/include/pbxdriver/pbxdriver.h" "$tree/include/pbxdriver/pbxdriver.h" ||
         { echo "FAIL  $name: the edit did not apply to the header"; failures=$((failures + 1)); } ;;
  esac
  {
    echo '#include "pbxdriver/pbxdriver.h"'
    echo 'extern "C" PBX_EXPORT int32_t PBX_CALL Run(HostInterface* host) { return host ? 0 : 1; }'
    if [ "$name" = export-added ]; then
      echo 'extern "C" PBX_EXPORT int32_t PBX_CALL RunOnce(HostInterface* host) { return host ? 1 : 0; }'
    fi
  } >"$tree/stub.cpp"
  g++ -std=c++20 -g -O2 -fPIC -shared -fvisibility=hidden -DPBXDRIVER_BUILDING -I"$tree/include" \
    "$tree/stub.cpp" -Wl,-soname,"libpbxdriver.so.${version%%.*}" \
    -o "$tree/b/src/module/libpbxdriver.so.$version"
  local got=passes
  "$tree/tools/release/check-abi.sh" "$tree/b" >"$tree/report" 2>&1 || got=fails
  if [ "$got" = "${expected}es" ] || [ "$got" = "${expected}s" ]; then
    echo "ok    $name at $version: $got"
  else
    echo "FAIL  $name at $version: $got, expected to $expected"
    sed 's/^/      /' "$tree/report"
    failures=$((failures + 1))
  fi
}

IFS=. read -r major minor _ <<<"$released"
next_minor=$major.$((minor + 1)).0
next_major=$((major + 1)).0.0
while read -r name version expected; do
  run_case "$name" "$version" "$expected"
done <<EOF
as-released      $released    pass
packed-as-before $released    pass
packed-tighter   $released    fail
slot-appended    $released    fail
slot-appended    $next_minor  fail
slot-appended    $next_major  pass
callback-changed $next_minor  fail
callback-changed $next_major  pass
export-added     $released    fail
export-added     $next_minor  pass
EOF

if [ "$failures" -ne 0 ]; then
  echo "$failures failed"
  exit 1
fi
echo "check-abi.sh: layout-neutral edits pass, every other change needs its version"
