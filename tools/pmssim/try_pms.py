#!/usr/bin/python3
# SPDX-License-Identifier: Apache-2.0
"""A hotel on one machine, in real time: pbxpmssim (the PMS) <-> pbxhost <-> pbxsim
(the exchange, on a pseudo-terminal), through a day's events squeezed into about a
minute, and what each side saw.

    try_pms.py BUILD_DIR [--quiet] [--keep DIR]

The PMS checks in twelve rooms, asks for two wake-ups and clears one, moves a guest
and checks one out; pbxsim makes calls and room-status reports all along. Then the
PMS goes away for a while and comes back (a second pbxpmssim, which refuses
every posting), pbxhost is restarted under it, and a third pbxpmssim
resynchronises with a database swap of its own, in which one guest is gone.

Checked at the end: the exchange opened the rooms checked in and closed the ones
checked out; every call of a stay is posted once (a P# per posting, none given
twice, across the restart too), with its charge; refused postings are kept with
their answer and not sent again; calls outside a stay are held; the wake-up the
exchange rang is answered OK, the cleared one is answered once; the swap checked
the missing guest out. Exit 0 when all holds, 1 with the reasons.
"""
import datetime
import os
import shutil
import signal
import socket
import sqlite3
import subprocess
import sys
import tempfile
import time

build = os.path.abspath(sys.argv[1])
quiet = "--quiet" in sys.argv
keep = sys.argv[sys.argv.index("--keep") + 1] if "--keep" in sys.argv else None
pbxhost = os.path.join(build, "tools/host/pbxhost")
pbxsim = os.path.join(build, "tools/sim/app/pbxsim")
pbxpmssim = os.path.join(build, "tools/pmssim/pbxpmssim")
work = keep or tempfile.mkdtemp(prefix="pbx-pms-")
os.makedirs(work, exist_ok=True)
env = dict(os.environ, PBX_HOST_PASSWORD="HOTEL")
ROOMS = [f"1{room:02d}" for room in range(1, 9)] + [f"2{room:02d}" for room in range(1, 5)]
processes = []


def say(text):
    if not quiet:
        print(text, flush=True)


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def start(name, args):
    out = open(os.path.join(work, name + ".out"), "w")
    p = subprocess.Popen(args, stdout=out, stderr=subprocess.STDOUT, env=env, cwd=work)
    processes.append(p)
    return p


def stop(p, timeout=10):
    if p.poll() is None:
        p.send_signal(signal.SIGINT)
    try:
        p.wait(timeout)
    except subprocess.TimeoutExpired:
        p.kill()
        p.wait()


def read(name):
    with open(os.path.join(work, name + ".out"), encoding="utf-8", errors="replace") as f:
        return f.read()


def wait_for(name, text, seconds):
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        if text in read(name):
            return True
        time.sleep(0.1)
    return False


def pms(name, script_lines, duration, extra=()):
    path = os.path.join(work, name + ".txt")
    with open(path, "w") as f:
        f.write("\n".join(script_lines) + "\n")
    return start(name, [pbxpmssim, "--listen", f"127.0.0.1:{port}", "--script", path,
                        "--duration", str(duration), *extra])


def host(name):
    return start(name, [pbxhost, "--db", db, "run", "--device", device, "--tariffs", tariffs,
                        "--pms", f"tcp://127.0.0.1:{port}", "--pms-reconnect", "300",
                        "--pms-room-status", "002=maid:2", "--pms-room-status", "003=maid:3",
                        "--pms-room-status", "010=minibar:COLA:1:250", "--restart-pause", "300"])


def gi(room, reservation=None):
    return f"GI {room} {reservation or room} Horvat,Ana HR"


