#!/usr/bin/env python3
# SPDX-License-Identifier: Apache-2.0
"""Which database is a site: the chain through reinstalls, restores, twins and a denied login.

One centre (a broker, pbxhub, PostgreSQL) and simulated exchanges (pbxsim) with their pbxhost,
all at once:
- reinstalled: its pbxhost starts again on a new database under the same name. The centre holds
  its rows back and says so (pbxhub's log, `pbxhub sites`), the site says so (its log, `pbxhost
  status`); `pbxhub site adopt` takes the new database, and every record the exchange saw
  acknowledged is at the centre exactly once.
- restored: its database is replaced by an older copy of itself (same identity, its row ids and
  outbox seqs used again for other records). The centre stores what it lacks and nothing twice,
  and counts the rows that came again with other content.
- twin: a second exchange and pbxhost under the same name. Held back and reported; started again
  under a name of its own, all of its rows arrive.
- denied: a pbxhost whose broker login may not publish under its site's name (the centre's access
  list): its operator is told within one confirm timeout.

Real time (about two minutes): a smoke test. Usage:
  identity_test.py PBXSIM PBXHOST PBXHUB DRIVER_LIBRARY
"""

import collections
import datetime
import json
import os
import shutil
import signal
import sqlite3
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import engines  # noqa: E402
from chain_run import PASSWORD, Chain, wait_for  # noqa: E402
from fault_test import FORWARDED, LEDGER_SQL, read_ledger  # noqa: E402

SITES = ["reinstalled", "restored", "twin", "twin-2", "denied"]
CONFIRM_TIMEOUT = 5
BACKLOG = 40
RATE = 20   # live traffic this many times the busy hotel's: records all the time


def database_id(path):
    with sqlite3.connect(f"file:{path}?mode=ro", uri=True, timeout=10) as db:
        return db.execute("SELECT database_id FROM site_database").fetchone()[0]


def backup(source, target):
    """An online copy of a site's database, as a nightly backup takes it."""
    with sqlite3.connect(source, timeout=10) as src, sqlite3.connect(target) as dst:
        src.backup(dst)


def remove_database(path):
    for suffix in ("", "-wal", "-shm"):
        if os.path.exists(path + suffix):
            os.remove(path + suffix)


def sites(chain):
    return {s["site"]: s for s in json.loads(chain.hub_cli("sites", "--format", "json"))}


def hub_log(chain):
    with open(os.path.join(chain.work, "pbxhub.log"), errors="replace") as f:
        return f.read()


def central_ledger(chain, names):
    central = collections.Counter()
    for name in names:
        for sql in LEDGER_SQL.values():
            for row in chain.pg.query(sql.replace("$1", f"'{name}'")):
                central[tuple("" if v is None else str(v) for v in row)] += 1
    return central


def check_ledger(chain, exchange, names, failures):
    """Every record the exchange saw acknowledged is central exactly once under names."""
    acked, _ = read_ledger(os.path.join(chain.work, f"{exchange}.ledger"))
    central = central_ledger(chain, names)
    missing = acked - central
    twice = [k for k, n in central.items() if n > acked.get(k, 0) > 0]
    extra = central - acked
    chain.say(f"{exchange}: {sum(acked.values())} acknowledged, {sum(central.values())} central, "
              f"{len(missing)} missing, {len(twice)} twice, {sum(extra.values())} not in the ledger")
    if missing:
        failures.append(f"{exchange}: acknowledged but not central: {list(missing)[:5]}")
    if twice:
        failures.append(f"{exchange}: central more often than acknowledged: {twice[:5]}")
    if sum(extra.values()) > 1:
        failures.append(f"{exchange}: central but never acknowledged: {list(extra)[:5]}")


def check_rows(chain, name, path, failures):
    """Every row of the database at the centre under its identity, once."""
    ident = database_id(path)
    for table in FORWARDED:
        with sqlite3.connect(f"file:{path}?mode=ro", uri=True, timeout=10) as db:
            local = db.execute(f"SELECT count(*) FROM {table}").fetchone()[0]
        there = int(chain.pg.query(f"SELECT count(*) FROM {table} WHERE site = '{name}' "
                                   f"AND database_id = '{ident}'")[0][0])
        if local != there:
            failures.append(f"{name} ({os.path.basename(path)}): {table}: {local} rows on the "
                            f"site, {there} central")


