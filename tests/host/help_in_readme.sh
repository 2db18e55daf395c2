#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Every option that pbxhost's and pbxsim's --help name is documented in the README,
# so that the two never drift apart.
#   help_in_readme.sh PBXHOST PBXSIM README
set -euo pipefail
pbxhost=$1
pbxsim=$2
readme=$3
missing=0
check() {  # check WHAT HELP-TEXT
  local what=$1 option
  for option in $(grep -o -- '--[a-z][a-z-]*' <<<"$2" | sort -u); do
    [ "$option" = "--help" ] && continue
    if ! grep -qF -- "\`$option" "$readme"; then
      echo "$what: $option is not in the README"
      missing=1
    fi
  done
}
for sub in run wakeup cancel-wakeup class close clear-meter calls events status demo; do
  check "pbxhost $sub" "$("$pbxhost" "$sub" --help)"
done
check pbxhost "$("$pbxhost" --help)"
check pbxsim "$("$pbxsim" --help)"
grep -qF "Exit codes: 0 done" <<<"$("$pbxhost" run --help)" || { echo "run --help: no exit codes"; missing=1; }
exit $missing
