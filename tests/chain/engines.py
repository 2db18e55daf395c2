# SPDX-License-Identifier: Apache-2.0
"""Throwaway MQTT broker and PostgreSQL cluster for the chain's tests.

Python's standard library only. Each engine lives in a directory of the test's
own, listens on the loopback address only, and is stopped by its own process id
(pg_ctl for PostgreSQL); nothing here touches a broker or a cluster it did not
start. Run as root (CI), PostgreSQL runs as the `postgres` user and mosquitto as
`mosquitto`, which own their directories.
"""

import glob
import os
import pwd
import shutil
import signal
import socket
import subprocess
import sys
import time

_MOSQUITTO_PATHS = ["/usr/sbin/mosquitto", "/usr/bin/mosquitto"]


def free_port():
    """A TCP port of 127.0.0.1 nobody listens on just now."""
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def _mosquitto_binary():
    found = shutil.which("mosquitto")
    if found:
        return found
    for path in _MOSQUITTO_PATHS:
        if os.access(path, os.X_OK):
            return path
    return None


def _postgres_bindir():
    """The newest installed PostgreSQL's bin directory (Debian keeps initdb off PATH)."""
    candidates = glob.glob("/usr/lib/postgresql/*/bin/initdb")
    if not candidates:
        initdb = shutil.which("initdb")
        return os.path.dirname(os.path.realpath(initdb)) if initdb else None

    def version(path):
        try:
            return int(path.split("/")[4])
        except (IndexError, ValueError):
            return 0

    return os.path.dirname(max(candidates, key=version))


def require_engines():
    """Exits 77 (CTest's skip) with the reason when an engine is missing."""
    missing = []
    if _mosquitto_binary() is None:
        missing.append("mosquitto (Debian's mosquitto)")
    if _postgres_bindir() is None:
        missing.append("PostgreSQL's initdb (Debian's postgresql)")
    for tool in ("mosquitto_pub", "mosquitto_sub"):
        if shutil.which(tool) is None:
            missing.append(tool + " (Debian's mosquitto-clients)")
    if missing:
        print("skipped: not installed: " + ", ".join(missing))
        sys.exit(77)


def stop_on_sigterm():
    """SIGTERM (CTest's time-out, a Ctrl-C'd script's parent) ends the program through its
    finally blocks, so the engines it started are stopped rather than left running."""
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(143))


def wait_for(condition, seconds, what):
    """Polls condition every 50 ms; TimeoutError naming what after seconds."""
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        if condition():
            return
        time.sleep(0.05)
    raise TimeoutError("no " + what + " within %g s" % seconds)


def _give_to(user, path):
    """Makes path (recursively) the user's, when we are root; else nothing."""
    if os.geteuid() != 0:
        return
    entry = pwd.getpwnam(user)
    for root, dirs, files in os.walk(path):
        for name in [root] + [os.path.join(root, n) for n in dirs + files]:
            os.chown(name, entry.pw_uid, entry.pw_gid)


def _open_path_to(path):
    """Lets other users pass through every directory above path (mkdtemp's are 0700)."""
    if os.geteuid() != 0:
        return
    parent = os.path.dirname(os.path.abspath(path))
    while parent not in ("/", ""):
        mode = os.stat(parent).st_mode
        if mode & 0o001 == 0:
            os.chmod(parent, mode | 0o011)
        parent = os.path.dirname(parent)


