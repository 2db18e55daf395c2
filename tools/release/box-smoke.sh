#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# An interface box's programs against each other, in real time: pbxsim on a
# pseudo-terminal, pbxhost run on it with the driver beside it, until the
# exchange's stored call records are in pbxhost's database; then a stop, which
# must end the link cleanly. For a cross build, through its emulator.
#
#   tools/release/box-smoke.sh BUILD_DIR [EMULATOR]     e.g. build-arm64 qemu-aarch64
set -euo pipefail
build=$(cd "$1" && pwd)
emulator=${2:-}
dir=$(mktemp -d)
sim="" host=""
cleanup() {
  [ -n "$host" ] && kill "$host" 2>/dev/null || true
  [ -n "$sim" ] && kill "$sim" 2>/dev/null || true
  wait 2>/dev/null || true
  rm -rf "$dir"
}
trap cleanup EXIT
fail() {
  echo "FAIL: $*"
  for log in "$dir"/*.log; do echo "--- $(basename "$log")"; tail -n 20 "$log"; done
  exit 1
}
export PBX_HOST_PASSWORD=BOX
cd "$dir"

$emulator "$build/tools/sim/app/pbxsim" --seconds 120 --backlog 0.5 --stats-every 0 >sim.log 2>&1 &
sim=$!
device=""
for _ in $(seq 100); do
  device=$(sed -n 's/.*listens on \([^ ]*\).*/\1/p' sim.log)
  [ -n "$device" ] && break
  sleep 0.2
done
[ -n "$device" ] || fail "pbxsim printed no device"

$emulator "$build/tools/host/pbxhost" --db "$dir/box.db" run --device "$device" \
  --lock-dir "$dir" --trace-dir "$dir" >host.log 2>&1 &
host=$!
calls=0
for _ in $(seq 120); do
  calls=$($emulator "$build/tools/host/pbxhost" --db "$dir/box.db" calls --format csv 2>/dev/null |
          tail -n +2 | wc -l) || calls=0
  [ "$calls" -ge 3 ] && break
  kill -0 "$host" 2>/dev/null || fail "pbxhost ended by itself"
  sleep 0.5
done
[ "$calls" -ge 3 ] || fail "only $calls call records stored in 60 s"

kill -TERM "$host"
status=0
wait "$host" || status=$?
host=""
[ "$status" -eq 0 ] || fail "pbxhost exited $status on SIGTERM"
ls "$dir"/*-COM1.trace >/dev/null 2>&1 || fail "the driver wrote no trace"
echo "box smoke${emulator:+ ($emulator)}: pbxhost stored $calls call records from pbxsim and stopped cleanly"
