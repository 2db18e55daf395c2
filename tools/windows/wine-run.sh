#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Runs a Windows program under Wine with a prefix of its own:
#   wine-run.sh [--prefix=DIR] [--arch=win32|win64] PROGRAM [ARGS...]
#   wine-run.sh [--prefix=DIR] [--arch=win32|win64] --init
# The cross builds name this script as their CMake emulator, so CTest runs every
# test program through it. The prefix is made with `wineboot -i` on first use,
# once even when several tests start at the same time, and Wine's own chatter is
# off unless WINEDEBUG says otherwise.
#
# PBX_WINE_LOCALE=hr_HR.UTF-8 (any glibc locale with UTF-8) runs the program
# under that locale, so its ANSI code page is the locale's (1250 for Croatian,
# 1252 for en_US) while file names stay UTF-8. The locale is made with localedef
# beside the prefix on first use: it need not be installed.
set -euo pipefail

prefix=${WINEPREFIX:-}
arch=${WINEARCH:-}
init_only=0
while [ $# -gt 0 ]; do
  case "$1" in
    --prefix=*) prefix=${1#--prefix=}; shift ;;
    --arch=*) arch=${1#--arch=}; shift ;;
    --init) init_only=1; shift ;;
    --) shift; break ;;
    *) break ;;
  esac
done
if [ $# -eq 0 ] && [ "$init_only" -eq 0 ]; then
  echo "usage: $0 [--prefix=DIR] [--arch=win32|win64] PROGRAM [ARGS...] | --init" >&2
  exit 2
fi

if [ -z "$prefix" ]; then prefix="$HOME/.wine"; fi
export WINEPREFIX="$prefix"
[ -n "$arch" ] && export WINEARCH="$arch"
export WINEDEBUG=${WINEDEBUG:--all}
# No Mono or Gecko: nothing here needs them, and their installers would ask.
export WINEDLLOVERRIDES=${WINEDLLOVERRIDES:-mscoree,mshtml=}
# A program that crashes ends with its exit code instead of a debugger dialog.
export WINEDLLOVERRIDES="$WINEDLLOVERRIDES;winedbg.exe=d"

if [ ! -f "$WINEPREFIX/system.reg" ]; then
  mkdir -p "$(dirname "$WINEPREFIX")"
  (
    flock 9
    if [ ! -f "$WINEPREFIX/system.reg" ]; then
      wineboot -i >/dev/null 2>&1 || true
      wineserver -w || true
    fi
  ) 9>"$WINEPREFIX.lock"
  if [ ! -f "$WINEPREFIX/system.reg" ]; then
    echo "wine-run.sh: could not prepare the Wine prefix $WINEPREFIX" >&2
    exit 1
  fi
fi

[ "$init_only" -eq 1 ] && exit 0

locale_env=()
if [ -n "${PBX_WINE_LOCALE:-}" ]; then
  locales="$WINEPREFIX.locales"
  if [ ! -d "$locales/$PBX_WINE_LOCALE" ]; then
    mkdir -p "$locales"
    (
      flock 9
      [ -d "$locales/$PBX_WINE_LOCALE" ] ||
        localedef -i "${PBX_WINE_LOCALE%%.*}" -f UTF-8 "$locales/$PBX_WINE_LOCALE" 2>/dev/null || true
    ) 9>"$locales.lock"
  fi
  [ -d "$locales/$PBX_WINE_LOCALE" ] || {
    echo "wine-run.sh: cannot make the locale $PBX_WINE_LOCALE (localedef, Debian's locales)" >&2
    exit 1
  }
  locale_env=(LOCPATH="$locales" LC_ALL="$PBX_WINE_LOCALE")
fi

# Wine's own background processes (services.exe and the rest) start with the
# first program of a session and inherit its standard handles. Started by a test
# program, they would hold CTest's output pipe open after the program ended, and
# CTest would wait for them. A throw-away program starts them first, with
# nothing attached; when they already run this costs one short start.
wine cmd.exe /c exit 0 </dev/null >/dev/null 2>&1 || true
exec env "${locale_env[@]}" wine "$@"
