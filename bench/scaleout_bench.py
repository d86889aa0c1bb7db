#!/usr/bin/env python3
"""Scale-out: clients submitting and syncing small changes for a fixed time through

  (a) one kxs process on the SQLite root,
  (b) one kxs process on PostgreSQL,
  (c) two kxs processes on one root and one PostgreSQL database, the clients
      split across both,

in the same run, interleaved round by round:

    python3 bench/scaleout_bench.py [--build DIR] [--seconds 30] [--clients 8] [--rounds 1]
                                    [--only a,b,c] [--perf]

Prints per setup the aggregate changes/s and files/s (submitted, synced), p95
per command, each server's peak RSS, the processor seconds per change of the
kxs processes, the PostgreSQL backends and the clients, the load average; then
the ratio of changes/s (c)/(a). Target: >= 1.5.

The PostgreSQL cluster is a throw-away one (scripts/pg-cluster) with fsync on,
like SQLite's synchronous FULL; it is stopped and removed at the end, with every
other process started. --perf records each kxs of (c) with `perf record -g`
during the timed part and prints the top of its report.
"""
import argparse
import json
import os
import pathlib
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time

ROOT = pathlib.Path(__file__).resolve().parent.parent
CLIENT = pathlib.Path(__file__).resolve().parent / "scaleout_client.py"
PASSWORD = "bench-pw-1"
ADMIN_PASSWORD = "bench-admin-1"
SETUPS = {"a": ("one process, SQLite", False, 1), "b": ("one process, PostgreSQL", True, 1),
          "c": ("two processes, PostgreSQL", True, 2)}


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def clock_ticks():
    return os.sysconf("SC_CLK_TCK")


def cpu_seconds(pid, children=False):
    """Processor seconds of a process (and of its reaped children)."""
    try:
        fields = pathlib.Path(f"/proc/{pid}/stat").read_text().rsplit(")", 1)[1].split()
    except FileNotFoundError:
        return 0.0
    ticks = int(fields[11]) + int(fields[12])
    if children:
        ticks += int(fields[13]) + int(fields[14])
    return ticks / clock_ticks()


def postgres_cpu(postmaster):
    """The cluster's processor seconds: the postmaster, its reaped backends and the live ones."""
    total = cpu_seconds(postmaster, children=True)
    for entry in pathlib.Path("/proc").iterdir():
        if entry.name.isdigit():
            try:
                stat = (entry / "stat").read_text().rsplit(")", 1)[1].split()
            except (FileNotFoundError, ProcessLookupError):
                continue
            if int(stat[1]) == postmaster:
                total += (int(stat[11]) + int(stat[12])) / clock_ticks()
    return total


def peak_rss(pid):
    for line in pathlib.Path(f"/proc/{pid}/status").read_text().splitlines():
        if line.startswith("VmHWM:"):
            return line.split(":", 1)[1].strip()
    return "?"


def percentile(values, fraction):
    values = sorted(values)
    return values[min(len(values) - 1, int(fraction * len(values)))] if values else float("nan")


def load_average():
    return "/".join(f"{x:.1f}" for x in os.getloadavg())


def psql_rows(url, sql):
    out = subprocess.run(["psql", "-X", "-A", "-t", "-q", "-F", " ", "-d", url, "-c", sql], capture_output=True,
                         text=True, timeout=60, check=True).stdout
    return [line.split() for line in out.splitlines() if line.strip()]


def database_counters(url):
    """Commits of this database, and the cluster's WAL flushes (fsyncs) and their milliseconds."""
    (commits,), = psql_rows(url, "SELECT xact_commit FROM pg_stat_database WHERE datname = current_database()")
    syncs, sync_ms = psql_rows(url, "SELECT wal_sync, wal_sync_time FROM pg_stat_wal")[0]
    return int(commits), int(syncs), float(sync_ms)