def denied_site(chain, work):
    """A broker with the centre's logins and access list; a pbxhost logging in as hotel-a for
    the site denied. Returns (its broker, its pbxhub)."""
    passwd = os.path.join(work, "passwd")
    acl = os.path.join(work, "acl")
    open(passwd, "w").close()
    for user in ("pbxhub", "hotel-a"):
        subprocess.run(["mosquitto_passwd", "-b", passwd, user, PASSWORD], check=True, timeout=30)
    shutil.copy(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "packaging",
                             "chain", "centre-mosquitto.acl"), acl)
    os.chmod(passwd, 0o644)
    os.chmod(acl, 0o644)
    broker = engines.Mosquitto(os.path.join(work, "broker-logins"), logins=(passwd, acl)).start()
    hub = subprocess.Popen([chain.pbxhub, "run", "--broker", broker.url, "--db", chain.pg.conninfo,
                            "--broker-user", "pbxhub"],
                           stdout=open(os.path.join(work, "pbxhub-logins.log"), "a"),
                           stderr=subprocess.STDOUT,
                           env=dict(chain.hub_env(), PBXHUB_BROKER_PASSWORD=PASSWORD))
    chain.start_sim("denied", 5)
    chain.start_host("denied", broker=broker, extra=["--forward-user", "hotel-a"],
                     env=dict(chain.env, PBX_FORWARD_PASSWORD=PASSWORD))
    return broker, hub


def watch_denied(chain, failures):
    """The warning within one confirm timeout of the broker taking the first row."""

    def first_taken():
        if not os.path.exists(chain.site_db("denied")):
            return None
        with sqlite3.connect(f"file:{chain.site_db('denied')}?mode=ro", uri=True, timeout=10) as db:
            try:
                return db.execute("SELECT min(published_at) FROM outbox").fetchone()[0]
            except sqlite3.OperationalError:
                return None

    taken = wait_for(first_taken, 30, "denied: the broker took no row")
    taken = datetime.datetime.strptime(taken, "%Y-%m-%dT%H:%M:%S.%fZ").replace(
        tzinfo=datetime.timezone.utc)
    wait_for(lambda: "access list" in chain.host_log("denied"), CONFIRM_TIMEOUT + 10,
             "denied: no word of the access list")
    late = (datetime.datetime.now(datetime.timezone.utc) - taken).total_seconds()
    chain.say(f"denied: the access list named {late:.1f} s after the broker took the first row")
    # The forwarder looks every half second; the test every fifth of one.
    if late > CONFIRM_TIMEOUT + 1:
        failures.append(f"denied: the warning came {late:.1f} s after the first row was taken, "
                        f"not within the confirm timeout of {CONFIRM_TIMEOUT} s")
    line = [l for l in chain.host_log("denied").splitlines() if "access list" in l][0]
    if "hotel-a" not in line or "pbx/denied/records/" not in line:
        failures.append(f"denied: the warning does not name the login and topic: {line}")
    status = subprocess.run([chain.pbxhost, "--db", chain.site_db("denied"), "status"],
                            capture_output=True, text=True, timeout=30, env=chain.env).stdout
    if "access list" not in status:
        failures.append(f"denied: `pbxhost status` says nothing of it: {status}")


