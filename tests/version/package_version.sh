#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# The packages' version (cmake/PbxPackageVersion.cmake) over a made-up history:
# the release where the version was set or tagged, builds of the commits after
# it, a tarball, a shallow clone, the next release. Every version sorts after
# the release it comes from and before the next one, as dpkg sorts them (with
# the packages' Debian revision, -1).
#   package_version.sh PBX_PACKAGE_VERSION_CMAKE
# Exit 77 (skipped) without git or dpkg.
set -euo pipefail
script=$1
for tool in git dpkg; do
  command -v "$tool" >/dev/null || { echo "skipped: $tool is not installed"; exit 77; }
done
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
failures=0
repo=$dir/repo

version_of() {  # version_of TREE VERSION
  cmake -DSOURCE_DIR="$1" -DVERSION="$2" -P "$script"
}
expect() {  # expect WHAT GOT WANTED
  if [ "$2" = "$3" ]; then
    echo "ok    $1: $2"
  else
    echo "FAIL  $1: $2, expected $3"
    failures=$((failures + 1))
  fi
}
sorts() {  # sorts A B C ...: each -1 package of these sorts before the next
  while [ $# -ge 2 ]; do
    if dpkg --compare-versions "$1-1" lt "$2-1"; then
      echo "ok    $1-1 < $2-1"
    else
      echo "FAIL  $1-1 sorts after $2-1"
      failures=$((failures + 1))
    fi
    shift
  done
}
commit() {  # commit MESSAGE [VERSION]: a change, or the version set to VERSION
  if [ -n "${2:-}" ]; then
    printf 'project(pbxdriver VERSION %s\n  LANGUAGES C CXX)\n' "$2" >"$repo/CMakeLists.txt"
  else
    echo "$1" >"$repo/${1// /-}"
  fi
  git -C "$repo" add -A
  git -C "$repo" -c user.name=t -c user.email=t@example.org commit -qm "$1"
}
head_of() { git -C "$1" rev-parse --short=7 HEAD; }

mkdir -p "$repo"
git -C "$repo" init -q
commit "before"
commit "release 0.2.0" 0.2.0
commit "a fix"
commit "release 0.3.0" 0.3.0
expect "the commit that set the version" "$(version_of "$repo" 0.3.0)" 0.3.0

commit "after one"
commit "after two"
commit "after three"
three=$(version_of "$repo" 0.3.0)
expect "three commits after it" "$three" "0.3.0+git3.g$(head_of "$repo")"

# A merge brings in another line of work: every commit not in the release counts.
git -C "$repo" checkout -q -b side HEAD~2
commit "side one"
commit "side two"
git -C "$repo" checkout -q -
git -C "$repo" -c user.name=t -c user.email=t@example.org merge -q --no-edit side
merged=$(version_of "$repo" 0.3.0)
expect "a merge of two more" "$merged" "0.3.0+git6.g$(head_of "$repo")"

# A tag of the release counts from the tag, wherever the version was set.
git -C "$repo" tag v0.3.0
expect "the tagged commit" "$(version_of "$repo" 0.3.0)" 0.3.0
commit "after the tag"
tagged=$(version_of "$repo" 0.3.0)
expect "one commit after the tag" "$tagged" "0.3.0+git1.g$(head_of "$repo")"
git -C "$repo" tag -d v0.3.0 >/dev/null

# A tarball has no history: its version is the release's.
mkdir "$dir/tarball"
git -C "$repo" archive HEAD | tar -x -C "$dir/tarball"
expect "a tarball" "$(version_of "$dir/tarball" 0.3.0)" 0.3.0

# A shallow clone cannot count: the commit, after the release.
git clone -q --depth 1 "file://$repo" "$dir/shallow"
shallow=$(version_of "$dir/shallow" 0.3.0)
expect "a shallow clone" "$shallow" "0.3.0+g$(head_of "$dir/shallow")"

commit "release 0.3.1" 0.3.1
expect "the next release" "$(version_of "$repo" 0.3.1)" 0.3.1
commit "after the next"
next=$(version_of "$repo" 0.3.1)

sorts 0.2.0 0.3.0 "$tagged" "$three" "$merged" 0.3.0+git12.g0000000 0.3.1 "$next" 0.4.0
sorts 0.3.0 "$shallow" 0.3.1

if [ "$failures" -ne 0 ]; then
  echo "$failures failed"
  exit 1
fi
echo "package versions: every build between its release and the next"
