#!/bin/sh
# SPDX-License-Identifier: Apache-2.0
# The shipped DLL exports one name, Run, undecorated, and imports nothing but
# Windows' own DLLs (the C and C++ runtime are linked in; winmm for the timer's
# resolution during a run).
#   check_dll.sh OBJDUMP DLL
set -eu
objdump="$1"
dll="$2"
headers=$("$objdump" -p "$dll")

exports=$(printf '%s\n' "$headers" |
  sed -n '/^\[Ordinal\/Name Pointer\] Table/,/^$/p' |
  sed -n 's/^[[:space:]]*\[ *[0-9]*\] //p' | sort -u)
if [ "$exports" != "Run" ]; then
  echo "expected the one export Run, found:"; printf '%s\n' "$exports"; exit 1
fi

imports=$(printf '%s\n' "$headers" | sed -n 's/^[[:space:]]*DLL Name: //p' | sort -u)
for name in $imports; do
  case $(printf '%s' "$name" | tr '[:upper:]' '[:lower:]') in
    kernel32.dll | msvcrt.dll | ucrtbase.dll | winmm.dll | api-ms-win-*.dll) ;;
    *) echo "imports a DLL that Windows does not ship: $name"; exit 1 ;;
  esac
done
echo "exports: Run; imports:" $imports
