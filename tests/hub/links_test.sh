#!/bin/sh
# SPDX-License-Identifier: Apache-2.0
# pbxhub links the chain, the shared libraries of tools/common, libpq and
# libmosquitto, and nothing of the host: no SQLite, no libserialport, no libsodium
# and no pbx::host name at all (what both programs share is in tools/common).
#
# Usage: tests/hub/links_test.sh PBXHUB
hub=$1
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
symbols=$(nm -C "$hub") || { echo "nm cannot read $hub"; exit 1; }
[ -n "$symbols" ] || { echo "nm finds no symbols in $hub"; exit 1; }
host=$(echo "$symbols" | grep 'pbx::host::' | sed 's/^[0-9a-f]* *[A-Za-z] //' | sort -u)
if [ -n "$host" ]; then
  echo "pbxhub holds code of the host:"
  echo "$host"
  status=1
fi
[ $status -eq 0 ] && echo "pbxhub: libpq, libmosquitto, the chain and tools/common; nothing of the host"
exit $status
