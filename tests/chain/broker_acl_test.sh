#!/bin/sh
# SPDX-License-Identifier: Apache-2.0
# The central broker's access list as shipped (packaging/chain/centre-mosquitto.acl),
# on a real mosquitto: a hotel writes its own records and reads its own commands,
# never another hotel's; pbxhub reads and writes everything. Real time, a few
# seconds: a smoke test.
#
#   broker_acl_test.sh ACL_FILE
set -eu
acl=${1:?usage: $0 ACL_FILE}
for program in mosquitto mosquitto_pub mosquitto_sub mosquitto_passwd python3; do
  command -v "$program" >/dev/null || { echo "skipped: $program is not installed"; exit 77; }
done
work=$(mktemp -d)
chmod 755 "$work"
broker=""
cleanup() {
  [ -n "$broker" ] && kill "$broker" 2>/dev/null && wait "$broker" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT
fail() { echo "FAIL: $*"; exit 1; }

port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
: >"$work/passwd"
for user in pbxhub hotel-a hotel-b; do mosquitto_passwd -b "$work/passwd" "$user" "secret-$user"; done
cp "$acl" "$work/acl"
chmod 644 "$work/passwd" "$work/acl"
cat >"$work/mosquitto.conf" <<CONF
per_listener_settings false
listener $port 127.0.0.1
allow_anonymous false
password_file $work/passwd
acl_file $work/acl
CONF
mosquitto -c "$work/mosquitto.conf" >"$work/broker.log" 2>&1 &
broker=$!
for _ in $(seq 50); do
  mosquitto_pub -h 127.0.0.1 -p "$port" -u pbxhub -P secret-pbxhub -t probe -n 2>/dev/null && break
  sleep 0.1
done

# Whatever arrives under pbx/#, as the centre sees it.
mosquitto_sub -h 127.0.0.1 -p "$port" -u pbxhub -P secret-pbxhub -t 'pbx/#' -v -q 1 -W 4 \
  >"$work/centre.txt" 2>/dev/null &
centre=$!
# What hotel-a may read of the commands (its own and hotel-b's).
mosquitto_sub -h 127.0.0.1 -p "$port" -u hotel-a -P secret-hotel-a -t 'pbx/+/commands' -v -q 1 -W 4 \
  >"$work/hotel-a.txt" 2>/dev/null &
reader=$!
sleep 1
pub() { mosquitto_pub -h 127.0.0.1 -p "$port" -q 1 "$@" 2>/dev/null || true; }
pub -u hotel-a -P secret-hotel-a -t pbx/hotel-a/records/call_records -m own-record
pub -u hotel-a -P secret-hotel-a -t pbx/hotel-b/records/call_records -m forged-record
pub -u hotel-a -P secret-hotel-a -t pbx/hotel-b/status -m forged-status
pub -u hotel-a -P secret-hotel-a -t pbx/hotel-a/commands -m self-command
pub -u pbxhub -P secret-pbxhub -t pbx/hotel-a/commands -m command-a
pub -u pbxhub -P secret-pbxhub -t pbx/hotel-b/commands -m command-b
pub -u hotel-b -P wrong -t pbx/hotel-b/records/call_records -m bad-password
wait "$centre" "$reader" 2>/dev/null || true

grep -qx 'pbx/hotel-a/records/call_records own-record' "$work/centre.txt" || fail "a hotel's own record did not arrive"
grep -qx 'pbx/hotel-a/commands command-a' "$work/hotel-a.txt" || fail "a hotel did not get its command"
for forged in forged-record forged-status self-command bad-password; do
  grep -q " $forged\$" "$work/centre.txt" && fail "the broker let through: $forged"
done
grep -q 'command-b' "$work/hotel-a.txt" && fail "a hotel read another hotel's command"
echo "the access list keeps each hotel to its own topics"
