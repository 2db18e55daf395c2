#!/usr/bin/env python3
# SPDX-License-Identifier: Apache-2.0
"""pbxhub to a broker over TLS (mqtts://, --broker-ca), and a broker password from
the environment (smoke test, real time). Usage: hub_tls_smoke.py PBXHUB"""

import os
import shutil
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "chain"))
import engines  # noqa: E402

import hub_smoke  # noqa: E402


def main():
    program = sys.argv[1]
    engines.require_engines()
    engines.stop_on_sigterm()
    if shutil.which("openssl") is None:
        print("skipped: openssl is not installed")
        sys.exit(77)
    work = tempfile.mkdtemp(prefix="pbxhub-tls-")
    pg = engines.Postgres(work)
    broker = engines.Mosquitto(work, tls=engines.make_tls_files(os.path.join(work, "mosquitto")))
    hub = None
    passed = False
    try:
        pg.start()
        broker.start()
        ca = os.path.join(broker.workdir, "ca.pem")
        log = os.path.join(work, "pbxhub.log")
        # Without the CA the system's store does not know the broker's certificate.
        unknown = subprocess.Popen([program, "run", "--broker", broker.url, "--db", pg.conninfo],
                                   stderr=open(log + ".unknown", "w"))
        engines.wait_for(lambda: "no broker" in open(log + ".unknown").read(), 10,
                         "the unknown certificate refused")
        unknown.terminate()
        assert unknown.wait(timeout=15) == 0
        hub = subprocess.Popen([program, "run", "--broker", broker.url, "--db", pg.conninfo,
                                "--broker-ca", ca, "--broker-user", "pbxhub"],
                               env=dict(os.environ, PBXHUB_BROKER_PASSWORD="not logged"),
                               stderr=open(log, "w"))
        engines.wait_for(lambda: "connected to the broker" in open(log).read(), 10,
                         "pbxhub connected over TLS")
        subprocess.run(["mosquitto_pub", "-h", "127.0.0.1", "-p", str(broker.port), "--cafile", ca,
                        "-q", "1", "-t", "pbx/zagreb-1/records/call_records",
                        "-m", hub_smoke.call_record(1)], check=True, timeout=30)
        engines.wait_for(lambda: pg.query("SELECT count(*) FROM call_records") == [("1",)], 10,
                         "the row stored")
        hub.terminate()
        assert hub.wait(timeout=15) == 0
        assert "not logged" not in open(log).read()
        print("pbxhub TLS smoke: ok")
        passed = True
    finally:
        if hub and hub.poll() is None:
            hub.kill()
            hub.wait()
        broker.stop()
        pg.stop()
        if passed:  # a failed run's directory stays for a look
            shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
