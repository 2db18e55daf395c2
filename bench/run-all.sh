#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Runs every benchmark against a build with -DPBX_BUILD_BENCH=ON and writes
# bench/RESULTS.md. ./pbx.sh bench builds build-bench/ and calls this.
#
#   bench/run-all.sh BUILD_DIR
#
# Lengths, in seconds (defaults in brackets): PBX_BENCH_WINDOW [40] the measured
# window of each line-rate run, PBX_BENCH_IDLE [60] the idle measurement,
# PBX_BENCH_DAYS [30] the virtual month. The whole run takes about six minutes.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
build=$(cd "${1:?usage: $0 BUILD_DIR}" && pwd)
window=${PBX_BENCH_WINDOW:-40}
idle=${PBX_BENCH_IDLE:-60}
days=${PBX_BENCH_DAYS:-30}
rates=(9600 115200)

# The earlier run, kept beside the new figures: bench/RESULTS.md as written on
# 2026-12-22 (commit 9eaee34), when the idle poll still went out once a second
# while the records streamed in, crossed a record and brought it again. Per rate:
# records/s, ratio to that run's bound, polls / copies in its window.
before_run="2026-12-22 19:20 UTC, commit 9eaee34"
before_bound=7.291
declare -A before_lean=([9600]="7.252|0.9947|41 / 37 in 41.1 s" [115200]="7.255|0.9951|41 / 37 in 41.1 s")
declare -A before_host=([9600]="7.075|0.9704|40 / 40 in 40.0 s" [115200]="7.100|0.9738|40 / 40 in 40.0 s")

micro=$build/bench/pbx_bench_micro
line=$build/bench/pbx_bench_line
host_line=$build/bench/pbx_bench_host_line
month=$build/bench/pbx_bench_month
pbxhost=$build/tools/host/pbxhost
library=$build/tools/host/libpbxdriver.so
[ -f "$library" ] || library=$build/src/module/libpbxdriver.so
for program in "$micro" "$line" "$host_line" "$month"; do
  [ -x "$program" ] || { echo "missing $program: build with -DPBX_BUILD_BENCH=ON" >&2; exit 1; }
done
have_host=0
[ -x "$pbxhost" ] && [ -f "$library" ] && have_host=1

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
log() { echo "bench: $*" >&2; }

# --- the runs ---------------------------------------------------------------
log "micro-benchmarks"
"$micro" --benchmark_out="$work/micro.md" >"$work/micro.txt" 2>&1 || { cat "$work/micro.txt" >&2; exit 1; }

for baud in "${rates[@]}"; do
  "$line" --bound --baud "$baud" >>"$work/bound.md"
  log "line rate, lean host, $baud baud (${window}s window)"
  "$line" --baud "$baud" --seconds "$window" >>"$work/lean.md" 2>>"$work/line.log"
  if [ "$have_host" -eq 1 ]; then
    log "line rate, pbxhost, $baud baud (${window}s window)"
    "$host_line" --pbxhost "$pbxhost" --library "$library" --baud "$baud" --seconds "$window" \
      >>"$work/host.md" 2>>"$work/line.log"
  fi
done

# The two idle links run side by side: each measures only its own process or thread.
log "idle link for ${idle}s (lean host and pbxhost side by side)"
"$line" --idle "$idle" >"$work/lean-idle.md" 2>>"$work/line.log" &
lean_idle=$!
if [ "$have_host" -eq 1 ]; then
  "$host_line" --pbxhost "$pbxhost" --library "$library" --idle "$idle" \
    >"$work/host-idle.md" 2>>"$work/line.log"
fi
wait "$lean_idle"

log "a month in virtual time ($days days), as it comes and as one backlog"
"$month" --days "$days" --markdown >"$work/month-live.md"
"$month" --days "$days" --backlog --markdown >"$work/month-backlog.md"
# One table, the two runs side by side (their rows come in the same order).
awk -F'|' 'NR == FNR { row[FNR] = $0; next }
  { line = row[FNR]; sub(/\|[[:space:]]*$/, "", line); print line "|" $3 "|" }' \
  "$work/month-live.md" "$work/month-backlog.md" >"$work/month.md"