class LockSampler:
    """Samples, five times a second, how many transactions wait for an advisory lock
    (the writers' lock: the serving lock is only waited for at start)."""

    def __init__(self, url, out):
        self.out = out
        query = ("SELECT count(*) FILTER (WHERE NOT granted) FROM pg_locks WHERE locktype = 'advisory' "
                 "AND database = (SELECT oid FROM pg_database WHERE datname = current_database())")
        self.proc = subprocess.Popen(["psql", "-X", "-A", "-t", "-q", "-d", url], stdin=subprocess.PIPE,
                                     stdout=open(out, "w"), stderr=subprocess.DEVNULL, text=True)
        self.proc.stdin.write(query + " \\watch 0.2\n")
        self.proc.stdin.flush()

    def stop(self):
        self.proc.terminate()
        try:
            self.proc.wait(10)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
        samples = [int(x) for x in pathlib.Path(self.out).read_text().split() if x.isdigit()]
        if not samples:
            return "no samples"
        busy = sum(1 for x in samples if x) / len(samples)
        return f"{sum(samples) / len(samples):.2f} on average, some waiting in {busy:.0%} of {len(samples)} samples"


class Cluster:
    def __init__(self, work):
        self.folder = work / "pg"
        env = dict(os.environ, KX_PG_FSYNC="on")
        started = subprocess.run([str(ROOT / "scripts" / "pg-cluster"), "start", str(self.folder), str(free_port())],
                                 env=env, capture_output=True, text=True, timeout=180)
        if started.returncode != 0:
            self.stop()
            sys.exit("scripts/pg-cluster start failed:\n" + started.stderr)
        self.url = started.stdout.strip()
        # WAL flush times, for where the time of a commit goes; the super user reaches
        # the cluster only through its socket folder.
        sockets = (self.folder / "socket_dir").read_text().strip()
        port = self.url.rsplit(":", 1)[1].split("/")[0]
        subprocess.run(["psql", "-X", "-q", "-h", sockets, "-p", port, "-U", "postgres", "-d", "postgres", "-c",
                        "ALTER SYSTEM SET track_wal_io_timing = on", "-c", "SELECT pg_reload_conf()"],
                       check=True, capture_output=True, timeout=60)
        self.postmaster = int((self.folder / "data" / "postmaster.pid").read_text().split()[0])
        self.count = 0

    def fresh_database(self):
        self.count += 1
        name = f"kxbench{self.count}"
        subprocess.run(["psql", "-X", "-q", "-v", "ON_ERROR_STOP=1", "-d", self.url, "-c",
                        f"CREATE DATABASE {name} TEMPLATE template0 ENCODING 'UTF8' LC_COLLATE 'C' LC_CTYPE 'C'"],
                       check=True, capture_output=True, timeout=60)
        return self.url[: self.url.rfind("/") + 1] + name

    def stop(self):
        subprocess.run([str(ROOT / "scripts" / "pg-cluster"), "stop", str(self.folder)], check=False, timeout=120)


class Server:
    def __init__(self, kxs, root, db, log):
        self.log = open(log, "wb")
        self.log_path = log
        args = [kxs, "serve", "--root", str(root), "--listen", "127.0.0.1:0"] + (["--db", db] if db else [])
        self.proc = subprocess.Popen(args, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=self.log)
        marker = f"kxs serving {root} on "
        deadline = time.monotonic() + 60
        while time.monotonic() < deadline:
            text = log.read_text(errors="replace")
            if marker in text:
                self.address = text.split(marker, 1)[1].split()[0]
                return
            if self.proc.poll() is not None:
                break
            time.sleep(0.02)
        self.stop()
        sys.exit("kxs serve did not start:\n" + log.read_text(errors="replace")[-3000:])

    def stop(self):
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(60)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        self.log.close()


