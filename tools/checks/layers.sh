#!/bin/sh
# SPDX-License-Identifier: Apache-2.0
# Includes point one way.
#
# The driver's folders: a file may include headers of its own folder and of the
# folders below it, never of one above.
#
#   module -> control -> records -> link -> trace -> core -> platform
#
# The tools' folders (docs/design.md draws the graph): the libraries below the
# programs, and no program includes another program's folder.
#
#   common <- frame, serial, chain, pms
#   frame <- sim/lib <- sim/runner, trace/lib
#   pbxsim (sim/app), pbxtrace (trace/app), pbxhost (host), pbxhub (hub), pbxpmssim
#
# Usage: tools/checks/layers.sh [SRC_DIR]        (default: src/ of this repository)
#        tools/checks/layers.sh --tools TOOLS_DIR
# Prints every include that points the wrong way and exits 1 when there is one.
includes() {
  sed -n 's|^[[:space:]]*#[[:space:]]*include[[:space:]]*"\([^"]*\)".*|\1|p' "$1"
}

rank() {
  case "$1" in
    platform) echo 0 ;; core) echo 1 ;; trace) echo 2 ;; link) echo 3 ;;
    records) echo 4 ;; control) echo 5 ;; module) echo 6 ;; *) echo -1 ;;
  esac
}

check_src() {
  src=$1
  status=0
  for file in $(cd "$src" && find . -name '*.h' -o -name '*.cpp' | sed 's|^\./||' | sort); do
    folder=${file%%/*}
    own=$(rank "$folder")
    [ "$own" -ge 0 ] || continue
    for target in $(includes "$src/$file" | sed -n 's|^\([a-z_]*\)/.*|\1|p'); do
      other=$(rank "$target")
      if [ "$other" -gt "$own" ]; then
        echo "$file includes $target/: $folder may include only folders below it"
        status=1
      fi
    done
  done
  [ $status -eq 0 ] && echo "include graph of $src: every arrow points down"
  return $status
}

# The tools' folder a path is in, the longest first; empty for none.
unit() {
  case "$1" in
    sim/lib/*) echo sim/lib ;; sim/runner/*) echo sim/runner ;; sim/app/*) echo sim/app ;;
    trace/lib/*) echo trace/lib ;; trace/app/*) echo trace/app ;;
    common/* | frame/* | serial/* | chain/* | pms/* | pmssim/* | host/* | hub/*) echo "${1%%/*}" ;;
    *) echo "" ;;
  esac
}

# The folders a tools' folder may include besides its own.
allowed() {
  case "$1" in
    common) echo "" ;;
    frame | serial | chain | pms) echo "common" ;;
    pmssim) echo "pms common" ;;
    sim/lib) echo "frame common" ;;
    sim/runner) echo "sim/lib frame serial common" ;;
    trace/lib) echo "sim/lib frame common" ;;
    trace/app) echo "trace/lib sim/lib frame serial common" ;;
    sim/app) echo "sim/runner sim/lib trace/lib frame serial common" ;;
    host) echo "sim/runner sim/lib frame serial chain pms common" ;;
    hub) echo "chain common" ;;
  esac
}

# Single headers a folder may take from one it may not otherwise include: pbxhub
# shares pbxhost's checks of an operator's input and its local-time helpers, so
# that both refuse the same input.
shared_header() {
  case "$1:$2" in
    hub:host/checks.h | hub:host/check_options.h | hub:host/link/ole_time.h) return 0 ;;
  esac
  return 1
}

check_tools() {
  tools=$1
  status=0
  for file in $(cd "$tools" && find . -name '*.h' -o -name '*.cpp' | sed 's|^\./||' | sort); do
    own=$(unit "$file")
    [ -n "$own" ] || continue
    for path in $(includes "$tools/$file"); do
      case "$path" in
        */*) ;;
        *) continue ;;  # a header beside the file
      esac
      case "$path" in pbxdriver/*) continue ;; esac  # the driver's public headers
      target=$(unit "$path")
      [ "$target" = "$own" ] && continue
      if [ -z "$target" ]; then
        echo "$file includes $path, which is in no folder of the graph"
        status=1
        continue
      fi
      case " $(allowed "$own") " in *" $target "*) continue ;; esac
      shared_header "$own" "$path" && continue
      echo "$file includes $path: $own may include only: $(allowed "$own")"
      status=1
    done
  done
  [ $status -eq 0 ] && echo "include graph of $tools: every arrow points to a library below"
  return $status
}

if [ "$1" = "--tools" ]; then
  check_tools "${2:-$(dirname "$0")/..}"
else
  check_src "${1:-$(dirname "$0")/../../src}"
fi