# --- the figures ------------------------------------------------------------
# Column n of the rows of a table file, stripped of blanks and bold marks.
column() { awk -F'|' -v n="$2" '{ v = $(n + 1); gsub(/[ *%]/, "", v); print v }' "$1"; }
# "records/s | **ratio** | polls / copies in window" of row n of a drain table.
drain_cells() {  # drain_cells FILE ROW
  sed -n "${2}p" "$1" | awk -F'|' '{
    for (i = 2; i <= 8; i++) { gsub(/[*]/, "", $i); gsub(/^ +| +$/, "", $i) }
    printf "%s | **%s** | %s in %s\n", $5, $7, $8, $3 }'
}
# The earlier run beside this one, a pair of rows per rate.
before_table() {
  local i=0 baud lean host now
  for baud in "${rates[@]}"; do
    i=$((i + 1))
    IFS='|' read -r -a lean <<<"${before_lean[$baud]}"
    IFS='|' read -r -a host <<<"${before_host[$baud]}"
    echo "| $baud | before the mend (the earlier run) | $before_bound | ${lean[0]} | **${lean[1]}** | ${lean[2]} | ${host[0]} | **${host[1]}** | ${host[2]} |"
    now="- | - | -"
    [ "$have_host" -eq 1 ] && now=$(drain_cells "$work/host.md" "$i")
    echo "| $baud | now (this run) | $(column "$work/bound.md" 6 | sed -n "${i}p") | $(drain_cells "$work/lean.md" "$i") | $now |"
  done
}
# "met" when no drain window of the files saw a poll or a copy.
no_crossing() {
  cat "$@" | awk -F'|' '{ v = $8; gsub(/[ *]/, "", v); n++; if (v != "0/0") bad++ }
    END { print (n > 0 && bad == 0) ? "met" : "not met" }'
}
# "met" when every value satisfies the comparison with the limit.
verdict() {  # verdict FILE COLUMN OP LIMIT
  column "$1" "$2" | awk -v op="$3" -v limit="$4" '
    { n++; if ((op == ">=" && $1 + 0 < limit) || (op == "<" && $1 + 0 >= limit)) bad++ }
    END { print (n > 0 && bad == 0) ? "met" : "not met" }'
}

cpu_model=$(lscpu 2>/dev/null | sed -n 's/^Model name:[[:space:]]*//p' | head -n1)
[ -n "$cpu_model" ] || cpu_model=$(sed -n 's/^model name[[:space:]]*:[[:space:]]*//p' /proc/cpuinfo | head -n1)
os=$(. /etc/os-release 2>/dev/null && echo "$PRETTY_NAME" || uname -o)
commit=$(git -C "$here/.." rev-parse --short HEAD 2>/dev/null || echo unknown)
dirty=$(git -C "$here/.." status --porcelain 2>/dev/null | grep -q . && echo " (with uncommitted changes)" || true)
build_type=$(sed -n 's/^CMAKE_BUILD_TYPE:[A-Z]*=//p' "$build/CMakeCache.txt" 2>/dev/null)

