#!/usr/bin/python3
# SPDX-License-Identifier: Apache-2.0
"""Smoke test, in real time: pbxhost run --metrics-file against pbxsim losing a
quarter of the driver's answers (so the exchange sends copies), for a few
seconds. The metrics file is read with the Prometheus client's own text-format
parser, and its counters must match the database; no call is stored twice.

    metrics_check.py PBXHOST PBXSIM      exit 77 (skipped) without prometheus_client
"""
import os
import sqlite3
import subprocess
import sys
import tempfile

try:
    from prometheus_client.parser import text_string_to_metric_families
except ImportError:
    print("skipped: python3-prometheus-client is not installed")
    sys.exit(77)

pbxhost, pbxsim = sys.argv[1], sys.argv[2]
work = tempfile.mkdtemp(prefix="pbxhost-metrics-")
env = dict(os.environ, PBX_HOST_PASSWORD="HOTEL")
sim = subprocess.Popen([pbxsim, "--backlog-records", "40", "--rate", "0", "--faults", "lost-acks",
                        "--seconds", "20", "--stats-every", "0"],
                       stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True, env=env,
                       cwd=work)
device = None
for line in sim.stdout:
    if "--device " in line:
        device = line.split("--device ", 1)[1].split()[0]
        break
if device is None:
    sys.exit("pbxsim gave no device")

db = os.path.join(work, "pbxhost.db")
metrics = os.path.join(work, "pbxhost.prom")
subprocess.run(["timeout", "-s", "INT", "12", pbxhost, "--db", db, "run", "--device", device,
                "--metrics-file", metrics], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
               env=env, cwd=work)
sim.kill()
sim.wait()

samples = {}
with open(metrics, encoding="utf-8") as f:
    for family in text_string_to_metric_families(f.read()):
        for s in family.samples:
            samples[(s.name, tuple(sorted(s.labels.items())))] = s.value

con = sqlite3.connect(db)
def one(sql):
    return con.execute(sql).fetchone()[0]

failures = []
def expect(name, labels, value):
    got = samples.get((name, tuple(sorted(labels.items()))))
    if got != value:
        failures.append(f"{name}{labels}: metrics {got}, database {value}")

tables = {"call": "call_records", "wakeup": "wakeups", "room_status": "room_status",
          "alarm_ack": "alarm_acks", "alarm": "alarms", "class": "class_reports",
          "event": "events"}
for kind, table in tables.items():
    expect("pbxhost_records_total", {"kind": kind}, one(f"SELECT count(*) FROM {table}"))
copies = sum(one(f"SELECT total(copies - 1) FROM {t}") for t in tables.values())
expect("pbxhost_duplicates_total", {}, copies)
expect("pbxhost_commands_pending", {},
       one("SELECT count(*) FROM requests WHERE state = 'pending'"))
expect("pbxhost_commands_total", {"result": "done"},
       one("SELECT count(*) FROM requests WHERE state = 'done'"))
if samples.get(("pbxhost_link_up", ())) not in (0.0, 1.0):
    failures.append("pbxhost_link_up missing or not 0 or 1")
if samples.get(("pbxhost_runs_total", ()), 0) < 1:
    failures.append("pbxhost_runs_total below 1")
calls = one("SELECT count(*) FROM call_records")
distinct = one("SELECT count(*) FROM (SELECT DISTINCT start, extension, duration_s, "
               "called_number, meter_pulses FROM call_records)")
if calls < 5 or distinct != calls:
    failures.append(f"{calls} call rows, {distinct} distinct: a call billed twice or too few")
if copies < 1:
    failures.append("no copy counted although the exchange lost answers")
if os.path.exists(metrics + ".tmp"):
    failures.append("the temporary metrics file was left behind")

if failures:
    print("\n".join(failures))
    sys.exit(1)
print(f"{calls} calls stored once each, {int(copies)} copies counted; metrics match the database")
