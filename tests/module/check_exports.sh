#!/bin/sh
# SPDX-License-Identifier: Apache-2.0
# The shipped library shows one symbol of its own: Run.
set -eu
lib="$1"
symbols=$(nm -D --defined-only "$lib" | awk '{print $NF}' | sort -u)
if [ "$symbols" != "Run" ]; then
  echo "expected only Run, found:"; echo "$symbols"; exit 1
fi
echo "exports: Run"
