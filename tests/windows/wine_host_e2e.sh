#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# End to end in real time: the example Windows host (pbxwinhost.exe) and the
# driver DLL under Wine, on a Win32 serial port that Wine maps to a
# pseudo-terminal, against the Linux exchange simulator on the other end.
#
#   wine_host_e2e.sh --pbxsim=PATH --host=PATH --prefix=DIR --arch=win32|win64
#                    --com=N --dir=DIR [--scenario=NAME] [--faults=PROFILE]
#                    [--dirty=PATH] [--seconds=S]
#
# pbxsim serves the pseudo-terminal and writes down what it acknowledged
# (--ledger); the prefix (the test's own, made on first use) gets dosdevices/comN
# pointing at the pseudo-terminal. The scenarios:
#
#   line (the default): stored records and live traffic with the named faults;
#     the host runs for S seconds (30) with two commands queued, one before it
#     starts and one while it runs. Then: the link was started, logged in and the
#     clock set; both commands reached the exchange and were completed in the
#     host; every record the exchange counts as acknowledged is in the host's CSV
#     exactly once, and no record is in it twice (with --faults=lost-acks the
#     exchange sends copies, which the host must recognise); the driver's trace
#     file lies beside the .exe and PACKET.TRC in the host's current directory;
#     the host stopped cleanly, with the link-end packet. With --dirty, that
#     program first leaves the port as an untidy last user would (flow control,
#     7E2): the host's settings must replace all of it.
#   port-out: an idle link; a wake-up call goes unanswered (pbxsim
#     --unanswered-commands 1) and, while the driver waits for its answer, the
#     port goes away (the link in dosdevices is removed) and comes back two
#     seconds later. The command must be sent again and completed once the link
#     is back, the host must say once that the port is out and once that it is
#     back, and the driver's port check must not repeat on every pass.
#   refused-login: pbxsim takes another password than the host's. The host must
#     say so in one line, also after the driver's second login is refused too, and
#     the exchange must count no login.
#
# Exit 77 (skipped) with the reason when Wine cannot run this build here.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
repo=$(cd "$here/../.." && pwd)

pbxsim="" host="" prefix="" arch="" com="" faults=none dir="" dirty="" seconds=30 scenario=line
for arg in "$@"; do
  case "$arg" in
    --pbxsim=*) pbxsim=${arg#*=} ;;
    --host=*) host=${arg#*=} ;;
    --prefix=*) prefix=${arg#*=} ;;
    --arch=*) arch=${arg#*=} ;;
    --com=*) com=${arg#*=} ;;
    --faults=*) faults=${arg#*=} ;;
    --dir=*) dir=${arg#*=} ;;
    --dirty=*) dirty=${arg#*=} ;;
    --seconds=*) seconds=${arg#*=} ;;
    --scenario=*) scenario=${arg#*=} ;;
    *) echo "unknown argument $arg" >&2; exit 2 ;;
  esac
done
case "$scenario" in line | port-out | refused-login) ;; *) echo "unknown scenario $scenario" >&2; exit 2 ;; esac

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

sim_pid="" host_pid=""
cleanup() {
  for pid in "$host_pid" "$sim_pid"; do
    if [ -n "$pid" ] && kill -0 "$pid" 2>/dev/null; then kill -CONT "$pid" 2>/dev/null || true; kill "$pid" 2>/dev/null || true; fi
  done
  rm -f "$prefix/dosdevices/com$com"
  wineserver -k 2>/dev/null || true
}
trap cleanup EXIT

export PBX_HOST_PASSWORD=HOTEL
pts=""
start_pbxsim() {  # start_pbxsim PBXSIM_OPTIONS...: in the background, its pseudo-terminal in $pts
  "$pbxsim" --seed 3 --stats-every 0 --ledger ledger.csv "$@" >pbxsim.out 2>&1 &
  sim_pid=$!
  for _ in $(seq 50); do
    # The file may not be there yet: pbxsim's shell has not opened it.
    pts=$(sed -n 's|.*listens on \(/dev/pts/[0-9]*\).*|\1|p' pbxsim.out 2>/dev/null || true)
    [ -n "$pts" ] && break
    sleep 0.1
  done
  [ -n "$pts" ] || { cat pbxsim.out; echo "FAILED: pbxsim did not start"; exit 1; }
  ln -sfn "$pts" "$prefix/dosdevices/com$com"
}

