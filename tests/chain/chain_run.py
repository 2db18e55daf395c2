# SPDX-License-Identifier: Apache-2.0
"""A chain on one machine: sites (pbxsim + pbxhost forwarding) and the centre (broker, pbxhub,
PostgreSQL), started and stopped by PID, each in a directory of the caller's. Used by the
three-site fault test and by `./pbx.sh chain`."""

import datetime
import os
import signal
import sqlite3
import subprocess
import time

import engines

PASSWORD = "CHAIN-TEST"


class Chain:
    def __init__(self, work, pbxsim, pbxhost, pbxhub, library, sites, backlog=300, confirm_timeout=5,
                 traffic="busy", rate=1):
        self.work = work
        self.pbxsim, self.pbxhost, self.pbxhub, self.library = pbxsim, pbxhost, pbxhub, library
        self.broker = engines.Mosquitto(os.path.join(work, "broker"))
        self.pg = engines.Postgres(os.path.join(work, "pg"))
        self.sims = {}
        self.hosts = {}
        self.devices = {}
        self.hub = None
        self.started = time.monotonic()
        self.site_names = list(sites)
        self.backlog, self.confirm_timeout, self.traffic = backlog, confirm_timeout, traffic
        self.rate = rate
        self.expected_commands = {site: [] for site in self.site_names}
        self.env = dict(os.environ, PBX_HOST_PASSWORD=PASSWORD)

    def say(self, text):
        print(f"[{time.monotonic() - self.started:6.1f} s] {text}", flush=True)

    def start_all(self):
        """The centre (PostgreSQL, the broker, pbxhub), then each site's exchange and pbxhost."""
        self.pg.start()
        self.broker.start()
        self.hub_cli("migrate")
        self.start_hub()
        for seed, site in enumerate(self.site_names, start=1):
            self.start_sim(site, seed)
            self.start_host(site)

    def wait_until_known(self, seconds=60):
        """Until the centre has heard from every site: a command for a site it never heard
        from is refused without --force."""
        names = ", ".join(f"'{site}'" for site in self.site_names)
        wait_for(lambda: int(self.pg.query(f"SELECT count(*) FROM sites WHERE site IN ({names}) "
                                           "AND database_id IS NOT NULL")[0][0]) == len(self.site_names),
                 seconds, f"the centre did not hear from every site within {seconds} s")

    # ---- the centre
    def hub_env(self):
        return dict(self.env, PBXHUB_DB=self.pg.conninfo)

    def start_hub(self):
        log = open(os.path.join(self.work, "pbxhub.log"), "a")
        self.hub = subprocess.Popen([self.pbxhub, "run", "--broker", self.broker.url, "--db", self.pg.conninfo],
                                    stdout=log, stderr=subprocess.STDOUT, env=self.hub_env())

    def hub_cli(self, *args):
        result = subprocess.run([self.pbxhub, *args], capture_output=True, text=True, env=self.hub_env(),
                                timeout=30)
        if result.returncode != 0:
            raise AssertionError(f"pbxhub {' '.join(args)}: {result.returncode} {result.stdout} {result.stderr}")
        return result.stdout

    # ---- the sites
    def start_sim(self, site, seed):
        out = os.path.join(self.work, f"{site}.sim")
        self.sims[site] = subprocess.Popen(
            [self.pbxsim, "--traffic", self.traffic, "--rate", str(self.rate),
             "--backlog-records", str(self.backlog), "--seed", str(seed),
             "--stats-every", "0", "--ledger", os.path.join(self.work, f"{site}.ledger")],
            stdout=open(out, "w"), stderr=subprocess.STDOUT, env=self.env)
        device = wait_for(lambda: read_device(out), 10, f"{site}: pbxsim printed no device")
        self.devices[site] = device

    def start_host(self, site, db=None, name=None, broker=None, extra=(), env=None):
        """site's exchange through a pbxhost: its database (default site_db), forwarding as name
        (default site) to broker (default the chain's)."""
        log = open(os.path.join(self.work, f"{site}.host"), "a")
        self.hosts[site] = subprocess.Popen(
            [self.pbxhost, "--db", db or self.site_db(site), "run", "--device", self.devices[site],
             "--library", self.library, "--trace-dir", self.work, "--port-number", str(self.site_names.index(site) + 1),
             "--restart-pause", "500", "--lock-dir", self.work,
             "--forward", (broker or self.broker).url, "--site", name or site,
             "--confirm-timeout", str(self.confirm_timeout), *extra],
            stdout=log, stderr=subprocess.STDOUT, env=env or self.env)

    def host_log(self, site):
        with open(os.path.join(self.work, f"{site}.host"), errors="replace") as f:
            return f.read()

    def stop_host(self, site):
        process = self.hosts.pop(site)
        process.send_signal(signal.SIGINT)
        process.wait(timeout=30)

    def site_db(self, site):
        return os.path.join(self.work, f"{site}.db")

    def site_rows(self, site, table, where=""):
        if not os.path.exists(self.site_db(site)):
            return 0
        with sqlite3.connect(f"file:{self.site_db(site)}?mode=ro", uri=True, timeout=10) as db:
            try:
                return db.execute(f"SELECT count(*) FROM {table} {where}").fetchone()[0]
            except sqlite3.OperationalError:
                return 0

    def central_rows(self, site, table):
        rows = self.pg.query(f"SELECT count(*) FROM {table} WHERE site = '{site}'")
        return int(rows[0][0])

    # ---- commands, queued centrally
    def queue_commands(self, batch):
        """One wake-up, one class change and one closing per site, extensions distinct per batch."""
        at = (datetime.datetime.now() + datetime.timedelta(hours=2)).strftime("%H:%M")
        for index, site in enumerate(self.site_names):
            self.hub_cli("wakeup", "--site", site, f"7{batch}{index}", at)
            self.hub_cli("class", "--site", site, f"8{batch}{index}", str(batch + 2))
            self.hub_cli("close", "--site", site, f"9{batch}{index}")
            self.expected_commands[site].append(("wakeup", f"7{batch}{index}", at))
            self.expected_commands[site].append(("class", f"8{batch}{index}", str(batch + 2)))
            self.expected_commands[site].append(("closed", f"9{batch}{index}"))

    def stop_all(self):
        for process in [*self.hosts.values(), *self.sims.values(), self.hub]:
            if process is not None and process.poll() is None:
                process.send_signal(signal.SIGINT)
        for process in [*self.hosts.values(), *self.sims.values(), self.hub]:
            if process is not None:
                try:
                    process.wait(timeout=15)
                except subprocess.TimeoutExpired:
                    process.kill()
                    process.wait()
        self.broker.stop()
        self.pg.stop()


def read_device(path):
    try:
        with open(path) as f:
            for line in f:
                if "listens on " in line:
                    return line.split("listens on ", 1)[1].split()[0]
    except FileNotFoundError:
        pass
    return None


def wait_for(condition, seconds, failure):
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        value = condition()
        if value:
            return value
        time.sleep(0.2)
    raise AssertionError(failure)
