#!/usr/bin/env python3
# SPDX-License-Identifier: Apache-2.0
"""The chain's scale figure: N hotels publishing a busy day each into one broker and one pbxhub.

For each N: a fresh mosquitto and a fresh PostgreSQL database, pbxhub, and pbx_bench_chain_sites
(N pbxhost stores and forwarders in one process; see its header). Two runs per N:
  stored   the day already in every store when forwarding starts: records per second into
           PostgreSQL (rows / time from the first to the last central commit)
  paced    the day committed as it happens, compressed into PACED seconds: the delay from a
           site's commit to the central commit (median, p99)
Prints a Markdown table.

  run.py BUILD_DIR [N ...]     (default N: 1 10 50; PBX_BENCH_CHAIN_PACED seconds [240])

With PBX_BENCH_CHAIN_OUT=FILE the table also goes to FILE (bench/chain.md), with the method, the
machine and the commit. About 3 + 4 minutes for each N at the default pace.
"""

import os
import subprocess
import sys
import tempfile
import time

here = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(here, "..", "..", "tests", "chain"))
import engines  # noqa: E402

TABLES = ["call_records", "wakeups", "room_status", "alarm_acks", "alarms", "class_reports"]
PACED = float(os.environ.get("PBX_BENCH_CHAIN_PACED", "240"))


def union(columns):
    return " UNION ALL ".join(f"SELECT {columns} FROM {t}" for t in TABLES)


def one_run(build, n, paced, work):
    broker = engines.Mosquitto(os.path.join(work, f"broker-{n}-{paced}"))
    pg = engines.Postgres(os.path.join(work, f"pg-{n}-{paced}"), durable=True)
    hub = None
    try:
        pg.start()
        broker.start()
        env = dict(os.environ, PBXHUB_DB=pg.conninfo)
        pbxhub = os.path.join(build, "tools", "hub", "pbxhub")
        subprocess.run([pbxhub, "migrate"], env=env, check=True, capture_output=True)
        hub = subprocess.Popen([pbxhub, "run", "--broker", broker.url, "--db", pg.conninfo], env=env,
                               stdout=open(os.path.join(work, f"hub-{n}-{paced}.log"), "w"),
                               stderr=subprocess.STDOUT)
        time.sleep(1)
        sites_dir = os.path.join(work, f"sites-{n}-{paced}")
        os.makedirs(sites_dir)
        args = [os.path.join(build, "bench", "pbx_bench_chain_sites"), "--sites", str(n), "--broker", broker.url,
                "--dir", sites_dir]
        if paced:
            args += ["--paced", str(PACED)]
        out = subprocess.run(args, check=True, capture_output=True, text=True).stdout.split()
        records = int(out[out.index("records") + 1])
        rows = int(pg.query(f"SELECT count(*) FROM ({union('key')}) r")[0][0])
        stats = pg.query(
            "SELECT extract(epoch FROM max(central_at) - min(central_at)),"
            " percentile_cont(0.5) WITHIN GROUP (ORDER BY extract(epoch FROM central_at - site_committed_at)),"
            " percentile_cont(0.99) WITHIN GROUP (ORDER BY extract(epoch FROM central_at - site_committed_at))"
            f" FROM ({union('central_at, site_committed_at')}) r")[0]
        span, median, p99 = (float(v) for v in stats)
        return {"records": records, "rows": rows, "span": span, "median": median * 1000, "p99": p99 * 1000}
    finally:
        if hub is not None:
            hub.terminate()
            hub.wait(timeout=30)
        broker.stop()
        pg.stop()


def write_markdown(path, table):
    commit = subprocess.run(["git", "-C", here, "rev-parse", "--short", "HEAD"], capture_output=True,
                            text=True).stdout.strip() or "unknown"
    cpu = next((l.split(":", 1)[1].strip() for l in open("/proc/cpuinfo") if l.startswith("model name")), "?")
    with open(path, "w") as f:
        f.write(f"""# Many hotels: the scale figure

Written by `bench/chain/run.py` (`./pbx.sh bench-chain`) on {time.strftime('%Y-%m-%d %H:%M UTC', time.gmtime())},
commit {commit}, {os.cpu_count()} cores ({cpu}), everything on this one machine over loopback.

For each N: one mosquitto (persistence on), one PostgreSQL 15 cluster (fsync on, as in
production), one `pbxhub run` (batches of 500), and one process, `pbx_bench_chain_sites`, with N
sites: each an SQLite store of pbxhost's own (`Store`, one fsync per record, as the link writes)
and pbxhost's own forwarder (its thread, its connection, its MQTT session, window 500). The
records are the traffic generator's busy day (pbxsim's `busy` profile: 240 calls, 60 room
statuses, 6 alarms and 6 class reports an hour) with a seed per site. The driver and the serial
line are not in the loop (their figures are in RESULTS.md: a line carries at most 9 records a
second).

- **stored**: each site's whole day is in its store when the forwarders start, as after a long
  WAN outage. Records per second into PostgreSQL: the rows over the time from the first to the
  last central commit. The delays here are mostly waiting in the outbox.
- **paced**: each site commits its day as the day goes, compressed into {PACED:.0f} seconds (a
  busy hotel's day {86400 / PACED:.0f} times faster than real), with the forwarders running. Delay:
  from the site's commit (`committed_at` in the outbox) to the central commit (`central_at`),
  median and 99th percentile over every row.

Every row of every site was in PostgreSQL once at the end of each run (the run stops when every
outbox is empty, which needs the centre's confirmation of each row).

""")
        f.write("\n".join(table) + "\n")


def main():
    if len(sys.argv) < 2:
        print(__doc__)
        return 64
    engines.require_engines()
    engines.stop_on_sigterm()
    build = os.path.abspath(sys.argv[1])
    counts = [int(a) for a in sys.argv[2:]] or [1, 10, 50]
    work = tempfile.mkdtemp(prefix="pbx-chain-bench-")
    os.chmod(work, 0o755)
    table = []
    out = os.environ.get("PBX_BENCH_CHAIN_OUT")

    def line(text):
        print(text, flush=True)
        table.append(text)

    line("| sites | records (a busy day each) | stored: records/s into PostgreSQL | stored: delay median / p99 |"
          f" paced ({PACED:.0f} s a day): records/s offered | paced: delay median / p99 |")
    line("|---:|---:|---:|---:|---:|---:|")
    for n in counts:
        stored = one_run(build, n, False, work)
        paced = one_run(build, n, True, work)
        for run in (stored, paced):
            if run["rows"] != run["records"]:
                print(f"warning: N={n}: {run['rows']} rows central of {run['records']} records", file=sys.stderr)
        line(f"| {n} | {stored['records']:,} | {stored['rows'] / stored['span']:,.0f} |"
              f" {stored['median'] / 1000:.1f} s / {stored['p99'] / 1000:.1f} s |"
              f" {paced['records'] / PACED:,.0f} | {paced['median']:.0f} ms / {paced['p99']:.0f} ms |")
    subprocess.run(["rm", "-rf", work])
    if out:
        write_markdown(out, table)
    return 0


if __name__ == "__main__":
    sys.exit(main())