def run_setup(args, key, work, cluster, env):
    title, on_postgres, processes = SETUPS[key]
    base = pathlib.Path(tempfile.mkdtemp(prefix=f"setup-{key}-", dir=work))
    root = base / "repo"
    db = cluster.fresh_database() if on_postgres else ""
    db_flags = ["--db", db] if db else []
    subprocess.run([args.kxs, "init", "--root", str(root), "--admin", "admin"] + db_flags, check=True,
                   env=dict(env, KXS_PASSWORD=ADMIN_PASSWORD), capture_output=True, timeout=120)
    servers, clients, perfs, sampler = [], [], [], None
    try:
        servers = [Server(args.kxs, root, db, base / f"kxs{i}.log") for i in range(processes)]
        setup_user(servers[0].address, env)
        go = base / "go"
        outs = []
        for i in range(args.clients):
            cbase = base / f"c{i}"
            for sub in ("ws", "home", "config"):
                (cbase / sub).mkdir(parents=True)
            outs.append(cbase / "out.json")
            cenv = dict(env, HOME=str(cbase / "home"), XDG_CONFIG_HOME=str(cbase / "config"))
            clients.append(subprocess.Popen(
                [sys.executable, str(CLIENT), servers[i % processes].address, "bencher", PASSWORD, str(i),
                 str(cbase / "ws"), str(go), str(outs[-1])], env=cenv, stdout=subprocess.DEVNULL,
                stderr=subprocess.PIPE))
        deadline = time.monotonic() + 300
        while not all(pathlib.Path(str(o) + ".ready").exists() for o in outs):
            if time.monotonic() > deadline or any(c.poll() is not None for c in clients):
                sys.exit("the clients did not get ready:\n" +
                         "\n".join(c.stderr.read().decode(errors="replace") for c in clients if c.poll() is not None))
            time.sleep(0.05)
        if args.perf and key == "c":
            for i, s in enumerate(servers):
                perfs.append(subprocess.Popen(["perf", "record", "-g", "-o", str(base / f"perf{i}.data"), "-p",
                                               str(s.proc.pid)], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL))
        load_before = load_average()
        kxs_cpu = sum(cpu_seconds(s.proc.pid) for s in servers)
        pg_cpu = postgres_cpu(cluster.postmaster) if on_postgres else 0.0
        counters = database_counters(db) if on_postgres else None
        sampler = LockSampler(db, base / "waiters.txt") if on_postgres else None
        began = time.time()
        (base / "go.tmp").write_text(str(began + args.seconds))
        (base / "go.tmp").rename(go)
        errors = []
        for c in clients:
            _, err = c.communicate(timeout=args.seconds + 300)
            if c.returncode:
                errors.append(err.decode(errors="replace")[-2000:])
        elapsed = time.time() - began
        kxs_cpu = sum(cpu_seconds(s.proc.pid) for s in servers) - kxs_cpu
        pg_cpu = (postgres_cpu(cluster.postmaster) - pg_cpu) if on_postgres else 0.0
        database = None
        if on_postgres:
            waiters = sampler.stop()
            after = database_counters(db)
            commits, syncs, sync_ms = (a - b for a, b in zip(after, counters))
            database = (f"{commits / elapsed:.0f} commits/s, {syncs / elapsed:.0f} WAL flushes/s taking "
                        f"{sync_ms / max(syncs, 1):.2f} ms each ({sync_ms / 1000 / elapsed:.0%} of the time); "
                        f"writers waiting for the write lock: {waiters}")
        for p in perfs:
            p.send_signal(signal.SIGINT)
            p.wait(120)
        if errors:
            sys.exit("client processes failed:\n" + "\n".join(errors))
        figures = [json.loads(o.read_text()) for o in outs]
        rss = [peak_rss(s.proc.pid) for s in servers]
        client_cpu = sum(f["cpu"] for f in figures)
        return {"key": key, "title": title, "elapsed": elapsed, "figures": figures, "rss": rss,
                "kxs_cpu": kxs_cpu, "pg_cpu": pg_cpu, "client_cpu": client_cpu,
                "load": f"{load_before} -> {load_average()}", "database": database,
                "perf": [base / f"perf{i}.data" for i in range(len(perfs))]}
    finally:
        for c in clients:
            if c.poll() is None:
                c.kill()
                c.wait()
        if sampler and sampler.proc.poll() is None:
            sampler.proc.kill()
            sampler.proc.wait()
        for p in perfs:
            if p.poll() is None:
                p.kill()
                p.wait()
        for s in servers:
            s.stop()


