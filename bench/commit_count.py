#!/usr/bin/env python3
"""Write transactions and disk flushes of the server, per command.

    python3 bench/commit_count.py [--build DIR] [--kxs PATH] [--files 2000] [--db postgresql://...]

Runs one kxs on a SQLite root under strace and counts, for each command of
the scale-out loop (edit 2 files, submit them, sync the other client's change)
and for a first sync of --files files:

  write tx   SQLite write transactions begun (the WAL write lock taken)
  flushes    fdatasync/fsync calls of the server (the database's and the
             contents' together)

With --db the metadata is in that (empty) PostgreSQL database instead, and
"write tx" counts the transaction ids the database handed out (one per
transaction that wrote a row); flushes are not counted there.

The sync rows are read once the server has recorded what the client placed
(it does so after the client has finished). Needs strace (and psql with --db).
"""
import argparse
import os
import pathlib
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time

ROOT = pathlib.Path(__file__).resolve().parent.parent
PASSWORD = "bench-pw-1"
# BEGIN IMMEDIATE in WAL mode: the exclusive lock on the write-lock byte of
# the shared-memory index (offset 120).
WRITE_LOCK = re.compile(r"fcntl\(\d+, F_SETLK, \{l_type=F_WRLCK, l_whence=SEEK_SET, l_start=120, l_len=1")
FLUSH = re.compile(r"\b(fdatasync|fsync)\(")


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_port(port):
    deadline = time.monotonic() + 30
    while time.monotonic() < deadline:
        try:
            socket.create_connection(("127.0.0.1", port), timeout=1).close()
            return
        except OSError:
            time.sleep(0.05)
    sys.exit("kxs did not start")


def children(pid):
    found = []
    for task in pathlib.Path("/proc/%d/task" % pid).glob("*"):
        try:
            found += [int(x) for x in (task / "children").read_text().split()]
        except OSError:
            pass
    return found


class NextXid:
    """The next transaction id of a PostgreSQL database: read without taking one."""

    def __init__(self, url):
        self.url = url

    def counts(self):
        out = subprocess.run(["psql", "-Atqc", "SELECT pg_snapshot_xmax(pg_current_snapshot())", self.url],
                             check=True, capture_output=True, text=True).stdout
        return int(out.strip()), 0

    def settle(self):
        time.sleep(1.0)


class Trace:
    def __init__(self, path):
        self.path = path
        self.seen = 0

    def counts(self):
        text = self.path.read_text(errors="replace").splitlines()
        return sum(1 for l in text if WRITE_LOCK.search(l)), sum(1 for l in text if FLUSH.search(l))

    def settle(self):
        """Waits until the trace has stopped growing (the server is idle)."""
        last = -1
        while True:
            time.sleep(0.3)
            size = self.path.stat().st_size
            if size == last:
                return
            last = size


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", default=str(ROOT / "build" / "dev"))
    ap.add_argument("--kxs")
    ap.add_argument("--files", type=int, default=2000)
    ap.add_argument("--db", help="an empty PostgreSQL database to keep the metadata in")
    args = ap.parse_args()
    build = pathlib.Path(args.build).resolve()
    binary = args.kxs or str(build / "kxs")
    base = pathlib.Path(tempfile.mkdtemp(prefix="kx-commit-count-"))
    os.environ["HOME"] = str(base / "home")
    os.environ["XDG_CONFIG_HOME"] = str(base / "config")
    sys.path.insert(0, str(build))
    out = os.fdopen(os.dup(1), "w")
    sys.stdout.flush()
    os.dup2(os.open(os.devnull, os.O_WRONLY), 1)
    import kxm

    proc = None
    try:
        root = base / "repo"
        db = ["--db", args.db] if args.db else []
        subprocess.run([binary, "init", "--root", str(root), *db, "--admin", "admin"], check=True,
                       env=dict(os.environ, KXS_PASSWORD=PASSWORD), stdout=subprocess.DEVNULL)
        port = free_port()
        log = base / "strace.log"
        serve = [binary, "serve", "--root", str(root), *db, "--listen", "127.0.0.1:%d" % port]
        if args.db:
            proc = subprocess.Popen(serve, stderr=subprocess.DEVNULL, stdin=subprocess.DEVNULL)
            trace = NextXid(args.db)
        else:
            proc = subprocess.Popen(["strace", "-f", "-qq", "-e", "trace=fcntl,fdatasync,fsync", "-o", str(log),
                                     *serve], stderr=subprocess.DEVNULL, stdin=subprocess.DEVNULL)
            trace = Trace(log)
        wait_port(port)
        address = "127.0.0.1:%d" % port
        admin = kxm.KX(address, "admin", "", PASSWORD)
        admin.connect()

        def client(name, mapping):
            path = base / "clients" / name
            path.mkdir(parents=True)
            admin.workspace_add(name, str(path), mapping, "", 0)
            kx = kxm.KX(address, "admin", name, PASSWORD)
            kx.connect()
            return kx, path

        rows = []

        def measure(label, call):
            trace.settle()
            before = trace.counts()
            call()
            trace.settle()
            after = trace.counts()
            rows.append((label, after[0] - before[0], after[1] - before[1]))

        a, root_a = client("a", "//p/-->/")
        b, root_b = client("b", "//p/-->/")
        for kx, path, who in ((a, root_a, "a"), (b, root_b, "b")):
            (path / who).mkdir()
            for k in range(2):
                (path / who / ("f%d.txt" % k)).write_text("%s %d first\n" % (who, k))
            kx.add([str(path / who) + "/"])
            kx.submit([], "first")
        a.sync(["//p/..."])
        b.sync(["//p/..."])
        for step in range(2):
            for kx, path, who in ((a, root_a, "a"), (b, root_b, "b")):
                names = ["//p/%s/f%d.txt" % (who, k) for k in range(2)]
                measure("edit 2 files", lambda: kx.edit(names))
                for k in range(2):
                    (path / who / ("f%d.txt" % k)).write_text("%s %d step %d\n" % (who, k, step))
                measure("submit 2 files", lambda: kx.submit(names, "step"))
            measure("sync 2 files", lambda: a.sync(["//p/..."]))
            measure("sync 2 files", lambda: b.sync(["//p/..."]))
        measure("no-op sync", lambda: a.sync(["//p/..."]))

        c, root_c = client("c", "//p/many/-->/")
        for i in range(args.files):
            folder = root_c / ("d%d" % (i // 1000))
            folder.mkdir(exist_ok=True)
            (folder / ("f%05d.txt" % i)).write_bytes(b"%08d" % i * 512)
        c.add([str(root_c) + "/"])
        measure("submit %d files" % args.files, lambda: c.submit([], "many"))
        d, _ = client("d", "//p/many/-->/")
        measure("sync %d files" % args.files, lambda: d.sync(["//p/many/..."]))

        out.write("%-22s %9s %8s\n" % ("command", "write tx", "flushes"))
        seen = []
        for label, tx, flushes in rows:
            if (label, tx, flushes) in seen:
                continue
            seen.append((label, tx, flushes))
            out.write("%-22s %9d %8d\n" % (label, tx, flushes))
        out.flush()
    finally:
        if proc:
            # Stopping strace would leave the server running: the server is stopped, strace follows.
            for pid in children(proc.pid) if not args.db else [proc.pid]:
                os.kill(pid, signal.SIGTERM)
            try:
                proc.wait(30)
            except subprocess.TimeoutExpired:
                proc.kill()
                proc.wait()
        subprocess.run(["chmod", "-R", "u+w", str(base)], check=False)
        shutil.rmtree(base, ignore_errors=True)


if __name__ == "__main__":
    main()
