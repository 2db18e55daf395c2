#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# The library's ABI against the last release's, with libabigail (Debian's
# abigail-tools): the exported symbols, and every type of the public headers
# that they reach (HostInterface, HostRequest, the date-times, every callback's
# signature), by size, offset and type, from the library's debug info.
#
#   tools/release/check-abi.sh BUILD_DIR           compare with abi/libpbxdriver-<last>.abi
#   tools/release/check-abi.sh BUILD_DIR --write   write abi/libpbxdriver-<VERSION>.abi
#
# BUILD_DIR is a build with debug info (RelWithDebInfo: ./pbx.sh abi makes one).
# A change passes only when the project's VERSION says so: added functions or
# variables need a MINOR above the last release's, any other change (a type's
# layout, a callback's signature, a symbol removed) a MAJOR above it. What
# does not change the layout (a packing pragma that packs as the compiler
# already did, a static assertion of a size or an offset) is no change.
# At a release whose ABI changed on purpose, write the new file with --write and
# commit it beside the old ones.
set -euo pipefail
src=$(cd "$(dirname "$0")/../.." && pwd)
build=$(cd "$1" && pwd)
mode=${2:-compare}
for tool in abidw abidiff; do
  command -v "$tool" >/dev/null || { echo "$tool is not installed (abigail-tools)" >&2; exit 1; }
done

version=$(sed -n 's/^project(pbxdriver VERSION \([0-9][0-9.]*\).*/\1/p' "$src/CMakeLists.txt")
lib=$build/src/module/libpbxdriver.so.$version
[ -f "$lib" ] || { echo "no $lib: build the target pbxdriver in $build first" >&2; exit 1; }
# Only what the headers declare is public; the driver's own types are not.
public=(--headers-dir "$src/include/pbxdriver" --headers-dir "$build/include/pbxdriver"
        --drop-private-types --exported-interfaces-only)

# The ABI as an abixml file, with no paths of this machine in it, so that it
# reads the same wherever it is written. Without debug info it would hold the
# symbols alone: that is refused.
write_abi() {  # write_abi OUT
  abidw "${public[@]}" --no-corpus-path --no-comp-dir-path --no-show-locs --type-id-style hash \
    "$lib" | sed "s|path='$src/|path='|" >"$1"
  grep -q "name='HostInterface'" "$1" ||
    { echo "$lib has no debug info (build it RelWithDebInfo)" >&2; exit 1; }
}

if [ "$mode" = --write ]; then
  mkdir -p "$src/abi"
  write_abi "$src/abi/libpbxdriver-$version.abi"
  echo "wrote abi/libpbxdriver-$version.abi"
  exit 0
fi

baseline=$(find "$src/abi" -name 'libpbxdriver-*.abi' | sort -V | tail -n 1)
[ -n "$baseline" ] || { echo "no abi/libpbxdriver-*.abi to compare with" >&2; exit 1; }
released=${baseline##*/libpbxdriver-}
released=${released%.abi}

current=$build/libpbxdriver-$version.abi
write_abi "$current"
status=0
report=$(abidiff "$baseline" "$current") || status=$?
if [ $((status & 3)) -ne 0 ]; then
  echo "$report"
  echo "abidiff failed (exit $status)" >&2
  exit 1
fi
if [ "$status" -eq 0 ]; then
  echo "ABI of $version: the same as the release $released (${baseline#"$src/"})"
  exit 0
fi

echo "$report"
# Only additions: every summary line counts 0 removed and 0 changed.
if grep -E 'changes summary: ' <<<"$report" | grep -qvE ' 0 Removed(,| ).* 0 Changed'; then
  needs=MAJOR
else
  needs=MINOR
fi
IFS=. read -r major minor _ <<<"$version"
IFS=. read -r released_major released_minor _ <<<"$released"
if [ "$major" -gt "$released_major" ]; then
  echo "ABI of $version: changed since $released, and MAJOR says so (soname libpbxdriver.so.$major);"
  echo "at the release, write abi/libpbxdriver-$version.abi (tools/release/check-abi.sh BUILD --write)"
  exit 0
fi
if [ "$needs" = MINOR ] && [ "$major" -eq "$released_major" ] && [ "$minor" -gt "$released_minor" ]; then
  echo "ABI of $version: grew since $released, and MINOR says so"
  exit 0
fi
if [ "$needs" = MAJOR ]; then
  echo "FAIL: the ABI changed since $released (above), which needs a new MAJOR version, not $version" >&2
else
  echo "FAIL: the ABI grew since $released (above), which needs a new MINOR version, not $version" >&2
fi
exit 1
