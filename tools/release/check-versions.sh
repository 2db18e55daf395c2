#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# One release number everywhere a release writes it: the project's VERSION
# (top-level CMakeLists.txt), CHANGELOG.md's latest release and its date, and
# packaging/debian/changelog's latest entry (the packages' changelog) and its
# date; and, for the packages given, a version of that release or after it
# (cmake/PbxPackageVersion.cmake).
#
#   tools/release/check-versions.sh [SOURCE_DIR] [DEB...]
set -euo pipefail
src=${1:-$(cd "$(dirname "$0")/../.." && pwd)}
shift || true
fail() { echo "FAIL: $*" >&2; exit 1; }
command -v dpkg-parsechangelog >/dev/null || { echo "skipped: dpkg-dev is not installed"; exit 77; }

version=$(sed -n 's/^project(pbxdriver VERSION \([0-9][0-9.]*\).*/\1/p' "$src/CMakeLists.txt")
[ -n "$version" ] || fail "no project(pbxdriver VERSION ...) in CMakeLists.txt"
release=$(grep -m 1 -E '^## \[[0-9]' "$src/CHANGELOG.md" || true)
[[ $release =~ ^##\ \[([0-9.]+)\]\ -\ ([0-9]{4}-[0-9]{2}-[0-9]{2})$ ]] ||
  fail "CHANGELOG.md's latest release is not '## [X.Y.Z] - YYYY-MM-DD': '$release'"
released=${BASH_REMATCH[1]} released_on=${BASH_REMATCH[2]}

changelog=$src/packaging/debian/changelog
debian=$(dpkg-parsechangelog -l "$changelog" -S Version)
debian_on=$(date -u -d "$(dpkg-parsechangelog -l "$changelog" -S Date)" +%F)

[ "$released" = "$version" ] ||
  fail "CHANGELOG.md's latest release is $released, the project's VERSION $version"
[ "${debian%-*}" = "$version" ] ||
  fail "packaging/debian/changelog's latest entry is $debian, the project's VERSION $version"
[ "$debian_on" = "$released_on" ] ||
  fail "packaging/debian/changelog dates $debian $debian_on, CHANGELOG.md $released $released_on"

for deb in "$@"; do
  got=$(dpkg-deb -f "$deb" Version)
  [[ ${got%-*} =~ ^${version//./\\.}(\+git[0-9]+\.g[0-9a-f]+|\+g[0-9a-f]+)?$ ]] ||
    fail "$(basename "$deb"): version $got is not of the release $version"
done
echo "version $version: CHANGELOG.md [$released] $released_on, packaging/debian/changelog $debian${*:+, $# packages}"
