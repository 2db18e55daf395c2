#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# The systemd units of the package, checked by systemd-analyze verify as they
# would be installed, with ExecStart pointing at the pbxhost just built: any
# complaint (an unknown key, a bad value, a missing executable) fails.
#   unit_files.sh PBXHOST PACKAGING_DIR [PBXHUB]
# Exit 77 (skipped) where systemd-analyze is not installed.
set -euo pipefail
pbxhost=$1
units=$2
if ! command -v systemd-analyze >/dev/null; then
  echo "skipped: systemd-analyze is not installed (Debian's systemd package)"
  exit 77
fi
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
pbxhub=${3:-}
for unit in pbxhost.service pbxhost@.service; do
  sed "s#/usr/bin/pbxhost#$pbxhost#g" "$units/$unit" >"$dir/$unit"
done
checked=(./pbxhost.service ./pbxhost@ttyUSB0.service)
if [ -n "$pbxhub" ]; then
  sed "s#/usr/bin/pbxhub#$pbxhub#g" "$units/pbxhub.service" >"$dir/pbxhub.service"
  checked+=(./pbxhub.service)
fi
cp "$dir/pbxhost@.service" "$dir/pbxhost@ttyUSB0.service"
cd "$dir"
status=0
said=$(systemd-analyze verify --man=no "${checked[@]}" 2>&1) || status=$?
if [ $status -ne 0 ] || [ -n "$said" ]; then
  echo "systemd-analyze verify (exit $status):"
  echo "$said"
  exit 1
fi
echo "${checked[*]} verified"