try:
    port = free_port()
    db = os.path.join(work, "pbxhost.db")
    tariffs = os.path.join(work, "tariffs.conf")
    with open(tariffs, "w") as f:
        f.write("version T1\ncurrency EUR\npulse 0.10\n")
    # The check-ins land on a minute's first second: the exchange dates calls to the
    # minute, so a call of that minute is the new guest's. The wake-up rings then.
    t0 = time.time()
    boundary = (int(t0) // 60 + 1) * 60
    if boundary - t0 < 12:
        boundary += 60
    lead = boundary - t0
    wake = datetime.datetime.fromtimestamp(boundary)
    cleared = wake + datetime.timedelta(minutes=2)
    say(f"the check-ins at {wake:%H:%M:%S} (in {lead:.0f} s); about a minute after that it ends")

    sim = start("pbxsim", [pbxsim, "--traffic", "quiet", "--rate", "3000", "--no-pace", "--seconds",
                           str(int(lead) + 80), "--stats-every", "0", "--ledger", "pbxsim.ledger"])
    if not wait_for("pbxsim", "--device ", 10):
        sys.exit("pbxsim gave no device")
    device = read("pbxsim").split("--device ", 1)[1].split()[0]

    # The PMS: 101 early (its wake-up), the rest at the minute, then the day's events.
    at = lambda s: f"{max(0.0, lead + s - 0.5):.1f}"  # the link is alive within a second
    first = pms("pms-1", [f"0 {gi('101')}", f"{at(-8)} WR 101 {wake:%H%M}"] +
                [f"{at(0.3)} {gi(r)}" for r in ROOMS if r != "101"] +
                [f"{at(2)} WR 102 {cleared:%H%M}", f"{at(4)} WC 102 {cleared:%H%M}",
                 f"{at(5)} GC 121 103", f"{at(6)} GO 104 104"], lead + 18)
    wait_for("pms-1", "listening on", 5)
    host1 = host("pbxhost-1")
    first.wait(lead + 30)
    say("the PMS went away")
    time.sleep(6)
    in_house = [r for r in ROOMS if r not in ("103", "104")] + ["121"]
    replay = [f"0 {gi(r, '103' if r == '121' else r)}" for r in in_house]
    say("the PMS is back, refusing every posting for a while")
    second = pms("pms-2", replay, 60, ["--refuse-share", "1", "--refuse-code", "NP"])
    time.sleep(14)
    say("pbxhost restarts")
    stop(host1)
    second.wait(10)
    third = pms("pms-3", [line for line in replay if not line.endswith(" 105 Horvat,Ana HR")] +
                ["3 DS"], 12)
    wait_for("pms-3", "listening on", 5)
    host2 = host("pbxhost-2")
    third.wait(40)
    time.sleep(1)
    stop(host2)
    stop(sim)
finally:
    for p in processes:
        if p.poll() is None:
            p.kill()
            p.wait()

# What each side saw.
pms_out = read("pms-1") + read("pms-2") + read("pms-3")
with open(os.path.join(work, "pbxsim.ledger")) as f:
    exchange = f.read().splitlines()
con = sqlite3.connect(db)
q = lambda sql, *a: con.execute(sql, a).fetchall()

if not quiet:
    for name in ("pms-1", "pms-2", "pms-3"):
        lines = read(name).splitlines()
        print(f"\n== {name}: {sum('< ' in l for l in lines)} records from it, "
              f"{sum('> ' in l for l in lines)} to it")
        shown = [l for l in lines if any(k in l for k in ("WA|", "DS|", "DE|", "GO|", "GC|",
                                                          "WR|", "WC|", "postings:"))]
        print("\n".join(shown[:30]))
    print("\n== pbxhost (PMS lines)")
    host_out = read("pbxhost-1") + read("pbxhost-2")
    print("\n".join(l for l in host_out.splitlines()
                    if "PMS:" in l and "has no rule" not in l and "not posted" not in l))
    print("\n== pbxsim (what the exchange was told)")
    print("\n".join(l for l in exchange if l.split(",")[0] in
                    ("class", "closed", "wakeup", "commands", "records-acked")))
    print("\n== pbxhost's postings by state")
    for state, n in q("SELECT state, count(*) FROM pms_postings GROUP BY state"):
        print(f"  {state}: {n}")

failures = []


def expect(ok, text):
    if not ok:
        failures.append(text)


classes = {l.split(",")[1]: l.split(",")[2] for l in exchange if l.startswith("class,")}
closed = {l.split(",")[1] for l in exchange if l.startswith("closed,")}
expect(all(classes.get(r) == "3" for r in in_house), "a room checked in was not opened")
expect({"103", "104", "105"} <= closed, f"closed phones {sorted(closed)}: 103, 104, 105 expected")
expect("121" not in closed, "the room moved into was closed")

numbers = q("SELECT number FROM pms_postings WHERE number <> 0")
expect(len(numbers) == len(set(numbers)), "a P# given to two postings")
sources = q("SELECT source, count(*) FROM pms_postings GROUP BY source HAVING count(*) > 1")
expect(not sources, f"a record posted twice: {sources}")
posted = q("SELECT count(*) FROM pms_postings WHERE state = 'posted'")[0][0]
refused = q("SELECT count(*), max(tries) FROM pms_postings WHERE state = 'refused'")[0]
expect(posted >= 1, "no posting posted")
expect(refused[0] >= 1 and refused[1] == 1, f"refused postings {refused}: kept, sent once")
expect(q("SELECT count(*) FROM pms_postings WHERE state = 'refused' AND answer <> 'NP' "
         "AND answer <> 'NG'")[0][0] == 0, "a refused posting without its answer")
unrated = q("SELECT count(*) FROM pms_postings p JOIN call_records c ON p.source = "
            "'call_records:' || c.id JOIN call_charges h ON h.call_id = c.id "
            "WHERE p.amount IS NOT h.amount_cents")[0][0]
expect(unrated == 0, f"{unrated} postings without their call's charge")
# Every call the exchange reported became one posting row: posted, refused, or held.
calls = q("SELECT count(*) FROM call_records")[0][0]
rows = q("SELECT count(*) FROM pms_postings WHERE source LIKE 'call_records:%'")[0][0]
expect(calls == rows, f"{calls} calls stored, {rows} postings made of them")
held_104 = q("SELECT count(*) FROM pms_postings WHERE room = '104' AND state = 'held' "
             "AND answer = 'no guest in the room'")[0][0]
late_104 = q("SELECT count(*) FROM call_records c, pms_postings p WHERE p.source = "
             "'call_records:' || c.id AND c.extension = '104' AND p.state <> 'held' "
             "AND c.received_at > (SELECT max(queued_at) FROM requests WHERE code = '74' AND "
             "extension = '104')")[0][0]
expect(late_104 == 0, "a call after the check-out of 104 was posted")
# Each PS the PMS answered is in pbxhost's store with the same answer, and none twice.
ledger = {}
for line in pms_out.splitlines():
    parts = line.split()
    if len(parts) >= 5 and line.startswith("  ") and parts[0].isdigit():
        ledger.setdefault(parts[0], set()).add(parts[4])
stored = dict(q("SELECT number, answer FROM pms_postings WHERE state IN ('posted', 'refused')"))
for number, answer in stored.items():
    expect(str(number) in ledger, f"P# {number} stored as answered, never seen by the PMS")
expect(len(ledger) >= len(stored), "fewer postings at the PMS than answered here")

wa = [l for l in pms_out.splitlines() if "> WA|" in l]
expect(any("RN101|" in l and "ASOK" in l for l in wa), "no WA OK for the wake-up of 101")
expect(sum("RN102|" in l for l in wa) == 1, f"the cleared wake-up of 102 answered {wa}")
expect("link starts: 1" in read("pms-3") or "link starts: 2" in read("pms-3"),
       "the restarted pbxhost never linked")
expect(q("SELECT count(*) FROM pms_guests WHERE room = '105'")[0][0] == 0,
       "the swap did not check out the guest the PMS no longer has")
expect(q("SELECT count(*) FROM pms_guests WHERE name <> ''")[0][0] > 0, "no guest names kept")
for log in ("pbxhost-1", "pbxhost-2"):
    expect("Horvat" not in read(log), f"a guest's name in {log}'s output")
expect(q("SELECT count(*) FROM operator_log WHERE text LIKE '%Horvat%'")[0][0] == 0,
       "a guest's name in the operator log")

if not keep:
    shutil.rmtree(work, ignore_errors=True)
if failures:
    print("\n".join(["FAILED:"] + failures))
    sys.exit(1)
print(f"{posted} postings posted, {refused[0]} refused and kept, every P# once; "
      "rooms opened and closed at the exchange; wake-ups answered once")
