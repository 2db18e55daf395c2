#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# End to end in real time: the example Windows host (pbxwinhost.exe) and the
# driver DLL under Wine, on a Win32 serial port that Wine maps to a
# pseudo-terminal, against the Linux exchange simulator on the other end.
#
#   wine_host_e2e.sh --pbxsim=PATH --host=PATH --prefix=DIR --arch=win32|win64
#                    --com=N --faults=PROFILE --dir=DIR [--seconds=S]
#
# pbxsim serves the pseudo-terminal with stored records and live traffic and
# writes down what it acknowledged (--ledger); the prefix (the test's own, made on
# first use) gets dosdevices/comN pointing at the pseudo-terminal. The host runs for S seconds (30) with two
# commands queued, one before it starts and one while it runs. Then: the link
# was started, logged in and the clock set; both commands reached the exchange
# and were completed in the host; every record the exchange counts as
# acknowledged is in the host's CSV exactly once, and no record is in it twice
# (with --faults=lost-acks the exchange sends copies, which the host must
# recognise); the driver's trace file lies beside the .exe and PACKET.TRC in the
# host's current directory; the host stopped cleanly, with the link-end packet.
# Exit 77 (skipped) with the reason when Wine cannot run this build here.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
repo=$(cd "$here/../.." && pwd)

pbxsim="" host="" prefix="" arch="" com="" faults="" dir="" seconds=30
for arg in "$@"; do
  case "$arg" in
    --pbxsim=*) pbxsim=${arg#*=} ;;
    --host=*) host=${arg#*=} ;;
    --prefix=*) prefix=${arg#*=} ;;
    --arch=*) arch=${arg#*=} ;;
    --com=*) com=${arg#*=} ;;
    --faults=*) faults=${arg#*=} ;;
    --dir=*) dir=${arg#*=} ;;
    --seconds=*) seconds=${arg#*=} ;;
    *) echo "unknown argument $arg" >&2; exit 2 ;;
  esac
done

skip() { echo "SKIPPED: $*"; exit 77; }
[ -x "$pbxsim" ] || skip "no Linux pbxsim (configure with -DPBX_LINUX_PBXSIM=...; tools/windows/test-under-wine.sh builds it)"
command -v wine >/dev/null || skip "Wine is not installed"
if [ "$arch" = win64 ] && [ ! -x /usr/lib/wine/wine64 ]; then
  skip "wine64 is not installed: the 64-bit host cannot run here"
fi

