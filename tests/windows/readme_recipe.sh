#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# The README's recipe "The example against pbxsim under Wine", run as a reader
# pastes it: its code block is taken from the README as it stands, in a shell of
# its own, and after S seconds it gets the Ctrl-C the recipe ends with.
#
#   readme_recipe.sh --repo=DIR --build=DIR --dir=DIR [--seconds=S]
#
# Only three things differ from a reader's terminal: the first line (./pbx.sh
# windows, which builds what this test already runs in) is left out, when the
# build tree is not the recipe's build-win32 its path stands in for it, and the
# recipe's temporary directory is made under DIR (mktemp is given -p DIR). Like a
# terminal, the shell goes on past a line that fails. Then: the host logged in
# (no refusal), completed the queued wake-up call, stored records, and stopped
# cleanly at the Ctrl-C. Exit 77 (skipped) when the tree has no Linux pbxsim.
set -euo pipefail

repo="" build="" dir="" seconds=20
for arg in "$@"; do
  case "$arg" in
    --repo=*) repo=${arg#*=} ;;
    --build=*) build=${arg#*=} ;;
    --dir=*) dir=${arg#*=} ;;
    --seconds=*) seconds=${arg#*=} ;;
    *) echo "unknown argument $arg" >&2; exit 2 ;;
  esac
done
[ -x "$build/linux-tools/tools/sim/app/pbxsim" ] ||
  { echo "SKIPPED: no Linux pbxsim in $build/linux-tools (tools/windows/test-under-wine.sh builds it)"; exit 77; }

rm -rf "$dir"
mkdir -p "$dir/tmp"
# The first indented block after the heading, without its indent.
awk '/^### The example against pbxsim under Wine/ { on = 1; next }
     on && /^    / { print substr($0, 5); seen = 1; next }
     on && seen { exit }' "$repo/README.md" >"$dir/recipe.sh"
grep -q 'pbxwinhost.exe' "$dir/recipe.sh" || { echo "FAILED: no recipe found in the README"; exit 1; }
sed -i -e '/^\.\/pbx\.sh windows/d' -e "s|\$R/build-win32|$build|g" "$dir/recipe.sh"
echo "--- the recipe as run"
cat "$dir/recipe.sh"
sed -i "1i mktemp() { command mktemp -p '$dir/tmp' \"\$@\"; }" "$dir/recipe.sh"

# A session of its own, like a terminal's: the Ctrl-C goes to the whole of it.
cd "$repo"
setsid bash "$dir/recipe.sh" >"$dir/recipe.out" 2>&1 &
session=$!
sleep "$seconds"
kill -INT -- "-$session" 2>/dev/null || true
for _ in $(seq 100); do kill -0 "$session" 2>/dev/null || break; sleep 0.1; done
# What the reader's Ctrl-C leaves: pbxsim, started with &, ignores it.
kill -TERM -- "-$session" 2>/dev/null || true
wait "$session" 2>/dev/null || true

work=$(find "$dir/tmp" -mindepth 1 -maxdepth 1 -type d | head -n 1)
echo "--- its output"
cat "$dir/recipe.out"
failures=0
check() {  # check DESCRIPTION COMMAND...
  local what=$1
  shift
  if "$@"; then echo "ok: $what"; else echo "FAILED: $what"; failures=$((failures + 1)); fi
}
has_text() { grep -qF -- "$1" "$dir/recipe.out"; }
lacks_text() { ! grep -qF -- "$1" "$dir/recipe.out"; }
records() { [ -f "$work/pbxrecords.csv" ] && [ "$(wc -l <"$work/pbxrecords.csv")" -gt 1 ]; }
check "the host logged in" lacks_text "refused the host login"
check "the wake-up call was done" has_text "host: done: 64 101 06:30"
check "records are in pbxrecords.csv" records
check "Ctrl-C stopped the host cleanly" has_text "host: stopped:"
[ "$failures" -eq 0 ] && echo "the recipe works as written" || echo "$failures checks failed"
[ "$failures" -eq 0 ]