def make_tls_files(directory):
    """A CA and the broker's certificate for 127.0.0.1 (openssl); their paths."""
    os.makedirs(directory, exist_ok=True)
    files = {name: os.path.join(directory, name + ".pem")
             for name in ("ca", "ca-key", "server", "server-key")}
    csr = os.path.join(directory, "server.csr")
    ext = os.path.join(directory, "server.ext")
    with open(ext, "w") as f:
        f.write("subjectAltName=IP:127.0.0.1\n")

    def openssl(*args):
        subprocess.run(["openssl"] + list(args), check=True, timeout=60,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

    openssl("req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2",
            "-subj", "/CN=pbx test CA", "-keyout", files["ca-key"], "-out", files["ca"])
    openssl("req", "-newkey", "rsa:2048", "-nodes", "-subj", "/CN=127.0.0.1",
            "-keyout", files["server-key"], "-out", csr)
    openssl("x509", "-req", "-in", csr, "-CA", files["ca"], "-CAkey", files["ca-key"],
            "-CAcreateserial", "-days", "2", "-extfile", ext, "-out", files["server"])
    return files


class Mosquitto:
    """A broker on 127.0.0.1 with persistence in workdir; with tls (make_tls_files'
    result) it listens for mqtts:// only."""

    def __init__(self, workdir, port=None, tls=None, logins=None):
        self.workdir = os.path.join(os.path.abspath(workdir), "mosquitto")
        self.port = port or free_port()
        self.url = ("mqtts://127.0.0.1:%d" if tls else "mqtt://127.0.0.1:%d") % self.port
        self.process = None
        os.makedirs(self.workdir, exist_ok=True)
        self.conf = os.path.join(self.workdir, "mosquitto.conf")
        lines = [
            "listener %d 127.0.0.1" % self.port,
            # logins: (password file, access list): every client logs in, as at the centre.
            "allow_anonymous %s" % ("false" if logins else "true"),
            "persistence true",
            "persistence_location %s/" % self.workdir,
            "autosave_interval 1",
            "max_queued_messages 1000000",
            "max_queued_bytes 0",
            "log_dest file %s/mosquitto.log" % self.workdir,
        ]
        if logins:
            lines += ["use_username_as_clientid true", "password_file " + logins[0],
                      "acl_file " + logins[1]]
        if tls:
            lines += ["cafile " + tls["ca"], "certfile " + tls["server"],
                      "keyfile " + tls["server-key"]]
        if os.geteuid() == 0:
            lines.append("user mosquitto")
        with open(self.conf, "w") as f:
            f.write("\n".join(lines) + "\n")

    def start(self):
        _open_path_to(self.workdir)
        _give_to("mosquitto", self.workdir)
        self.process = subprocess.Popen([_mosquitto_binary(), "-c", self.conf],
                                        stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

        def listening():
            if self.process.poll() is not None:
                raise RuntimeError("mosquitto ended at once; see " + self.workdir)
            try:
                with socket.create_connection(("127.0.0.1", self.port), timeout=0.2):
                    return True
            except OSError:
                return False

        wait_for(listening, 10, "broker on port %d" % self.port)
        return self

    def stop(self):
        """SIGTERM, and waits: the broker writes its persistence file on the way out."""
        if self.process and self.process.poll() is None:
            self.process.send_signal(signal.SIGTERM)
            try:
                self.process.wait(timeout=10)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()
        self.process = None

    def kill(self):
        if self.process and self.process.poll() is None:
            self.process.kill()
            self.process.wait()
        self.process = None


class Postgres:
    """A cluster of its own in workdir: initdb once, a free port on 127.0.0.1, its
    unix socket in workdir, local connections trusted (a throwaway cluster)."""

    def __init__(self, workdir, durable=False):
        # durable: fsync on, as a production cluster (the benchmarks); the tests run
        # without it (a clean stop or restart still writes everything).
        self.durable = durable
        self.workdir = os.path.join(os.path.abspath(workdir), "postgres")
        self.data = os.path.join(self.workdir, "data")
        self.socket_dir = self.workdir
        self.log = os.path.join(self.workdir, "postgres.log")
        self.bindir = _postgres_bindir()
        self.port = free_port()
        self.database = "pbxhub"
        self.conninfo = "host=%s port=%d dbname=%s user=postgres" % (
            self.socket_dir, self.port, self.database)
        self.started = False

    def _run(self, args, timeout=60, check=True):
        command = [os.path.join(self.bindir, args[0])] + args[1:]
        if os.geteuid() == 0:
            command = ["runuser", "-u", "postgres", "--"] + command
        return subprocess.run(command, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                              timeout=timeout, check=check, text=True)

    def _pg_ctl(self, action, *extra):
        options = "-p %d -k %s -c listen_addresses=127.0.0.1" % (self.port, self.socket_dir)
        if not self.durable:
            options += " -c fsync=off"
        return self._run(["pg_ctl", "-D", self.data, "-l", self.log, "-w", "-t", "30",
                          "-o", options, action] + list(extra))

    def _ready(self):
        r = self._run(["pg_isready", "-q", "-h", self.socket_dir, "-p", str(self.port),
                       "-t", "1"], timeout=10, check=False)
        return r.returncode == 0

    def start(self):
        os.makedirs(self.workdir, exist_ok=True)
        _open_path_to(self.workdir)
        _give_to("postgres", self.workdir)
        fresh = not os.path.exists(os.path.join(self.data, "PG_VERSION"))
        if fresh:
            self._run(["initdb", "-D", self.data, "-U", "postgres", "-A", "trust",
                       "-E", "UTF8", "--locale=C", "--no-sync"])
        self._pg_ctl("start")
        wait_for(self._ready, 30, "PostgreSQL on port %d" % self.port)
        self.started = True
        if fresh:
            self._run(["createdb", "-h", self.socket_dir, "-p", str(self.port), "-U", "postgres",
                       self.database])
        return self

    def stop(self):
        if self.started:
            self._pg_ctl("stop", "-m", "fast")
            self.started = False

    def restart(self):
        self._pg_ctl("restart", "-m", "fast")
        wait_for(self._ready, 30, "PostgreSQL back on port %d" % self.port)
        self.started = True

    def query(self, sql):
        """The rows of sql as tuples of texts (NULL as None), through psql."""
        r = subprocess.run([os.path.join(self.bindir, "psql"),
                            self.conninfo, "-X", "-At", "-v", "ON_ERROR_STOP=1",
                            "-F", "\x1f", "-P", "null=\x1e", "-c", sql],
                           stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=30, text=True)
        if r.returncode != 0:
            raise RuntimeError("psql: " + r.stderr.strip())
        rows = []
        for line in r.stdout.split("\n"):
            if line == "":
                continue
            rows.append(tuple(None if v == "\x1e" else v for v in line.split("\x1f")))
        return rows