def main():
    if len(sys.argv) != 5:
        print(__doc__)
        return 64
    engines.require_engines()
    engines.stop_on_sigterm()
    work = tempfile.mkdtemp(prefix="pbx-identity-")
    os.chmod(work, 0o755)
    chain = Chain(work, *sys.argv[1:], sites=SITES, backlog=BACKLOG, confirm_timeout=CONFIRM_TIMEOUT,
                  rate=RATE)
    extra = []
    ok = False
    failures = []
    try:
        chain.pg.start()
        chain.broker.start()
        chain.hub_cli("migrate")
        chain.start_hub()
        for seed, site in enumerate(["reinstalled", "restored", "twin"], start=1):
            chain.start_sim(site, seed)
            chain.start_host(site)
        extra = list(denied_site(chain, work))
        chain.say(f"centre and sites up, work in {work}")
        watch_denied(chain, failures)

        def records(site):
            return sum(chain.site_rows(site, t) for t in LEDGER_SQL)

        def forwarded(site, count):
            return records(site) >= count and chain.site_rows(site, "outbox") == 0

        wait_for(lambda: all(forwarded(s, 15) for s in ("reinstalled", "restored", "twin")), 60,
                 "the first calls not forwarded")

        # An older copy of the restored site's database, then more of its records confirmed.
        older = os.path.join(work, "restored.backup")
        backup(chain.site_db("restored"), older)
        kept = records("restored")
        wait_for(lambda: forwarded("restored", kept + 10), 60,
                 "restored: no records after the backup")

        # The reinstall: a new database under the old name; the restore: the older copy; the
        # twin: a second exchange and pbxhost under a name that is taken.
        # Each exchange held still while its pbxhost goes: what it stored is at the centre.
        for site in ("reinstalled", "restored"):
            chain.sims[site].send_signal(signal.SIGSTOP)
        wait_for(lambda: all(chain.site_rows(s, "outbox") == 0 for s in ("reinstalled", "restored")),
                 30, "the outboxes did not drain before the reinstall")
        chain.stop_host("reinstalled")
        os.rename(chain.site_db("reinstalled"), chain.site_db("reinstalled") + ".old")
        for suffix in ("-wal", "-shm"):
            if os.path.exists(chain.site_db("reinstalled") + suffix):
                os.rename(chain.site_db("reinstalled") + suffix,
                          chain.site_db("reinstalled") + ".old" + suffix)
        chain.start_host("reinstalled")
        chain.stop_host("restored")
        remove_database(chain.site_db("restored"))
        shutil.copy(older, chain.site_db("restored"))
        chain.start_host("restored")
        for site in ("reinstalled", "restored"):
            chain.sims[site].send_signal(signal.SIGCONT)
        chain.start_sim("twin-2", 9)
        chain.start_host("twin-2", name="twin")
        chain.say("reinstalled, restored and a twin started")

        wait_for(lambda: os.path.exists(chain.site_db("reinstalled"))
                 and chain.site_rows("reinstalled", "site_database") == 1, 20, "no new database")
        new = database_id(chain.site_db("reinstalled"))
        old = database_id(chain.site_db("reinstalled") + ".old")
        wait_for(lambda: f"database {new} is not the site's" in hub_log(chain), 30,
                 "pbxhub did not say the reinstalled site's rows are held back")
        wait_for(lambda: sites(chain)["reinstalled"]["state"] == "conflict", 10,
                 "`pbxhub sites` shows no conflict")
        listed = sites(chain)["reinstalled"]
        if (listed["database"], listed["other_database"]) != (old, new):
            failures.append(f"reinstalled: `pbxhub sites` names {listed}, not {old} and {new}")
        wait_for(lambda: "the centre holds site reinstalled for another database" in
                 chain.host_log("reinstalled"), 30, "the reinstalled site said nothing")
        status = subprocess.run([chain.pbxhost, "--db", chain.site_db("reinstalled"), "status"],
                                capture_output=True, text=True, timeout=30, env=chain.env).stdout
        if f"pbxhub site adopt reinstalled {new}" not in status:
            failures.append(f"reinstalled: `pbxhost status` does not say the way out: {status}")
        # Held for longer than a confirm timeout: they wait in the outbox, none of them taken.
        wait_for(lambda: chain.site_rows("reinstalled", "outbox") >= 10, 30,
                 "reinstalled: nothing held back")
        time.sleep(CONFIRM_TIMEOUT + 1)
        chain.say(f"reinstalled: {chain.site_rows('reinstalled', 'outbox')} rows held; adopting {new}")
        stored = int(chain.pg.query(
            f"SELECT count(*) FROM call_records WHERE database_id = '{new}'")[0][0])
        if stored:
            failures.append(f"reinstalled: {stored} calls of the new database stored before the adoption")
        chain.hub_cli("site", "adopt", "reinstalled", new)

        twin = database_id(chain.site_db("twin-2"))
        wait_for(lambda: f"database {twin} is not the site's" in hub_log(chain), 30,
                 "pbxhub did not say the twin's rows are held back")
        wait_for(lambda: "the centre holds site twin for another database" in
                 chain.host_log("twin-2"), 30, "the twin said nothing")
        wait_for(lambda: chain.site_rows("twin-2", "outbox") >= 10, 30, "twin: nothing held back")
        chain.stop_host("twin-2")
        chain.start_host("twin-2", name="twin-2")
        chain.say("the twin started again as twin-2")
        time.sleep(8)

        for site in ("reinstalled", "restored", "twin", "twin-2"):
            chain.sims[site].send_signal(signal.SIGINT)
            chain.sims[site].wait(timeout=15)
        chain.say("exchanges stopped; waiting for the centre to catch up")
        wait_for(lambda: all(chain.site_rows(s, "outbox") == 0
                             for s in ("reinstalled", "restored", "twin", "twin-2")), 90,
                 "the outboxes did not drain")
        time.sleep(2)  # a link-state row of a silent line may be on its way

        check_ledger(chain, "reinstalled", ["reinstalled"], failures)
        check_ledger(chain, "restored", ["restored"], failures)
        check_ledger(chain, "twin", ["twin"], failures)
        check_ledger(chain, "twin-2", ["twin-2"], failures)
        check_rows(chain, "reinstalled", chain.site_db("reinstalled"), failures)
        check_rows(chain, "reinstalled", chain.site_db("reinstalled") + ".old", failures)
        check_rows(chain, "twin", chain.site_db("twin"), failures)
        check_rows(chain, "twin-2", chain.site_db("twin-2"), failures)
        conflicts = sites(chain)["restored"]["conflicts"]
        chain.say(f"restored: {conflicts} rows came again with other content, each kept")
        if not conflicts:
            failures.append("restored: no row came again with other content")
        if sites(chain)["reinstalled"]["state"] == "conflict":
            failures.append("reinstalled: still in conflict after the adoption")
        for failure in failures:
            print("FAIL:", failure)
        ok = not failures
    finally:
        for process in extra[1:]:
            if process.poll() is None:
                process.send_signal(signal.SIGINT)
                process.wait(timeout=15)
        chain.stop_all()
        if extra:
            extra[0].stop()
        if not ok:
            print(f"kept for a look: {work}")
    if ok:
        subprocess.run(["rm", "-rf", work])
        print("one record, one database, one site: nothing held back for good, nothing twice")
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
