#!/bin/sh
# SPDX-License-Identifier: Apache-2.0
# The central broker's access list and session settings as shipped
# (packaging/chain/centre-mosquitto.acl and .conf), on a real mosquitto: a hotel
# writes its own records and reads its own commands, never another hotel's; pbxhub
# reads and writes everything; a hotel's login sending the hub's client id neither
# takes over the hub's session nor wipes what is queued for it. Real time, a few
# seconds: a smoke test.
#
#   broker_acl_test.sh ACL_FILE CONF_FILE
set -eu
acl=${1:?usage: $0 ACL_FILE CONF_FILE}
shipped=${2:?usage: $0 ACL_FILE CONF_FILE}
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
# The shipped settings but its files, TLS and persistence: its listener on loopback
# here, with the listener's own settings after it as shipped.
grep -v -E '^(certfile|keyfile|cafile|password_file|acl_file|persistence|autosave_interval)' \
  "$shipped" | sed "s/^listener .*/listener $port 127.0.0.1/" >"$work/mosquitto.conf"
cat >>"$work/mosquitto.conf" <<CONF
password_file $work/passwd
acl_file $work/acl
log_dest file $work/broker.log
log_type all
CONF
[ "$(id -u)" = 0 ] && echo "user root" >>"$work/mosquitto.conf"
mosquitto -c "$work/mosquitto.conf" >"$work/broker.out" 2>&1 &
broker=$!
for _ in $(seq 50); do
  mosquitto_pub -h 127.0.0.1 -p "$port" -u pbxhub -P secret-pbxhub -t probe -n 2>/dev/null && break
  sleep 0.1
done

# A session is its login's: a login's publishers and subscribers take turns, so the
# centre listens while the hotels publish, then a hotel while the centre publishes.
pub() { mosquitto_pub -h 127.0.0.1 -p "$port" -q 1 "$@" 2>/dev/null || true; }
# Whatever arrives under pbx/#, as the centre sees it.
mosquitto_sub -h 127.0.0.1 -p "$port" -u pbxhub -P secret-pbxhub -t 'pbx/#' -v -q 1 -W 2 \
  >"$work/centre.txt" 2>/dev/null &
centre=$!
sleep 0.5
pub -u hotel-a -P secret-hotel-a -t pbx/hotel-a/records/call_records -m own-record
pub -u hotel-a -P secret-hotel-a -t pbx/hotel-b/records/call_records -m forged-record
pub -u hotel-a -P secret-hotel-a -t pbx/hotel-b/status -m forged-status
pub -u hotel-a -P secret-hotel-a -t pbx/hotel-a/commands -m self-command
pub -u hotel-b -P wrong -t pbx/hotel-b/records/call_records -m bad-password
wait "$centre" 2>/dev/null || true
# What hotel-a may read of the commands (its own and hotel-b's).
mosquitto_sub -h 127.0.0.1 -p "$port" -u hotel-a -P secret-hotel-a -t 'pbx/+/commands' -v -q 1 -W 2 \
  >"$work/hotel-a.txt" 2>/dev/null &
reader=$!
sleep 0.5
pub -u pbxhub -P secret-pbxhub -t pbx/hotel-a/commands -m command-a
pub -u pbxhub -P secret-pbxhub -t pbx/hotel-b/commands -m command-b
wait "$reader" 2>/dev/null || true

grep -qx 'pbx/hotel-a/records/call_records own-record' "$work/centre.txt" || fail "a hotel's own record did not arrive"
grep -qx 'pbx/hotel-a/commands command-a' "$work/hotel-a.txt" || fail "a hotel did not get its command"
for forged in forged-record forged-status self-command bad-password; do
  grep -q " $forged\$" "$work/centre.txt" && fail "the broker let through: $forged"
done
grep -q 'command-b' "$work/hotel-a.txt" && fail "a hotel read another hotel's command"

# The hub's durable session, away: three records queue for it. hotel-a then connects
# with the hub's client id and a clean session, once while the hub is away and once
# while it is connected.
hub() { mosquitto_sub -h 127.0.0.1 -p "$port" -u pbxhub -P secret-pbxhub -i pbxhub -c -q 1 \
  -t 'pbx/+/records/+' "$@" 2>/dev/null; }
hub -E
for n in 1 2 3; do pub -u hotel-a -P secret-hotel-a -t pbx/hotel-a/records/call_records -m "queued-$n"; done
mosquitto_sub -h 127.0.0.1 -p "$port" -u hotel-a -P secret-hotel-a -i pbxhub -t pbx/hotel-a/commands -E \
  2>/dev/null || true
hub -v -C 3 -W 4 >"$work/hub-queue.txt" || true
for n in 1 2 3; do
  grep -qx "pbx/hotel-a/records/call_records queued-$n" "$work/hub-queue.txt" ||
    fail "a hotel's login with the hub's client id wiped the hub's queue (queued-$n lost)"
done
hub -v -W 3 >"$work/hub-live.txt" &
live=$!
sleep 0.5
mosquitto_sub -h 127.0.0.1 -p "$port" -u hotel-a -P secret-hotel-a -i pbxhub -t pbx/hotel-a/commands -E \
  2>/dev/null || true
pub -u hotel-a -P secret-hotel-a -t pbx/hotel-a/records/call_records -m after-takeover
wait "$live" 2>/dev/null || true
grep -q "Client pbxhub already connected" "$work/broker.log" &&
  fail "a hotel's login took over the hub's session"
grep -qx 'pbx/hotel-a/records/call_records after-takeover' "$work/hub-live.txt" ||
  fail "the hub's connection did not outlast a hotel's login with its client id"
echo "the access list keeps each hotel to its own topics, and the hub's session to the hub"