rm -rf "$dir"
mkdir -p "$dir"
cd "$dir"
exe_dir=$(dirname "$host")
day_before=$(date +%Y%m%d)
rm -f "$exe_dir"/*-COM"$com".trace

failures=0
check() {  # check DESCRIPTION COMMAND...
  local what=$1
  shift
  if "$@"; then echo "ok: $what"; else echo "FAILED: $what"; failures=$((failures + 1)); fi
}

# A prefix and a wineserver of this test's own. Wine opens the port's tty in the
# wineserver, which thereby becomes its controlling terminal; when pbxsim closes
# the pseudo-terminal the wineserver gets SIGHUP and dumps its object table to
# stderr, here into a file instead of the suite's log.
"$repo/tools/windows/wine-run.sh" --prefix="$prefix" --arch="$arch" --init
export WINEPREFIX="$prefix"
wineserver -p 2>"$dir/wineserver.err"

sim_pid=""
cleanup() {
  if [ -n "$sim_pid" ] && kill -0 "$sim_pid" 2>/dev/null; then kill "$sim_pid" 2>/dev/null || true; fi
  rm -f "$prefix/dosdevices/com$com"
  wineserver -k 2>/dev/null || true
}
trap cleanup EXIT

# The exchange: 400 stored records, more than the driver drains in the run's
# time (about nine a second), so the stop comes in the middle of the drain, then
# live traffic at twenty times a hotel's rate, with the named faults. Whatever
# the exchange counts as acknowledged when the run stops must be in the CSV.
export PBX_HOST_PASSWORD=HOTEL
"$pbxsim" --traffic hotel --backlog-records 400 --rate 20 --faults "$faults" --seed 3 \
  --seconds $((seconds + 60)) --stats-every 0 --ledger ledger.csv >pbxsim.out 2>&1 &
sim_pid=$!
pts=""
for _ in $(seq 50); do
  pts=$(sed -n 's|.*listens on \(/dev/pts/[0-9]*\).*|\1|p' pbxsim.out)
  [ -n "$pts" ] && break
  sleep 0.1
done
[ -n "$pts" ] || { cat pbxsim.out; echo "FAILED: pbxsim did not start"; exit 1; }

ln -sfn "$pts" "$prefix/dosdevices/com$com"

printf '64 101 06:30\n' >queue.txt
(sleep $((seconds / 3)) && printf '63 102 3\n' >>queue.txt) &
started=$(date +%s)
"$repo/tools/windows/wine-run.sh" --prefix="$prefix" --arch="$arch" "$host" \
  --port "$com" --read-timeout 250 --queue queue.txt --csv records.csv --seconds "$seconds" \
  >host.out 2>&1 || echo "pbxwinhost exited with $?" >>host.out
echo "the host ran $(($(date +%s) - started)) s under Wine"
kill "$sim_pid"
wait "$sim_pid" || true
sim_pid=""
day_after=$(date +%Y%m%d)

echo "--- pbxwinhost (first and last lines)"
head -n 12 host.out
echo "..."
tail -n 8 host.out
echo "--- pbxsim"
tail -n 2 pbxsim.out
echo "--- ledger summary"
grep -v '^acked,' ledger.csv | tr '\n' ' '
echo

value() { sed -n "s/^$1,//p" ledger.csv | head -n 1; }
positive() { [ "${1:-0}" -gt 0 ]; }
has() { grep -qx -- "$1" "$2"; }
has_text() { grep -qF -- "$1" "$2"; }

check "the link was started" positive "$(value link-starts)"
check "the host logged in" positive "$(value logins)"
check "the clock was set" test -n "$(value clock)"
check "the exchange has the wake-up call 101 06:30" has "wakeup,101,06:30" ledger.csv
check "the exchange has class 3 for 102" has "class,102,3" ledger.csv
check "the host completed 64 101 06:30" has_text "host: done: 64 101 06:30" host.out
check "the host completed 63 102 3" has_text "host: done: 63 102 3" host.out
check "the driver logged in Croatian, as UTF-8" has_text "Primljen je ACK" host.out
# Every link start begins with a link end, and the stop sends one more.
check "the link end reached the exchange at the stop" \
  test "$(value link-ends)" -gt "$(value link-starts)" -a "$(value link-up)" = 0
check "the host stopped when asked" has_text "host: stopped:" host.out

# Records: the CSV's columns after received_at are those of the ledger.
sed -n 's/^acked,//p' ledger.csv | sort >acked.txt
tail -n +2 records.csv | tr -d '\r' | cut -d, -f2- | grep -v '^1[45],' | sort >stored.txt || true
acked=$(wc -l <acked.txt)
echo "records: $acked acknowledged, $(wc -l <stored.txt) stored," \
  "$(value duplicate-sends) sent again by the exchange, $(value answers-lost) answers lost"
check "records were acknowledged" positive "$acked"
check "no record acknowledged twice" test -z "$(uniq -d acked.txt)"
check "no record stored twice" test -z "$(uniq -d stored.txt)"
missing=$(comm -23 acked.txt stored.txt)
check "every acknowledged record stored" test -z "$missing"
[ -z "$missing" ] || printf 'missing: %s\n' "$missing" | head -n 5
if [ "$faults" = lost-acks ]; then
  check "the exchange sent copies" positive "$(value duplicate-sends)"
  check "the host recognised copies" has_text "host: copy of a stored record" host.out
fi

trace=""
for day in "$day_before" "$day_after"; do
  [ -f "$exe_dir/$day-COM$com.trace" ] && trace="$exe_dir/$day-COM$com.trace"
done
check "trace file <YYYYMMDD>-COM$com.trace beside the .exe" test -n "$trace"
[ -z "$trace" ] || check "the trace holds the link start" grep -q "01 01 D6 D6" "$trace"
check "PACKET.TRC in the host's current directory" test -s PACKET.TRC

if [ "$failures" -ne 0 ]; then
  echo "--- pbxwinhost, whole output"
  cat host.out
  echo "$failures checks failed"
  exit 1
fi
echo "all checks passed"
