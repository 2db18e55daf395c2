#!/bin/sh
# SPDX-License-Identifier: Apache-2.0
# The driver's folders point one way: a file may include headers of its own folder
# and of the folders below it, never of one above.
#
#   module -> control -> records -> link -> trace -> core -> platform
#
# Usage: tools/checks/layers.sh [SRC_DIR]   (default: src/ of this repository)
# Prints every include that points upwards and exits 1 when there is one.
src=${1:-$(dirname "$0")/../../src}
rank() {
  case "$1" in
    platform) echo 0 ;; core) echo 1 ;; trace) echo 2 ;; link) echo 3 ;;
    records) echo 4 ;; control) echo 5 ;; module) echo 6 ;; *) echo -1 ;;
  esac
}
status=0
for file in $(cd "$src" && find . -name '*.h' -o -name '*.cpp' | sed 's|^\./||' | sort); do
  folder=${file%%/*}
  own=$(rank "$folder")
  [ "$own" -ge 0 ] || continue
  for target in $(sed -n 's|^[[:space:]]*#[[:space:]]*include[[:space:]]*"\([a-z_]*\)/.*".*|\1|p' "$src/$file"); do
    other=$(rank "$target")
    if [ "$other" -gt "$own" ]; then
      echo "$file includes $target/: $folder may include only folders below it"
      status=1
    fi
  done
done
[ $status -eq 0 ] && echo "include graph of $src: every arrow points down"
exit $status
