#!/usr/bin/env python3
# SPDX-License-Identifier: Apache-2.0
"""pbxhub against a real mosquitto and PostgreSQL (smoke test, real time).

Rows published twice are stored once and confirmed; nothing is confirmed while
the database is down and nothing is lost when it restarts mid-stream; a killed
pbxhub's durable session brings what was published meanwhile; a row sent again
with a higher copy count raises it, one under a stored key with other content is
stored beside it; another database under a site's name is held back, reported
and, once adopted, stored; a command is published again until the site's
requests row with its id arrives, then takes the site's result; a command for a
site never heard from is refused unless forced; the reports' CSV and JSON read
back; a database of schema 1 is migrated with its rows; every migrated database
has the forwarded tables as the chain declares them (SCHEMA_CHECK, the program
tests/hub/centre_schema_check.cpp).

Usage: hub_smoke.py PBXHUB SCHEMA_CHECK
"""

import csv
import datetime
import io
import json
import os
import shutil
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "chain"))
import engines  # noqa: E402

wait_for = engines.wait_for

SITE = "zagreb-1"
DB = "6f1c2a9e-3b4d-4c5e-9f60-718293a4b5c6"      # the site's database
REINSTALLED = "0d6c4b1a-7e2f-4a3b-8c5d-9e0f1a2b3c4d"  # a new database under its name


