#!/usr/bin/env python3
# SPDX-License-Identifier: Apache-2.0
"""Three hotels and one centre, with the faults a chain lives with.

Each site is a simulated exchange (pbxsim on a pseudo-terminal, busy traffic and a stored
backlog) and pbxhost forwarding to one broker; the centre is pbxhub writing PostgreSQL. While the
traffic flows: one pbxhost is killed mid-drain and started again, the broker is stopped for a
minute and started again, pbxhub is killed and started again, and PostgreSQL is restarted.
Commands are queued centrally before, during and after the broker's absence.

At the end every record each exchange counts as acknowledged is in PostgreSQL exactly once,
every site row is there exactly once, and every command queued centrally was applied by its
exchange and its result is central.

Real time (about three minutes): a smoke test. Usage:
  fault_test.py PBXSIM PBXHOST PBXHUB DRIVER_LIBRARY
"""

import collections
import os
import signal
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import engines  # noqa: E402
from chain_run import Chain, wait_for  # noqa: E402

SITES = ["hotel-1", "hotel-2", "hotel-3"]
BACKLOG = 300          # records stored in each exchange before the start (about 35 s to drain)
BROKER_AWAY = 60       # seconds the broker is stopped
CONFIRM_TIMEOUT = 5    # seconds a site waits for the centre's confirmation before it sends again
DRAIN_LIMIT = 150      # seconds the forwarding may take to catch up at the end

# The site tables and how a row reads as the exchange's ledger line
# (kind,extension,time,duration_s,meter_pulses,number,status): calls whole, the others by kind,
# extension and time, which is what tells two of them apart.
LEDGER_SQL = {
    "call_records": "SELECT '11', extension, substr(call_date, 1, 10) || ' ' || substr(start, 12, 5),"
                    " duration_s::text, meter_pulses::text, called_number FROM call_records WHERE site = $1",
    "room_status": "SELECT '21', extension, replace(substr(at, 1, 16), 'T', ' ') FROM room_status"
                   " WHERE site = $1 AND kind = '21'",
    "alarm_acks": "SELECT '23', extension, replace(substr(at, 1, 16), 'T', ' ') FROM alarm_acks WHERE site = $1",
    "alarms": "SELECT '22', extension, replace(substr(at, 1, 16), 'T', ' ') FROM alarms WHERE site = $1",
    "wakeups": "SELECT kind, extension FROM wakeups WHERE site = $1 AND kind IN ('28', '29')",
    "class_reports": "SELECT '13', extension FROM class_reports WHERE site = $1",
}
FORWARDED = ["call_records", "wakeups", "room_status", "alarm_acks", "alarms", "class_reports",
             "events", "link_states", "requests", "command_results"]


def ledger_key(fields):
    """The comparable part of a ledger line's fields, as LEDGER_SQL selects it."""
    kind = fields[0]
    if kind == "11":
        return tuple(fields[:6])
    if kind in ("21", "22", "23"):
        return tuple(fields[:3])
    return tuple(fields[:2])


def read_ledger(path):
    acked = collections.Counter()
    summary = []
    with open(path) as f:
        for line in f:
            fields = line.rstrip("\n").split(",")
            if fields[0] == "acked":
                acked[ledger_key(fields[1:])] += 1
            else:
                summary.append(fields)
    return acked, summary


def check(chain, report=False):
    failures = []
    for site in SITES:
        acked, summary = read_ledger(os.path.join(chain.work, f"{site}.ledger"))
        central = collections.Counter()
        for sql in LEDGER_SQL.values():
            for row in chain.pg.query(sql.replace("$1", f"'{site}'")):
                central[tuple("" if v is None else str(v) for v in row)] += 1
        missing = acked - central
        extra = central - acked
        twice = [k for k, n in central.items() if n > acked.get(k, 0) and acked.get(k, 0) > 0]
        if report:
            chain.say(f"{site}: {sum(acked.values())} acknowledged by the exchange, {sum(central.values())} records"
                      f" central, {len(missing)} missing, {sum(extra.values())} not in the ledger")
        if missing:
            failures.append(f"{site}: acknowledged but not central: {list(missing)[:5]}")
        if twice:
            failures.append(f"{site}: central more often than acknowledged: {twice[:5]}")
        # A record the site stored in the very moment the exchange stopped may lack its ACK.
        if sum(extra.values()) > 1:
            failures.append(f"{site}: central but never acknowledged: {list(extra)[:5]}")
        for table in FORWARDED:
            local, there = chain.site_rows(site, table), chain.central_rows(site, table)
            if local != there:
                failures.append(f"{site}: {table}: {local} rows on the site, {there} central")
        applied = {tuple(f) for f in summary}
        for command in chain.expected_commands[site]:
            if command not in applied:
                failures.append(f"{site}: command {command} not applied by the exchange")
        count = [int(f[1]) for f in summary if f[0] == "commands"]
        if count and count[0] != len(chain.expected_commands[site]):
            failures.append(f"{site}: the exchange applied {count[0]} commands, "
                            f"{len(chain.expected_commands[site])} queued")
        states = chain.pg.query(f"SELECT state, count(*) FROM commands WHERE site = '{site}' GROUP BY state")
        if dict((s, int(n)) for s, n in states) != {"done": len(chain.expected_commands[site])}:
            failures.append(f"{site}: central command states {states}")
        queued = chain.site_rows(site, "requests", "WHERE central_id IS NOT NULL")
        if queued != len(chain.expected_commands[site]):
            failures.append(f"{site}: {queued} central commands queued on the site")
    return failures


