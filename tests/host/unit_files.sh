#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# The systemd units of the packages, checked by systemd-analyze verify as they
# would be installed, with ExecStart pointing at the programs just built: any
# complaint (an unknown key, a bad value, a missing executable) fails. Then
# their sandbox: systemd-analyze security rates each unit's exposure, which must
# stay at 3.0 or below (each unit's comment says what is left open and why).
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
for unit in "${checked[@]}"; do
  status=0
  rating=$(systemd-analyze security --offline=true --threshold=30 --no-pager "$unit" 2>&1) || status=$?
  level=$(sed -n 's/^.*Overall exposure level for [^:]*: \([0-9.]*\).*$/\1/p' <<<"$rating")
  if [ $status -ne 0 ] || [ -z "$level" ]; then
    echo "$rating"
    echo "$unit: exposure ${level:-unknown}, above 3.0 (exit $status)"
    exit 1
  fi
  echo "$unit: exposure $level"
done
echo "${checked[*]} verified"
