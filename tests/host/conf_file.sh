#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# The commented settings file of the package: every option of `pbxhost run` is in
# it, and with every setting uncommented pbxhost takes it (a key it does not know,
# or a value it refuses, would exit 64; the device check after parsing exits 78).
#   conf_file.sh PBXHOST CONF
set -euo pipefail
pbxhost=$1
conf=$2
missing=0
for option in $("$pbxhost" run --help | grep -o -- '^ *--[a-z][a-z-]*' | tr -d ' ' | sort -u); do
  case $option in --help) continue ;; esac
  grep -q "^# ${option#--} = " "$conf" || { echo "$conf lacks ${option#--}"; missing=1; }
done
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
# The files the front desk's settings name must exist (and the tariff parse).
printf 'version T1\ncurrency EUR\npulse 0.10\n' >"$dir/tariffs.conf"
: >"$dir/users"
: >"$dir/rooms"
: >"$dir/desk.crt"
: >"$dir/desk.key"
: >"$dir/chain-ca.pem"
: >"$dir/site.crt"
: >"$dir/site.key"
echo secret >"$dir/forward.secret"
sed -e 's/^# \([a-z-]* = \)/\1/' -e 's#^device = .*#device = "/dev/null"#' \
    -e "s#^tariffs = .*#tariffs = \"$dir/tariffs.conf\"#" -e "s#^users = .*#users = \"$dir/users\"#" -e "s#^rooms = .*#rooms = \"$dir/rooms\"#" \
    -e "s#^tls-cert = .*#tls-cert = \"$dir/desk.crt\"#" -e "s#^tls-key = .*#tls-key = \"$dir/desk.key\"#" \
    -e 's#^trace-dir = .*#trace-dir = "/tmp"#' -e 's#^on-event = .*#on-event = "/bin/true"#' \
    -e "s#^metrics-file = .*#metrics-file = \"$dir/m.prom\"#" \
    -e "s#^forward-\(ca\|cert\|key\|password-file\) = \"/etc/pbxhost/\([^\"]*\)\"#forward-\1 = \"$dir/\2\"#" \
    "$conf" >"$dir/all.conf"
status=0
said=$(PBX_HOST_PASSWORD= "$pbxhost" --config "$dir/all.conf" run 2>&1) || status=$?
if [ $status -ne 78 ] || ! grep -q "/dev/null is not a terminal" <<<"$said"; then
  echo "every setting uncommented: exit $status, expected 78 (the device check):"
  echo "$said"
  missing=1
fi
exit $missing