stop_pbxsim() {  # the ledger's summary is written as pbxsim ends
  kill "$sim_pid"
  wait "$sim_pid" || true
  sim_pid=""
}

run_host() {  # run_host PBXWINHOST_OPTIONS...: in the foreground, into host.out
  local started
  started=$(date +%s)
  "$repo/tools/windows/wine-run.sh" --prefix="$prefix" --arch="$arch" "$host" --port "$com" \
    --queue queue.txt --csv records.csv "$@" >host.out 2>&1 || echo "pbxwinhost exited with $?" >>host.out
  echo "the host ran $(($(date +%s) - started)) s under Wine"
}

# Waits up to S seconds for a text in host.out; false when it did not come.
wait_for() {  # wait_for SECONDS TEXT
  local tenths=$(($1 * 10))
  for _ in $(seq "$tenths"); do
    grep -qF -- "$2" host.out 2>/dev/null && return 0
    sleep 0.1
  done
  echo "waited $1 s for \"$2\" in vain"
  return 1
}

show() {
  echo "--- pbxwinhost (first and last lines)"
  head -n 12 host.out
  echo "..."
  tail -n 8 host.out
  echo "--- pbxsim"
  tail -n 2 pbxsim.out
  echo "--- ledger summary"
  grep -v '^acked,' ledger.csv | tr '\n' ' '
  echo
}

value() { sed -n "s/^$1,//p" ledger.csv | head -n 1; }
positive() { [ "${1:-0}" -gt 0 ]; }
has() { grep -qx -- "$1" "$2"; }
has_text() { grep -qF -- "$1" "$2"; }
count_text() { grep -cF -- "$1" "$2" || true; }
is() { [ "$1" = "$2" ]; }
# The pseudo-terminal's settings as Linux sees them, one flag a line.
tty_flags() { stty -F "$pts" -a 2>/dev/null | tr ' ;' '\n\n' | sed '/^$/d'; }
tty_has() { tty_flags | grep -qx -- "$1"; }
tty_speed() { stty -F "$pts" speed 2>/dev/null; }
tty_char() { stty -F "$pts" -a 2>/dev/null | tr ';' '\n' | sed -n "s/^ *$1 = //p"; }
# The special characters, in stty's words: XON, XOFF, end of file.
tty_chars() { echo "$(tty_char start) $(tty_char stop) $(tty_char eof)"; }

scenario_line() {
  # The exchange: 400 stored records, more than the driver drains in the run's
  # time (about nine a second), so the stop comes in the middle of the drain, then
  # live traffic at twenty times a hotel's rate, with the named faults. Whatever
  # the exchange counts as acknowledged when the run stops must be in the CSV.
  start_pbxsim --traffic hotel --backlog-records 400 --rate 20 --faults "$faults" \
    --seconds $((seconds + 60))
  if [ -n "$dirty" ]; then
    "$repo/tools/windows/wine-run.sh" --prefix="$prefix" --arch="$arch" "$dirty" "$com" || true
    # A pseudo-terminal keeps 8 data bits and no parity whatever it is told; the
    # rest of the untidy settings show.
    check "the last user left the port with XON/XOFF, CTS/RTS, two stop bits, 1200 baud" \
      eval 'tty_has ixon && tty_has ixoff && tty_has crtscts && tty_has cstopb && is "$(tty_speed)" 1200'
    check "and with XON ^A, XOFF ^B and an end-of-file character" is "$(tty_chars)" "^A ^B ^Z"
  fi
  printf '64 101 06:30\n' >queue.txt
  (sleep $((seconds / 3)) && printf '63 102 3\n' >>queue.txt) &
  run_host --read-timeout 250 --seconds "$seconds"
  if [ -n "$dirty" ]; then
    # The host's DCB, set whole, replaced every one of them.
    check "the host set the port whole: no flow control, 8N1 at 9600 baud" \
      eval 'tty_has -ixon && tty_has -ixoff && tty_has -crtscts && tty_has cs8 && tty_has -parenb && tty_has -cstopb && is "$(tty_speed)" 9600'
    check "and XON ^Q, XOFF ^S, no end-of-file character" is "$(tty_chars)" "^Q ^S <undef>"
  fi
  stop_pbxsim
  local day_after
  day_after=$(date +%Y%m%d)
  show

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
  local acked missing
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

  local trace=""
  for day in "$day_before" "$day_after"; do
    [ -f "$exe_dir/$day-COM$com.trace" ] && trace="$exe_dir/$day-COM$com.trace"
  done
  check "trace file <YYYYMMDD>-COM$com.trace beside the .exe" test -n "$trace"
  [ -z "$trace" ] || check "the trace holds the link start" grep -q "01 01 D6 D6" "$trace"
  check "PACKET.TRC in the host's current directory" test -s PACKET.TRC
}

