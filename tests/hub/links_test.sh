#!/bin/sh
# SPDX-License-Identifier: Apache-2.0
# pbxhub links the chain, the shared library of tools/common, libpq and
# libmosquitto, and nothing of the host: no SQLite, no libserialport, and of the
# host's code only the operator's checks and the local-time helpers it shares
# (every pbx::host name in the binary is declared in one of those two headers).
#
# Usage: tests/hub/links_test.sh PBXHUB SOURCE_DIR
hub=$1
src=$2
status=0
libraries=$(ldd "$hub") || { echo "ldd cannot read $hub"; exit 1; }
for wanted in libpq libmosquitto; do
  echo "$libraries" | grep -q "$wanted\." || { echo "pbxhub does not link $wanted"; status=1; }
done
for unwanted in libsqlite3 libserialport libsodium; do
  if echo "$libraries" | grep -q "$unwanted\."; then
    echo "pbxhub links $unwanted, which only the host needs"
    status=1
  fi
done
shared="$src/tools/host/checks.h $src/tools/host/check_options.h $src/tools/host/link/ole_time.h"
names=$(nm -C "$hub" | sed -n 's/.*pbx::host::\([A-Za-z_][A-Za-z0-9_]*\).*/\1/p' | sort -u)
[ -n "$(nm -C "$hub" | head -1)" ] || { echo "nm cannot read $hub"; exit 1; }
for name in $names; do
  # shellcheck disable=SC2086
  if ! grep -qw "$name" $shared; then
    echo "pbxhub holds pbx::host::$name, which is none of the checks or the local-time helpers"
    status=1
  fi
done
[ $status -eq 0 ] && echo "pbxhub: libpq, libmosquitto, the chain and the shared checks; nothing else of the host"
exit $status