def main():
    if len(sys.argv) != 5:
        print(__doc__)
        return 64
    engines.require_engines()
    engines.stop_on_sigterm()
    work = tempfile.mkdtemp(prefix="pbx-chain-")
    os.chmod(work, 0o755)
    chain = Chain(work, *sys.argv[1:], sites=SITES, backlog=BACKLOG, confirm_timeout=CONFIRM_TIMEOUT)
    ok = False
    try:
        chain.start_all()
        chain.wait_until_known()
        chain.say(f"centre and {len(SITES)} sites up, work in {work}")
        chain.queue_commands(1)

        # One pbxhost killed in the middle of its drain, then started again.
        victim = SITES[1]
        wait_for(lambda: chain.site_rows(victim, "call_records") > 40, 60, f"{victim}: no drain")
        chain.hosts[victim].kill()
        chain.hosts[victim].wait()
        chain.say(f"{victim}: pbxhost killed with {chain.site_rows(victim, 'call_records')} calls stored")
        time.sleep(2)
        chain.start_host(victim)

        # The broker away for a minute: the sites keep storing, their outboxes grow.
        time.sleep(3)
        chain.broker.stop()
        chain.say("broker stopped")
        before = {site: chain.site_rows(site, "outbox") for site in SITES}
        time.sleep(BROKER_AWAY / 2)
        chain.queue_commands(2)
        time.sleep(BROKER_AWAY / 2)
        grown = {site: chain.site_rows(site, "outbox") for site in SITES}
        chain.say(f"outboxes {before} -> {grown}")
        if not all(grown[site] > before[site] for site in SITES):
            raise AssertionError(f"the outboxes did not grow while the broker was away: {before} -> {grown}")
        chain.broker.start()
        chain.say("broker started again")

        time.sleep(8)
        chain.hub.kill()
        chain.hub.wait()
        chain.say("pbxhub killed")
        time.sleep(3)
        chain.start_hub()

        time.sleep(8)
        chain.pg.restart()
        chain.say("PostgreSQL restarted")
        time.sleep(5)
        chain.queue_commands(3)
        time.sleep(10)

        # The exchanges stop; the forwarding catches up.
        for site in SITES:
            chain.sims[site].send_signal(signal.SIGINT)
            chain.sims[site].wait(timeout=15)
        chain.say("exchanges stopped; waiting for the centre to catch up")

        def caught_up():
            for site in SITES:
                if chain.site_rows(site, "outbox") != 0:
                    return False
            pending = chain.pg.query("SELECT count(*) FROM commands WHERE state NOT IN ('done', 'failed')")
            return int(pending[0][0]) == 0

        wait_for(caught_up, DRAIN_LIMIT, "the outboxes or the commands did not drain")
        chain.say("caught up")
        # The links keep trying the silent lines, and a link-state row may be on its way: the
        # check is taken again for a little while before it counts.
        deadline = time.monotonic() + 20
        failures = check(chain)
        while failures and time.monotonic() < deadline:
            time.sleep(1)
            failures = check(chain)
        check(chain, report=True)
        for failure in failures:
            print("FAIL:", failure)
        ok = not failures
    finally:
        chain.stop_all()
        if not ok:
            print(f"kept for a look: {work}")
    if ok:
        subprocess.run(["rm", "-rf", work])
        print("nothing lost, nothing twice, every command once")
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
