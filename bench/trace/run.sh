#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# pbxtrace on large traces: writes bench/trace.md (./pbx.sh bench-trace builds build-bench/
# and calls this). Each subcommand runs over a generated trace as a process of its own; the
# figures are its wall time, CPU time and the most memory it held resident (ru_maxrss).
#
#   bench/trace/run.sh BUILD_DIR
#
# PBX_BENCH_TRACE_BYTES [2147483648] the summary's trace, PBX_BENCH_TRACE_ALL_BYTES
# [209715200] every subcommand's. PBX_BENCH_TRACE_BEFORE=PATH also runs another pbxtrace
# (an earlier build) over the same inputs, for the rows "before". About 3 minutes.
set -euo pipefail

here=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:?usage: $0 BUILD_DIR}" && pwd)
bench=$build/bench/pbx_bench_trace
pbxtrace=$build/tools/trace/pbxtrace
for program in "$bench" "$pbxtrace"; do
  [ -x "$program" ] || { echo "missing $program: build with -DPBX_BUILD_BENCH=ON" >&2; exit 1; }
done
bytes=${PBX_BENCH_TRACE_BYTES:-2147483648}
all=${PBX_BENCH_TRACE_ALL_BYTES:-209715200}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

echo "bench: pbxtrace over $all and $bytes bytes of trace" >&2
"$bench" --pbxtrace "$pbxtrace" --bytes "$bytes" --all-bytes "$all" --dir "$work" \
  --label now >"$work/now.md"
if [ -n "${PBX_BENCH_TRACE_BEFORE:-}" ]; then
  echo "bench: the same with $PBX_BENCH_TRACE_BEFORE" >&2
  "$bench" --pbxtrace "$PBX_BENCH_TRACE_BEFORE" --bytes 0 --all-bytes "$all" --dir "$work" \
    --label before >"$work/before.md"
fi

commit=$(git -C "$here/.." rev-parse --short HEAD 2>/dev/null || echo unknown)
cpu=$(lscpu 2>/dev/null | sed -n 's/^Model name:[[:space:]]*//p' | head -n1)
build_type=$(sed -n 's/^CMAKE_BUILD_TYPE:[A-Z]*=//p' "$build/CMakeCache.txt" 2>/dev/null)
sizes() { sed -n '1,/^$/p' "$1" | grep '^|'; }
splitter() { sed -n '/CR LF pieces/,$p' "$1"; }
{
  cat <<EOF
# pbxtrace on large traces

Written by bench/trace/run.sh on $(date -u '+%Y-%m-%d %H:%M UTC'), commit $commit, $build_type
build, on $cpu ($(nproc) cores, other work on the machine).

Each row is one \`pbxtrace\` process over a trace made up by \`pbx_bench_trace\`
(tests/tracetool/synthetic_trace.cpp): day after day of polls, call records and their answers,
the clock every half hour, and what a noisy line does (stray bytes, a CR LF among them, frames
cut short or with a wrong checksum and the link started again, now and then a line the driver
could not finish), about 130 bytes a line. *wall s* is the process's time from start to end,
*CPU s* its user and system time, *peak RSS* the most memory it held resident, as the kernel
counts it for the child (\`wait4\`'s \`ru_maxrss\`). decode's output goes to /dev/null,
anonymise's and pcap's to a file beside the trace. The trace is written just before, so it is
in the page cache: this is pbxtrace's own cost, not the disk's.

EOF
  sizes "$work/now.md"
  if [ -f "$work/before.md" ]; then sizes "$work/before.md" | grep '^| before'; fi
  cat <<EOF

The line splitter's worst case: one unreadable line that begins as a trace line, then N pieces
of bytes each ended by CR LF, every one of which could be the rest of its raw column. A
candidate join is tried only against its last piece, and no further than the longest line the
driver writes, so the time grows with N, not with N squared.

EOF
  splitter "$work/now.md"
  if [ -f "$work/before.md" ]; then splitter "$work/before.md" | grep '^| before'; fi
  if [ -f "$work/before.md" ]; then
    cat <<EOF

*before*: the pbxtrace given in PBX_BENCH_TRACE_BEFORE (the build before this change, which read
a whole file into memory and split its lines in quadratic time), over the same kind of input.
EOF
  fi
} >"$here/trace.md"
echo "bench: wrote $here/trace.md" >&2
