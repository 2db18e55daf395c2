#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# The .deb packages as Debian checks its own:
#
#   tools/release/check-packages.sh DEB...
#
# - lintian: any error or warning fails (pedantic and informational tags are
#   shown and pass);
# - hardening-check on every ELF file: PIE, stack protector, fortified libc
#   calls, RELRO and BIND_NOW (control-flow protection is not asked for: Debian
#   12's own C runtime files lack it, so no program here can have it);
# - the changelog: its latest entry is the package's version.
set -euo pipefail
[ $# -gt 0 ] || { echo "usage: $0 DEB..." >&2; exit 2; }
for tool in lintian hardening-check; do
  command -v "$tool" >/dev/null || { echo "$tool is not installed" >&2; exit 1; }
done
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failed=0

echo "lintian $(lintian --version | sed 's/^Lintian v//') on $# packages:"
# As root lintian says it would rather not be; that line is not about a package.
if ! lintian --fail-on error,warning --display-info --pedantic --display-experimental "$@" \
     2> >(grep -v 'running with root privileges' >&2); then
  echo "FAIL: lintian found errors or warnings"
  failed=1
fi

is_elf() { [ "$(head -c 4 "$1" | od -An -c | tr -d ' ')" = '177ELF' ]; }
for deb in "$@"; do
  package=$(dpkg-deb -f "$deb" Package)
  version=$(dpkg-deb -f "$deb" Version)
  root=$work/$package
  dpkg-deb -x "$deb" "$root"
  latest=$(zcat "$root/usr/share/doc/$package/changelog.Debian.gz" 2>/dev/null |
    dpkg-parsechangelog -l - -S Version 2>/dev/null) || latest="none"
  if [ "$latest" != "$version" ]; then
    echo "FAIL: $package $version: its changelog's latest entry is $latest"
    failed=1
  fi
  while IFS= read -r -d '' file; do
    is_elf "$file" || continue
    # (objdump cannot read another architecture's code: the one check that needs
    # it, stack clash protection, then says "unknown", which passes.)
    if ! report=$(hardening-check --nocfprotection "$file" 2>/dev/null); then
      echo "FAIL: $package: ${file#"$root"}"
      echo "$report"
      failed=1
    fi
    checked=$((${checked:-0} + 1))
  done < <(find "$root" -type f -print0 | LC_ALL=C sort -z)
done
echo "hardening-check: ${checked:-0} ELF files"
[ "$failed" -eq 0 ] || exit 1
echo "$# packages: lintian clean, hardened, changelogs at their versions"