scenario_port_out() {
  local command="64 103 07:15"
  start_pbxsim --traffic hotel --backlog-records 0 --rate 0 --unanswered-commands 1 \
    --seconds $((seconds + 60))
  : >queue.txt
  # Four silent passes (about a second) and the command has had no answer; the
  # driver then checks the port, which is gone by then.
  run_host --read-timeout 250 --max-retries 4 --response-timeout 5 --restart-pause 500 \
    --seconds "$seconds" &
  host_pid=$!
  # The link is up once the first idle poll is answered.
  wait_for 25 "Nema novih zapisa" || true
  printf '%s\n' "$command" >>queue.txt
  wait_for 5 "Poslano je: Buđenje za 103" || true
  rm -f "$prefix/dosdevices/com$com"
  wait_for 10 "cannot be opened" || true
  sleep 2
  ln -sfn "$pts" "$prefix/dosdevices/com$com"
  wait_for 25 "host: done: $command" || true
  wait "$host_pid" || true
  host_pid=""
  stop_pbxsim
  show

  check "the command got no answer and was kept" \
    is "$(count_text "host: no answer (0001): $command is sent again once the link is back" host.out)" 1
  check "the host said once that the port is out" is "$(count_text "cannot be opened" host.out)" 1
  check "the host said once that it is back" is "$(count_text "is open again" host.out)" 1
  check "the driver checked the port once, not on every pass" \
    is "$(count_text "Nije uspjela inicijalizacija komunikacijskog porta" host.out)" 1
  check "the command was sent again and completed" has_text "host: done: $command" host.out
  check "nothing failed in the host" is "$(count_text "host: failed (" host.out)" 0
  check "the exchange has the wake-up call 103 07:15" has "wakeup,103,07:15" ledger.csv
  check "the link was started again" test "$(value link-starts)" -ge 2
  check "the queue's position is past the command" \
    is "$(tr -d '\r\n' <queue.txt.pos)" "$(wc -c <queue.txt | tr -d ' ')"
  check "the host stopped when asked" has_text "host: stopped:" host.out
}

scenario_refused_login() {
  start_pbxsim --traffic hotel --backlog-records 0 --rate 0 --password OTHER \
    --seconds $((seconds + 60))
  : >queue.txt
  run_host --read-timeout 250 --seconds "$seconds"
  stop_pbxsim
  show
  check "the host said once that the login was refused" \
    is "$(count_text "host: the exchange refused the host login: check PBX_HOST_PASSWORD" host.out)" 1
  check "the exchange counted no login" is "$(value logins)" 0
  # The driver starts the link again and logs in anew, and is refused again: no
  # second line.
  check "the driver logged in again" test "$(count_text "Poslano je: STARTHOST" host.out)" -ge 2
  check "the host stopped when asked" has_text "host: stopped:" host.out
}

"scenario_${scenario//-/_}"

if [ "$failures" -ne 0 ]; then
  echo "--- pbxwinhost, whole output"
  cat host.out
  echo "$failures checks failed"
  exit 1
fi
echo "all checks passed"