{
cat <<EOF
# Benchmark results

Written by \`bench/run-all.sh\` (\`./pbx.sh bench\`) on $(date -u '+%Y-%m-%d %H:%M UTC'). Every
figure below was measured in that run, except the bound's terms, which are computed from the
frame sizes, the baud rate and the driver's waits as explained with them.

## Machine

| | |
|---|---|
| CPU | ${cpu_model:-unknown} |
| cores | $(nproc) |
| kernel | $(uname -sr) |
| system | $os |
| compiler | $(${CXX:-c++} --version 2>/dev/null | head -n1) |
| build | ${build_type:-?} (\`$(basename "$build")\`), commit $commit$dirty |

## 1. Micro-benchmarks

Google Benchmark, one piece of the driver's work per iteration. The platform is the benchmark's
own (\`bench/support/bench_platform.h\`): virtual time (the 100 ms pause after a packet written
costs nothing here), files either real (open, seek to the end, write, close per line, in a
temporary directory) or discarded, and the driver's heap blocks counted through its allocator.
The host is the lean host (\`bench/support/lean_host.h\`): every callback only counts.

EOF
cat "$work/micro.md"
cat <<'EOF'

- `BuildFrame/n`: a frame with n data bytes. `FrameDecoder_*`: a whole frame fed byte by byte to
  a new decoder (its body buffer is one heap block).
- `ReceivePacket_*`: `ReceivePacket` over a line that always has the next frame ready, the
  received-packet trace line going to a real file or nowhere; `_Pty`: the frame comes through a
  pseudo-terminal, read as the line-rate benchmark's host reads it.
- `WriteTrace_*`: one trace line; `SendPacket_Ack`: frame, write, trace line.
- `Handle*`: each record decoder on a valid record: decoding, the log line, the host call and the
  ACK with its trace line; the call record also appends its dump entry to `PACKET.TRC`.
- The benchmark library prints a warning that it was itself built as a debug library (Debian's
  package); that concerns its own bookkeeping, not the code measured.

## 2. Throughput at line rate

The exchange simulator (the `pbxsim` library, `bench/support/paced_exchange.h`) holds a backlog
of call records and sits on the master side of a pseudo-terminal pair, pacing its bytes at the
baud rate with 8N1 framing (10 bit times per byte) in both directions: a byte the driver writes
reaches the exchange one byte time after the line was free for it, a byte the exchange sends is
readable one byte time after the transmitter started it. The driver drains the backlog in real
time with the system's clock, sleep and files.

### The bound

Every record the driver reads takes one pass of its main loop: the 10 ms sleep at the top of the
pass, the frame read (it is already in the host's buffer), the ACK written and the 100 ms pause
after every packet written. The exchange sends the next record as soon as the ACK has reached
it, so the ACK frame (16 bytes) and the next record frame (66 bytes: 16 + 50 data bytes) cross
the line during the driver's pause and sleep: a pass costs the longer of the driver's 10 + 100 ms
and the line's ACK + record time.

Nothing else goes out while the records stream in. The idle poll, "L_TOT_REC" (0x21), is held
back in every pass whose pass before received a record (or sent the timer's clock setting), so
no poll crosses a record on the line and the exchange sends no record twice. The drain begins
with one poll, which the first record answers, and ends with the poll in the first pass after
the last record; between the two the driver writes nothing but ACKs. So while draining the bound
is one record per pass, 1000 / pass records per second, the same over a whole drain.

| baud | byte time (8N1) | record frame 66 B on the line | ACK frame 16 B | per record: max(10 + 100 ms, ACK + record) | **bound while draining, records/s** | the four per-record terms added up, as records/s |
|---:|---:|---:|---:|---:|---:|---:|
EOF
cat "$work/bound.md"
cat <<'EOF'

The last column adds the 10 ms sleep, the record frame, the ACK frame and the 100 ms pause as if
nothing overlapped: it is not a bound (at 9600 baud the line time hides under the pause), only
the naive sum for comparison.

### The driver with the lean host

The driver's code (`pbxdriver_core`, the library's code without its export) with the lean host
in the same process, reading the slave side of the pseudo-terminal (poll, then read what is
there). The window opens on the first record 3 s after the first record of the drain and closes
on the first record a window's length later, so it holds whole passes. The ratio is the records
per second over the bound while draining. Polls are the collect requests the driver wrote inside
the window, copies the records it read twice ("Primljen je dupli paket"): both are expected to be
0, and are counted so that a poll into the stream, should it come back, shows. The protocol-time
ratio is the time the protocol needs for what the window held (every ACK written a pass of
110 ms, every poll a pause of 100 ms) over the window's length. CPU is the driver's thread
(user + system, getrusage RUSAGE_THREAD; the kernel's split between user and system is sampled
and coarse, the sum is not). Pacing lateness is the most the simulator's transmitter started a
byte behind its schedule.

| baud | window | records | records/s | bound | **ratio** | polls / copies | protocol time / window | beyond the waits, per packet written | CPU µs per record (user + system) | pacing lateness µs |
|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|
EOF
cat "$work/lean.md"
echo
echo "Goal, at least 0.99 of the bound at both rates: **$(verdict "$work/lean.md" 6 '>=' 0.99)**."
if [ "$have_host" -eq 1 ]; then
cat <<'EOF'

### The reference host pbxhost

`pbxhost run` (a process of its own, `dlopen` of the shipped `libpbxdriver.so`, every record and
every log line stored in its SQLite database, its read time-out 250 ms) on the slave side; the
same paced simulator on the master side. Records are counted in the host's database at the two
ends of the window (opened 3 s after the first record was acknowledged), so the window's edges
fall anywhere in a pass. Polls and copies are what the exchange counted in the window: collect
requests received and records it sent again (both expected 0 while draining). CPU is the whole
pbxhost process (the scheduler's time of every thread; the user/system split from /proc in clock
ticks). "Beyond the waits" is the window's time not
explained by the protocol, per packet written: the time the host's callbacks take on the
driver's thread (pbxhost commits each stored record and each log line to its database there).

| baud | window | records stored | records/s | bound | **ratio** | polls / copies | protocol time / window | beyond the waits, per packet written | CPU µs per record (user + system) |
|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|
EOF
cat "$work/host.md"
echo
echo "Goal, at least 0.97 of the bound at both rates: **$(verdict "$work/host.md" 6 '>=' 0.97)**."
else
echo
echo "pbxhost was not built (\`$pbxhost\`), so the reference host's rows are missing."
fi
cat <<EOF

### Before the mend and now

The same drains side by side with the earlier run ($before_run), made before
the driver held its poll back while records stream in. Then a poll went out once a second,
crossed the record on its way, and the exchange sent that record again: each second one pause
went to the poll and one pass to reading the copy, so the bound was $before_bound records/s (and the
exchange counted each copy's ACK for the record after it). The earlier run's figures are
constants in \`bench/run-all.sh\`, copied from its RESULTS.md; each ratio is to its own run's bound.

| baud | run | bound while draining, records/s | lean host: records/s | **ratio** | polls / copies | pbxhost: records/s | **ratio** | polls / copies |
|---:|---|---:|---:|---:|---|---:|---:|---|
EOF
before_table
drains=("$work/lean.md")
[ "$have_host" -eq 1 ] && drains+=("$work/host.md")
echo
echo "No poll and no copy inside any drain window of this run: **$(no_crossing "${drains[@]}")**."
cat <<'EOF'

## 3. Cost per record and when idle

The CPU time per record while draining is the column "CPU µs per record" of the tables above: for
the lean host the driver's own thread, for pbxhost its whole process. It counts everything the
drain needs per record stored: the record's pass (and its share of any poll or copy, none while
the drain streams).

The idle link: link up, the backlog empty, every poll (once a second) answered with 0x00; between
polls the passes that read nothing, each waiting the host's read time-out.

| host | baud | read time-out | window | CPU (user + system) | **share of a core** | share of the whole process, with the simulator's thread | polls/s | silent passes/s |
|---|---:|---:|---:|---:|---:|---:|---:|---:|
EOF
sed 's/^|/| lean host (driver thread) |/' "$work/lean-idle.md"
if [ "$have_host" -eq 1 ]; then
  awk -F'|' '{ printf "| pbxhost (process) |%s|%s|%s|%s|%s| - |%s| - |\n", $2, $3, $4, $5, $6, $7 }' \
    "$work/host-idle.md"
fi
echo
echo "Goal, idle below 0.2 % of a core (the driver): **$(verdict "$work/lean-idle.md" 5 '<' 0.2)**."
cat <<EOF

The store of pbxhost in detail (fsyncs per record counted with \`strace -c -f\`, three drains in a
row at each rate, idle cost with a new and with a year-old database, pbxsim idle) is measured by
hand and kept in [host-store.md](host-store.md): one fdatasync per record (1.05, was 3.09),
drains 0.9900 / 0.9900 / 0.9900 at 115200 baud and 0.9927 three times at 9600, idle below 0.1 %
of a core with either database.

## 4. A month in virtual time

\`pbx_bench_month\`: the traffic generator's default hotel profile over $days days (calls, room
status, alarms, class reports, each a Poisson process) through the simulated exchange, in virtual
time: the driver's sleeps and the lean host's read time-outs (250 ms) move a clock, nothing
waits. In the first column the exchange comes to hold each record when the virtual clock passes
its moment, and the driver collects them with its polls through the whole month, so most of the
CPU time goes to a month of idle polls (once a second, each one packet written and one read,
with two trace lines). In the second the exchange holds the whole month's records before the run
starts and the driver drains them at once: the cost of the records themselves. Trace and dump
files are real files in a temporary directory (the trace of a finished day is deleted when the
next day begins). CPU and resident memory are the whole process: driver, simulator, lean host
and the generated records. The heap figures are the driver's own blocks, counted through its
allocator. A record equal to the one just before it is acknowledged and not posted: that is the
driver's duplicate filter, which cannot tell a repeat from a second identical record.

EOF
cat "$work/month.md"
# Many hotels: measured apart (about 20 minutes: ./pbx.sh bench-chain) and kept with its method
# in chain.md; its table is copied here as it stands.
if [ -f "$here/chain.md" ]; then
  chain_when=$(sed -n 's/^Written by .* on \(.*\),$/\1/p' "$here/chain.md")
  cat <<EOF

## 5. Many hotels

N hotels forwarding a busy day each (about 7,500 records a site) through one mosquitto to one pbxhub
and one PostgreSQL, all on this machine: pbxhost's own store and forwarder for each site, N of
them in one process (\`pbx_bench_chain_sites\`), the driver not in the loop. *stored*: the day
already in every store when forwarding starts (a site back from a long outage): records per
second into PostgreSQL. *paced*: the day committed as it goes, 360 times faster than real, with
the forwarders running: the delay from the site's commit to the central commit. Measured by
\`./pbx.sh bench-chain\` on $chain_when, not in this run; the method in [chain.md](chain.md).

EOF
  grep '^|' "$here/chain.md"
fi
# pbxtrace on large traces: measured apart (about 3 minutes: ./pbx.sh bench-trace) and kept
# with its method in trace.md; its tables are copied here as they stand.
if [ -f "$here/trace.md" ]; then
  trace_when=$(sed -n 's/^Written by bench\/trace\/run.sh on \(.*\), commit.*$/\1/p' "$here/trace.md")
  cat <<EOF

## 6. pbxtrace on large traces

Each subcommand of the trace reader as a process of its own over a generated trace: its time
and the most memory it held resident, which stays flat whatever the size of the trace; and the
line splitter on its worst input. Measured by \`./pbx.sh bench-trace\` on $trace_when, not in
this run; the method in [trace.md](trace.md).

EOF
  sed -n '/^| build | subcommand/,/^$/p' "$here/trace.md"
  sed -n '/^| build | CR LF/,/^$/p' "$here/trace.md"
fi
cat <<EOF

## How to reproduce

\`\`\`sh
./pbx.sh bench                  # configure build-bench/ (-DPBX_BUILD_BENCH=ON), build, run all, write this file
bench/run-all.sh build-bench    # run all again on an existing build
\`\`\`

Each part alone (from the repository's root, after \`./pbx.sh bench\` or a build of build-bench/):

| part | command |
|---|---|
| 1. micro-benchmarks | \`build-bench/bench/pbx_bench_micro\` (add \`--benchmark_filter=REGEX\` for some) |
| 2. the bound's terms | \`build-bench/bench/pbx_bench_line --bound --baud 9600\` |
| 2. line rate, lean host | \`build-bench/bench/pbx_bench_line --baud 9600 --seconds $window\` (and \`--baud 115200\`) |
| 2. line rate, pbxhost | \`build-bench/bench/pbx_bench_host_line --pbxhost build-bench/tools/host/pbxhost --library build-bench/tools/host/libpbxdriver.so --baud 9600 --seconds $window\` |
| 3. idle, lean host | \`build-bench/bench/pbx_bench_line --idle $idle\` |
| 3. idle, pbxhost | \`build-bench/bench/pbx_bench_host_line --pbxhost build-bench/tools/host/pbxhost --library build-bench/tools/host/libpbxdriver.so --idle $idle\` |
| 4. a month | \`build-bench/bench/pbx_bench_month --days $days\` (and \`--backlog\`) |
| 5. many hotels | \`./pbx.sh bench-chain\`, or \`python3 bench/chain/run.py build-bench 1 10 50\` (\`PBX_BENCH_CHAIN_OUT=bench/chain.md\` writes the file) |
| 6. pbxtrace | \`./pbx.sh bench-trace\`, or \`bench/trace/run.sh build-bench\` (writes bench/trace.md; \`PBX_BENCH_TRACE_BEFORE=PATH\` adds rows for another pbxtrace) |

The line-rate programs print one table row on standard output and their counts (records sent,
sent again and acknowledged at the exchange, the run's result) on standard error. Window lengths
for run-all.sh: PBX_BENCH_WINDOW, PBX_BENCH_IDLE, PBX_BENCH_DAYS (seconds, seconds, days).
EOF
} >"$here/RESULTS.md"

log "counts of the line-rate runs:"
cat "$work/line.log" >&2
log "wrote $here/RESULTS.md"
