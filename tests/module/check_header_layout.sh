#!/bin/sh
# SPDX-License-Identifier: Apache-2.0
# The public header under Clang, for targets whose C library is not installed
# here: each compile is syntax only and freestanding, which still evaluates
# every static assertion and array size. The packed host (inside #pragma pack(4),
# with -fpack-struct=4, which is also what MSVC's /Zp4 becomes in Clang) must
# compile as C89, C99, C11, C++98, C++11 and C++20 for x86 and ARM Linux, MinGW
# and MSVC's ABI, packed or not. Where the option does move the layout the
# compile must stop at the header's own check: -malign-double on 32-bit x86 Linux
# (the library's doubles there have 4-byte alignment), and Clang's /Zp4 for 32-bit
# MSVC, which wins over a #pragma pack(8) that equals the target's default
# (MSVC itself lets the pragma win).
#   check_header_layout.sh CLANG PACKED_HOST_C INCLUDE_DIR
set -u
clang=$1
source=$2
include=$3
failures=0

compile() {  # compile TARGET LANGUAGE STANDARD [FLAGS...]: the compiler's output
  target=$1 language=$2 standard=$3
  shift 3
  "$clang" --target="$target" -ffreestanding -fsyntax-only -x "$language" -std="$standard" \
    -Wall -Wextra -Wpedantic -Werror -DPBX_LAYOUT_ONLY -I"$include" "$@" "$source" 2>&1
}

failed() {  # failed LABEL OUTPUT
  echo "FAILED: $1"
  printf '%s\n' "$2" | head -n 5
  failures=$((failures + 1))
}

# The compile must have stopped at the header's own check.
expect_refused() {  # expect_refused LABEL OUTPUT
  if printf '%s\n' "$2" | grep -q "pbxdriver.h: layout of\|pbx_layout_of_"; then
    echo "ok: $1 stops at the header's check"
  else
    failed "$1 compiled or failed otherwise" "$2"
  fi
}

for target in x86_64-linux-gnu i386-linux-gnu aarch64-linux-gnu armv7-linux-gnueabihf \
  i686-w64-windows-gnu x86_64-w64-windows-gnu i686-pc-windows-msvc x86_64-pc-windows-msvc; do
  for language in "c c89" "c c99" "c c11" "c++ c++98" "c++ c++11" "c++ c++20"; do
    for packing in "" -fpack-struct=4; do
      label="$target $language $packing"
      # shellcheck disable=SC2086 # the language is two words on purpose
      output=$(compile "$target" $language $packing)
      compiled=$?
      if [ "$target $packing" = "i686-pc-windows-msvc -fpack-struct=4" ]; then
        expect_refused "$label" "$output"
      elif [ "$compiled" -eq 0 ]; then
        echo "ok: $label"
      else
        failed "$label" "$output"
      fi
    done
  done
done

for language in "c c89" "c c11" "c++ c++98" "c++ c++11"; do
  # shellcheck disable=SC2086
  expect_refused "i386-linux-gnu $language -malign-double" \
    "$(compile i386-linux-gnu $language -malign-double)"
done

[ "$failures" -eq 0 ] && echo "all compiles as expected" || echo "$failures compiles went wrong"
[ "$failures" -eq 0 ]