def call_record(row_id, site=SITE, key=None, extension="101", database=DB, copies=1, seq=None,
                duration=None):
    start = "2026-12-24T%02d:%02d:00" % (6 + row_id // 60 % 12, row_id % 60)
    return json.dumps({
        "schema": 2, "key": key or "%s/%s/call_records/%d" % (site, database, row_id),
        "site": site, "database": database, "table": "call_records", "id": row_id,
        "seq": seq or row_id, "committed_at": "2026-12-24T05:31:07.412Z",
        "row": {"received_at": start, "call_date": "2026-12-24", "start": start,
                "duration_s": duration or 60 + row_id, "extension": extension,
                "meter_pulses": row_id % 5, "called_number": "003851234%04d" % row_id,
                "copies": copies,
                "charge": {"amount_cents": 10 * row_id, "currency": "EUR",
                           "tariff_version": "2026-12", "rule": "local"}}})


def row(table, row_id, values):
    return json.dumps({"schema": 2, "key": "%s/%s/%s/%d" % (SITE, DB, table, row_id),
                       "site": SITE, "database": DB, "table": table, "id": row_id,
                       "seq": 1000 + row_id, "committed_at": "2026-12-24T05:31:07Z",
                       "row": values})


def site_status(site, database, state="online", outbox=3):
    return json.dumps({"schema": 2, "site": site, "database": database, "state": state,
                       "at": "2026-12-24T05:31:07Z", "link": "up", "phase": "connected",
                       "outbox": outbox, "pbxhost": "0.3.0", "driver": "0.3.0"})


class Subscriber:
    """Everything the centre publishes to the sites, as (topic, payload) pairs."""

    def __init__(self, broker):
        self.messages = []
        self.lock = threading.Lock()
        self.process = subprocess.Popen(
            ["mosquitto_sub", "-h", "127.0.0.1", "-p", str(broker.port), "-q", "1", "-v",
             "-t", "pbx/+/confirm", "-t", "pbx/+/commands"],
            stdout=subprocess.PIPE, text=True)
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        for line in self.process.stdout:
            topic, _, payload = line.rstrip("\n").partition(" ")
            with self.lock:
                self.messages.append((topic, json.loads(payload)))

    def confirmed(self):
        with self.lock:
            return {r["key"] for t, p in self.messages if t.endswith("/confirm")
                    for r in p.get("rows", [])}

    def confirmations(self, key):
        """The seqs key was confirmed with."""
        with self.lock:
            return [r["seq"] for t, p in self.messages if t.endswith("/confirm")
                    for r in p.get("rows", []) if r["key"] == key]

    def notices(self, database):
        with self.lock:
            return [p for t, p in self.messages if t.endswith("/confirm") and "notice" in p
                    and p["database"] == database]

    def commands(self, command_id):
        with self.lock:
            return [p for t, p in self.messages if t.endswith("/commands") and p["id"] == command_id]

    def stop(self):
        self.process.terminate()
        self.process.wait(timeout=10)


def publish(broker, topic, payloads, retain=False):
    args = ["mosquitto_pub", "-h", "127.0.0.1", "-p", str(broker.port), "-q", "1", "-t", topic,
            "-l"] + (["-r"] if retain else [])
    subprocess.run(args, input="\n".join(payloads) + "\n", text=True, check=True, timeout=30)


class Hub:
    def __init__(self, program, broker, pg, log_path):
        self.program, self.broker, self.pg = program, broker, pg
        self.log_path = log_path
        self.process = None
        self.schema_check = None

    def start(self):
        self.process = subprocess.Popen(
            [self.program, "run", "--broker", self.broker.url, "--db", self.pg.conninfo,
             "--command-timeout", "2"],
            stdout=subprocess.DEVNULL, stderr=open(self.log_path, "a"))
        wait_for(lambda: "connected to the broker" in self.log(), 10, "pbxhub connected")

    def log(self):
        with open(self.log_path) as f:
            return f.read()

    def check_schema(self, db=None):
        """The forwarded tables at the centre as the chain declares them."""
        r = subprocess.run([self.schema_check, db or self.pg.conninfo], stdout=subprocess.PIPE,
                           stderr=subprocess.STDOUT, text=True, timeout=30)
        assert r.returncode == 0, "the centre's schema is not the declared one:\n" + r.stdout

    def cli(self, *args, check=True, db=None):
        r = subprocess.run([self.program] + list(args) + ["--db", db or self.pg.conninfo],
                           stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, timeout=30)
        if check and r.returncode != 0:
            raise AssertionError("pbxhub %s: %d %s" % (args, r.returncode, r.stderr))
        return r


def count(pg, sql):
    return int(pg.query(sql)[0][0])


def keys(first, last, database=DB):
    return {"%s/%s/call_records/%d" % (SITE, database, i) for i in range(first, last + 1)}


def key(row_id, database=DB, table="call_records"):
    return "%s/%s/%s/%d" % (SITE, database, table, row_id)


def identities(hub, pg, broker, subscriber):
    """Copies, a row again with other content, another database under the name, adopted."""
    records = "pbx/%s/records/call_records" % SITE
    copies = "SELECT version, copies FROM call_records WHERE key = '%s' ORDER BY version"

    # A copy counted at the site comes again with its count (and a newer seq): raised, and
    # confirmed with the seq it came with; a lower count later changes nothing.
    publish(broker, records, [call_record(5, copies=3, seq=5000)])
    wait_for(lambda: 5000 in subscriber.confirmations(key(5)), 10, "the copy confirmed")
    publish(broker, records, [call_record(5, copies=2, seq=5001)])
    wait_for(lambda: 5001 in subscriber.confirmations(key(5)), 10, "the lower count confirmed")
    assert pg.query(copies % key(5)) == [("1", "3")], pg.query(copies % key(5))

    # A restored copy of the site's database used row 6 again for another call: stored
    # beside the first, confirmed, counted; sent again, it is a duplicate of that version.
    publish(broker, records, [call_record(6, duration=999, seq=6000)])
    wait_for(lambda: 6000 in subscriber.confirmations(key(6)), 10, "the conflicting row confirmed")
    publish(broker, records, [call_record(6, duration=999, seq=6001)])
    wait_for(lambda: 6001 in subscriber.confirmations(key(6)), 10, "its duplicate confirmed")
    assert pg.query(copies % key(6)) == [("1", "1"), ("2", "1")], pg.query(copies % key(6))
    assert "rows came again under a stored key with other content" in hub.log()
    sites = {s["site"]: s for s in json.loads(hub.cli("sites", "--format", "json").stdout)}
    assert sites[SITE]["conflicts"] == 1, sites

    # A reinstalled site: a new database under the name. Held back: not stored, not
    # confirmed, the site told, the hub's log and `pbxhub sites` say so.
    publish(broker, "pbx/%s/status" % SITE, [site_status(SITE, REINSTALLED, outbox=2)])
    publish(broker, records, [call_record(1, database=REINSTALLED),
                              call_record(2, database=REINSTALLED)])
    wait_for(lambda: subscriber.notices(REINSTALLED), 10, "the notice to the site")
    assert subscriber.notices(REINSTALLED)[0] == {
        "schema": 2, "site": SITE, "database": REINSTALLED, "notice": "another_database",
        "centre_database": DB}, subscriber.notices(REINSTALLED)
    assert not keys(1, 2, REINSTALLED) & subscriber.confirmed()
    assert count(pg, "SELECT count(*) FROM call_records WHERE database_id = '%s'" % REINSTALLED) == 0
    assert "database %s is not the site's" % REINSTALLED in hub.log()
    sites = {s["site"]: s for s in json.loads(hub.cli("sites", "--format", "json").stdout)}
    assert sites[SITE]["state"] == "conflict", sites
    assert (sites[SITE]["database"], sites[SITE]["other_database"]) == (DB, REINSTALLED), sites
    assert sites[SITE]["outbox"] == 3, "the other database's status taken for the site's"
    # Said once a stretch, not for every row.
    publish(broker, records, [call_record(3, database=REINSTALLED)])
    time.sleep(1)
    assert len(subscriber.notices(REINSTALLED)) == 1, subscriber.notices(REINSTALLED)

    r = hub.cli("site", "adopt", SITE, "11111111-2222-4333-8444-555555555555", check=False)
    assert r.returncode == 65 and "never heard" in r.stderr, r
    hub.cli("site", "adopt", SITE, REINSTALLED)
    wait_for(lambda: any(n["notice"] == "adopted" for n in subscriber.notices(REINSTALLED)), 10,
             "the adoption told to the site")
    publish(broker, records, [call_record(i, database=REINSTALLED) for i in (1, 2, 3)])
    wait_for(lambda: keys(1, 3, REINSTALLED) <= subscriber.confirmed(), 10, "the adopted rows")
    assert count(pg, "SELECT count(*) FROM call_records WHERE database_id = '%s'" % REINSTALLED) == 3
    assert count(pg, "SELECT count(DISTINCT key) FROM call_records WHERE database_id = '%s'" % DB) == 260
    # The old database's rows stay; one of its pbxhost's still alive is held back now.
    publish(broker, records, [call_record(7, seq=7000)])
    wait_for(lambda: subscriber.notices(DB), 10, "the notice to the old database")
    assert 7000 not in subscriber.confirmations(key(7))


def migrated_from_1(hub, pg):
    """A database of schema 1 with rows, brought to 2: its rows kept, new ones stored."""
    pg._run(["createdb", "-h", pg.socket_dir, "-p", str(pg.port), "-U", "postgres", "old"])
    old = pg.conninfo.replace("dbname=pbxhub", "dbname=old")
    assert hub.cli("migrate", "--to", "1", db=old).stdout == "schema version 1\n"
    psql = [os.path.join(pg.bindir, "psql"), old, "-X", "-q", "-v", "ON_ERROR_STOP=1", "-c"]
    subprocess.run(psql + [
        "INSERT INTO call_records (key, site, site_row_id, seq, received_at, extension, "
        "meter_pulses, called_number) VALUES ('zagreb-1/call_records/1', 'zagreb-1', 1, 1, "
        "'2026-12-24T06:00:00', '101', 1, '01234');"
        "INSERT INTO sites (site, state) VALUES ('zagreb-1', 'online');"
        "INSERT INTO commands (site, code, extension, state) VALUES ('zagreb-1', '74', '101', "
        "'accepted')"], check=True, timeout=30)
    assert hub.cli("migrate", db=old).stdout == "schema version 3\n"
    hub.check_schema(db=old)
    rows = subprocess.run(psql[:-1] + ["-At", "-c",
                          "SELECT key, version, copies, database_id IS NULL FROM call_records"],
                          stdout=subprocess.PIPE, text=True, check=True, timeout=30).stdout
    assert rows == "zagreb-1/call_records/1|1|1|t\n", rows
    subprocess.run(psql + [
        "UPDATE commands SET state = 'unconfirmed';"
        "INSERT INTO call_records (key, version, site, database_id, site_row_id, seq, received_at,"
        " extension, meter_pulses, called_number) VALUES ('zagreb-1/call_records/1', 2, "
        "'zagreb-1', NULL, 1, 1, 'x', '101', 1, '0')"], check=True, timeout=30)


def main():
    program = sys.argv[1]
    engines.require_engines()
    engines.stop_on_sigterm()
    work = tempfile.mkdtemp(prefix="pbxhub-smoke-")
    pg = engines.Postgres(work)
    broker = engines.Mosquitto(work)
    hub = None
    passed = False
    subscriber = None
    try:
        pg.start()
        broker.start()
        hub = Hub(program, broker, pg, os.path.join(work, "pbxhub.log"))
        hub.schema_check = sys.argv[2]
        assert hub.cli("migrate").stdout == "schema version 3\n"
        assert hub.cli("migrate").stdout == "schema version 3 (already)\n"
        hub.check_schema()
        subscriber = Subscriber(broker)
        hub.start()
        records = "pbx/%s/records/call_records" % SITE
        calls = "SELECT count(*) FROM call_records"

        # Twice the same rows: stored once, every key confirmed.
        batch = [call_record(i) for i in range(1, 21)]
        publish(broker, records, batch + batch)
        wait_for(lambda: keys(1, 20) <= subscriber.confirmed(), 10, "rows 1-20 confirmed")
        assert count(pg, calls) == 20

        # Rows that do not fit are dropped: not stored, never confirmed.
        publish(broker, records, [call_record(900, key="split-2/%s/call_records/900" % DB),
                                  call_record(901, site="split-2")])
        wait_for(lambda: hub.log().count("dropped a message") >= 2, 10, "refusals logged")

        # A row the database refuses (here a check its administrator added) is left
        # out of its batch and not confirmed; the rest of the batch is stored.
        pg.query("ALTER TABLE call_records ADD CONSTRAINT no_666 CHECK (extension <> '666')")
        publish(broker, records, [call_record(800, extension="666"), call_record(801)])
        wait_for(lambda: key(801) in subscriber.confirmed(), 10, "801 confirmed")
        assert key(800) not in subscriber.confirmed()
        assert "dropped %s" % key(800) in hub.log()
        pg.query("ALTER TABLE call_records DROP CONSTRAINT no_666")
        pg.query("DELETE FROM call_records WHERE site_row_id = 801")

        # The database down: nothing confirmed; back: everything stored.
        pg.stop()
        publish(broker, records, [call_record(i) for i in range(21, 31)])
        wait_for(lambda: "not stored" in hub.log(), 10, "the failed batch logged")
        assert not keys(21, 30) & subscriber.confirmed(), "confirmed without a commit"
        pg.start()
        wait_for(lambda: keys(21, 30) <= subscriber.confirmed(), 20, "rows 21-30 confirmed")

        # Restarted while rows stream in.
        stream = threading.Thread(target=lambda: [
            publish(broker, records, [call_record(i) for i in range(first, first + 20)])
            for first in range(31, 231, 20)])
        stream.start()
        time.sleep(0.2)
        pg.restart()
        stream.join()
        wait_for(lambda: keys(1, 230) <= subscriber.confirmed(), 20, "rows 1-230 confirmed")
        assert count(pg, calls) == 230

        # pbxhub killed: its session at the broker keeps what comes meanwhile.
        hub.process.kill()
        hub.process.wait()
        publish(broker, records, [call_record(i) for i in range(231, 261)])
        publish(broker, "pbx/%s/records/alarms" % SITE, [row("alarms", 1, {
            "received_at": "2026-12-24T07:00:00", "kind": "30", "now": None, "at": None,
            "extension": "102", "event_code": "07"})])
        hub.start()
        wait_for(lambda: count(pg, calls) == 260, 15, "rows published while pbxhub was away")
        wait_for(lambda: count(pg, "SELECT count(*) FROM alarms") == 1, 5, "the alarm")
        assert count(pg, "SELECT count(*) FROM call_records WHERE key LIKE 'split-2/%'") == 0

        # A command: published while the site is online, again until accepted.
        publish(broker, "pbx/%s/status" % SITE, [site_status(SITE, DB)], retain=True)
        publish(broker, "pbx/split-2/status", [json.dumps(
            {"schema": 2, "site": "split-2", "database": REINSTALLED, "state": "offline"})],
            retain=True)
        wait_for(lambda: count(pg, "SELECT count(*) FROM sites WHERE site = 'split-2'") == 1, 10,
                 "split-2 heard")
        tomorrow = (datetime.date.today() + datetime.timedelta(days=1)).isoformat()
        wakeup = hub.cli("wakeup", "--site", SITE, "101", "06:30", "--date", tomorrow)
        command_id = wakeup.stdout.strip()
        away = hub.cli("class", "--site", "split-2", "101", "3").stdout.strip()
        wait_for(lambda: len(subscriber.commands(command_id)) >= 2, 10, "the command twice")
        sent = subscriber.commands(command_id)[0]
        assert sent == {"schema": 2, "id": command_id, "database": DB, "code": "64",
                        "extension": "101", "wakeup_date": tomorrow, "wakeup_time": "06:30",
                        "class_value": None}, sent
        state = "SELECT state, result_code, site_request_id FROM commands WHERE id = '%s'"
        assert pg.query(state % command_id)[0][0] == "published"
        assert not subscriber.commands(away), "published to an offline site"
        publish(broker, "pbx/%s/records/requests" % SITE, [row("requests", 5, {
            "code": "64", "extension": "101", "class_value": None, "wakeup_date": tomorrow,
            "wakeup_time": "06:30", "state": "pending", "retries": 0, "result_code": None,
            "queued_at": "2026-12-24T06:00:00", "sent_at": None, "finished_at": None,
            "central_id": command_id})])
        wait_for(lambda: pg.query(state % command_id)[0] == ("accepted", None, "5"), 10,
                 "the command accepted")
        published = len(subscriber.commands(command_id))
        time.sleep(3)  # longer than --command-timeout: an accepted command is not sent again
        assert len(subscriber.commands(command_id)) == published
        publish(broker, "pbx/%s/records/command_results" % SITE, [row("command_results", 2, {
            "request_id": 5, "central_id": command_id, "state": "failed",
            "result_code": "0002", "at": "2026-12-24T06:30:05"})])
        wait_for(lambda: pg.query(state % command_id)[0] == ("failed", "0002", "5"), 10,
                 "the command failed")
        assert pg.query(state % away)[0][0] == "queued"

        # No answer came at the site: the exchange may have applied it.
        maybe = hub.cli("clear-meter", "--site", SITE, "104").stdout.strip()
        publish(broker, "pbx/%s/records/command_results" % SITE, [row("command_results", 4, {
            "request_id": 6, "central_id": maybe, "state": "unconfirmed",
            "result_code": "0001", "at": "2026-12-24T06:30:09"})])
        wait_for(lambda: pg.query(state % maybe)[0] == ("unconfirmed", "0001", "6"), 10,
                 "the command unconfirmed")
        assert "unconfirmed" in hub.cli("commands", "--site", SITE).stdout

        # A command the site will not queue comes back refused, with its reason: not sent again.
        refused = hub.cli("close", "--site", SITE, "102").stdout.strip()
        wait_for(lambda: len(subscriber.commands(refused)) >= 1, 10, "the command to be refused")
        publish(broker, "pbx/%s/records/command_results" % SITE, [row("command_results", 3, {
            "request_id": None, "central_id": refused, "state": "refused", "result_code": None,
            "at": "2026-12-24T06:31:00", "reason": "the exchange has no extension 102"})])
        reason = "SELECT state, reason FROM commands WHERE id = '%s'"
        wait_for(lambda: pg.query(reason % refused)[0] == ("refused", "the exchange has no extension 102"),
                 10, "the command refused")
        published = len(subscriber.commands(refused))
        time.sleep(3)  # longer than --command-timeout
        assert len(subscriber.commands(refused)) == published, "a refused command was sent again"

        # A wake-up without --date: its day is the site's to take, by the site's clock.
        later = hub.cli("wakeup", "--site", SITE, "103", "07:00").stdout.strip()
        wait_for(lambda: len(subscriber.commands(later)) >= 1, 10, "a wake-up without a date")
        assert subscriber.commands(later)[0]["wakeup_date"] is None, subscriber.commands(later)[0]
        assert pg.query("SELECT wakeup_date FROM commands WHERE id = '%s'" % later)[0][0] is None

        # The reports.
        rows = list(csv.DictReader(io.StringIO(hub.cli("calls", "--format", "csv").stdout)))
        assert len(rows) == 260 and rows[0]["site"] == SITE, len(rows)
        assert rows[0]["amount_cents"] != "" and rows[0]["start"] <= rows[-1]["start"]
        some = json.loads(hub.cli("calls", "--site", SITE, "--since", "2026-12-24T06:05",
                                  "--until", "2026-12-24T06:09", "--format", "json").stdout)
        assert [c["id"] for c in some] == [5, 6, 7, 8, 9], [c["id"] for c in some]
        assert some[0]["duration_s"] == 65 and some[0]["currency"] == "EUR"
        sites = {s["site"]: s for s in json.loads(hub.cli("sites", "--format", "json").stdout)}
        assert sites[SITE]["state"] == "online" and sites[SITE]["outbox"] == 3, sites
        assert sites[SITE]["database"] == DB, sites
        assert sites["split-2"]["state"] == "offline"
        assert sites["split-2"]["waiting"] == 1, sites
        assert command_id in hub.cli("commands", "--site", SITE).stdout

        # A database of a newer schema is left as it is.
        pg.query("UPDATE schema_version SET version = 99")
        r = hub.cli("migrate", check=False)
        assert r.returncode == 78 and "newer" in r.stderr, r
        pg.query("UPDATE schema_version SET version = 3")

        # Refused before anything: a password in --db, a command that cannot be meant.
        r = hub.cli("sites", db=pg.conninfo + " password=secret", check=False)
        assert r.returncode == 64 and "password" in r.stderr, r
        r = hub.cli("wakeup", "--site", SITE, "101", "06:30", "--date", "2020-01-01", check=False)
        assert r.returncode == 65, r
        r = hub.cli("class", "--site", "pbx/+", "101", "3", check=False)
        assert r.returncode == 64, r

        # A site never heard from: refused (a typo?), unless forced; then listed as waiting.
        r = hub.cli("wakeup", "--site", "zagreb-typo", "101", "06:30", check=False)
        assert r.returncode == 65 and "never heard" in r.stderr, r
        assert count(pg, "SELECT count(*) FROM commands WHERE site = 'zagreb-typo'") == 0
        hub.cli("wakeup", "--site", "zagreb-new", "101", "06:30", "--force")
        sites = {s["site"]: s for s in json.loads(hub.cli("sites", "--format", "json").stdout)}
        assert sites["zagreb-new"]["state"] == "unknown" and sites["zagreb-new"]["waiting"] == 1, \
            sites

        identities(hub, pg, broker, subscriber)

        # SIGTERM: exit 0 and the hub's status offline, retained.
        hub.process.terminate()
        assert hub.process.wait(timeout=15) == 0
        status = subprocess.run(["mosquitto_sub", "-h", "127.0.0.1", "-p", str(broker.port),
                                 "-t", "pbx/hub/status", "-C", "1", "-W", "5"],
                                stdout=subprocess.PIPE, text=True, timeout=10).stdout
        assert json.loads(status) == {"schema": 2, "state": "offline"}, status
        hub.process = None
        migrated_from_1(hub, pg)
        print("pbxhub smoke: ok")
        passed = True
    except BaseException:
        if hub:
            sys.stderr.write(hub.log())
        raise
    finally:
        if hub and hub.process and hub.process.poll() is None:
            hub.process.kill()
            hub.process.wait()
        if subscriber:
            subscriber.stop()
        broker.stop()
        pg.stop()
        if passed:  # a failed run's directory stays for a look
            shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