def setup_user(address, env):
    script = ("import kxm, sys\n"
              "a = kxm.KX(sys.argv[1], 'admin', '', sys.argv[2]); a.connect()\n"
              "a.group_add('benchers'); a.privilege_add('benchers', 'Write', '//', 'bench')\n"
              "a.user_add('bencher', None, sys.argv[3], 'benchers')\n")
    subprocess.run([sys.executable, "-c", script, address, ADMIN_PASSWORD, PASSWORD], env=env, check=True,
                   capture_output=True, timeout=120)


def report(result):
    figures, elapsed = result["figures"], result["elapsed"]
    changes = sum(f["changes"] for f in figures)
    submitted = sum(f["submitted_files"] for f in figures)
    synced = sum(f["synced_files"] for f in figures)
    failures = [m for f in figures for m in f["failures"]]
    lines = [f"({result['key']}) {result['title']}: {changes / elapsed:.1f} changes/s, "
             f"{submitted / elapsed:.1f} files/s submitted, {synced / elapsed:.1f} files/s synced "
             f"({changes} changes in {elapsed:.1f} s; load {result['load']})"]
    p95 = []
    for command in ("edit", "submit", "sync"):
        times = [t for f in figures for t in f["calls"][command]]
        p95.append(f"{command} {percentile(times, 0.95) * 1000:.0f} ms")
    lines.append("      p95: " + ", ".join(p95) + "; peak RSS " + ", ".join(result["rss"]))
    per = max(changes, 1)
    lines.append(f"      processor ms per change: kxs {result['kxs_cpu'] * 1000 / per:.1f}, "
                 f"PostgreSQL {result['pg_cpu'] * 1000 / per:.1f}, clients {result['client_cpu'] * 1000 / per:.1f}")
    if result["database"]:
        lines.append("      database: " + result["database"])
    for command, message in failures[:5]:
        lines.append(f"      FAILED {command}: {message}")
    print("\n".join(lines), flush=True)
    return changes / elapsed


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--build", default=os.environ.get("KX_BUILD", "build"), help="build folder with kxs and kxm")
    parser.add_argument("--seconds", type=float, default=30)
    parser.add_argument("--clients", type=int, default=8)
    parser.add_argument("--rounds", type=int, default=1)
    parser.add_argument("--only", default="a,b,c", help="setups to run, of a,b,c")
    parser.add_argument("--perf", action="store_true", help="perf record the kxs processes of (c)")
    args = parser.parse_args()
    args.build = os.path.abspath(args.build)
    args.kxs = os.path.join(args.build, "kxs")
    if not os.path.exists(args.kxs):
        sys.exit(f"{args.kxs} is missing: build kxs and kxm first")
    keys = [k for k in args.only.split(",") if k in SETUPS]
    work = pathlib.Path(tempfile.mkdtemp(prefix="kxscale-"))
    os.chmod(work, 0o755)  # the cluster's owner (under root: nobody) reaches its folder below it
    env = dict(os.environ, PYTHONPATH=args.build)
    cluster = None
    try:
        if any(SETUPS[k][1] for k in keys):
            cluster = Cluster(work)
        rates = {k: [] for k in keys}
        for round_ in range(args.rounds):
            print(f"round {round_ + 1} of {args.rounds}: {args.clients} clients, {args.seconds:.0f} s each, "
                  f"{os.cpu_count()} cores", flush=True)
            for key in keys:
                result = run_setup(args, key, work, cluster, env)
                rates[key].append(report(result))
                for path in result["perf"]:
                    top = subprocess.run(["perf", "report", "-i", str(path), "--no-children", "--stdio", "-g", "none",
                                          "--percent-limit", "1.5", "--sort", "dso,sym"],
                                         capture_output=True, text=True, timeout=300).stdout
                    print("\n".join(line for line in top.splitlines() if line.strip() and not line.startswith("#"))
                          [:6000])
        if "a" in rates and "c" in rates:
            best = [c / a for a, c in zip(rates["a"], rates["c"]) if a]
            print("changes/s (c)/(a): " + ", ".join(f"{r:.2f}" for r in best) + " (target >= 1.5)")
    finally:
        if cluster:
            cluster.stop()
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
