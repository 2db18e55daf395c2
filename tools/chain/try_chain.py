#!/usr/bin/env python3
# SPDX-License-Identifier: Apache-2.0
"""A hotel chain on this machine, to try it: two hotels (each a simulated exchange on a
pseudo-terminal and pbxhost forwarding to the centre) and the centre (mosquitto, pbxhub and a
throwaway PostgreSQL cluster), all on loopback, for SECONDS; then what the centre holds.

  try_chain.py BUILD_DIR [SECONDS]        (./pbx.sh chain [SECONDS]; default 40)

Everything runs in a new directory /tmp/pbx-chain-XXXXXX/ (kept, its path printed): the sites'
databases and logs, the broker's and the cluster's files. Nothing is left running.
"""

import os
import subprocess
import sys
import tempfile
import time

here = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(here, "..", "..", "tests", "chain"))
import engines  # noqa: E402
from chain_run import Chain  # noqa: E402

SITES = ["hotel-a", "hotel-b"]


def main():
    if len(sys.argv) < 2:
        print(__doc__)
        return 64
    build = os.path.abspath(sys.argv[1])
    seconds = float(sys.argv[2]) if len(sys.argv) > 2 else 40
    engines.require_engines()
    engines.stop_on_sigterm()
    work = tempfile.mkdtemp(prefix="pbx-chain-")
    os.chmod(work, 0o755)
    chain = Chain(work, os.path.join(build, "tools/sim/app/pbxsim"), os.path.join(build, "tools/host/pbxhost"),
                  os.path.join(build, "tools/hub/pbxhub"), os.path.join(build, "tools/host/libpbxdriver.so"),
                  sites=SITES, backlog=80, confirm_timeout=10)
    try:
        chain.start_all()
        chain.say(f"centre: broker {chain.broker.url}, PostgreSQL {chain.pg.conninfo}")
        chain.wait_until_known()
        for site in SITES:
            chain.say(f"{site}: pbxsim on {chain.devices[site]}, pbxhost --forward {chain.broker.url} --site {site}")
        at = time.strftime("%H:%M", time.localtime(time.time() + 3600))
        chain.say(f"pbxhub wakeup --site hotel-a 101 {at}: "
                  f"{chain.hub_cli('wakeup', '--site', 'hotel-a', '101', at).strip()}")
        time.sleep(seconds)
        print("\n$ pbxhub sites")
        print(chain.hub_cli("sites"), end="")
        print("\n$ pbxhub commands")
        print(chain.hub_cli("commands"), end="")
        calls = chain.hub_cli("calls").splitlines()
        print(f"\n$ pbxhub calls    ({len(calls) - 1} lines, the first ten)")
        print("\n".join(calls[:11]))
        for site in SITES:
            stored = chain.site_rows(site, "call_records")
            central = chain.central_rows(site, "call_records")
            print(f"{site}: {stored} call records on the site, {central} at the centre, "
                  f"{chain.site_rows(site, 'outbox')} rows in its outbox")
    finally:
        chain.stop_all()
    print(f"\nthe sites' databases, logs and traces: {work}")
    print(f"look at a site: {os.path.join(build, 'tools/host/pbxhost')} --db {chain.site_db(SITES[0])} calls")
    return 0


if __name__ == "__main__":
    sys.exit(main())
