#!/usr/bin/env python3
"""Time of `kxs backup` next to `cp -a` of the same repository root.

Two repositories are filled through a real kxs and the kxm client:
(a) --count small files (default 20,000 of --bytes 2048 random bytes each, in
changes of 5,000), and (b) --mib MiB (default 1024) in 8 files of
incompressible data. For each, with the server running and idle:

  copy      kxs backup --contents copy into an empty folder    vs  cp -a ROOT
  link      kxs backup into an empty folder (hard links)        vs  cp -al ROOT
  again     a second kxs backup into the copied backup (nothing new)

The reference copies the root as it lies (no snapshot, no flush), so it is a
floor rather than an equal; kxs also flushes what it wrote. Page caches are
warm for both. Wall-clock seconds, median of --rounds.

    python3 bench/backup_bench.py --build build/dev [--count 20000] [--mib 1024] [--rounds 3] [--only small|large]
"""

import argparse
import os
import pathlib
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import time

PASSWORD = "bench-pw-1"


def timed(cmd):
    start = time.perf_counter()
    run = subprocess.run(cmd, capture_output=True, text=True)
    seconds = time.perf_counter() - start
    if run.returncode != 0:
        sys.exit(f"failed ({run.returncode}): {' '.join(map(str, cmd))}\n{run.stderr}")
    return seconds, run.stderr


class Server:
    def __init__(self, kxs, root):
        env = dict(os.environ, KXS_PASSWORD=PASSWORD)
        subprocess.run([kxs, "init", "--root", root, "--admin", "bench"], env=env, check=True, capture_output=True)
        self.log = open(root + ".log", "wb")
        self.proc = subprocess.Popen([kxs, "serve", "--root", root, "--listen", "127.0.0.1:0"],
                                     stdout=subprocess.DEVNULL, stderr=self.log)
        marker = f"kxs serving {root} on "
        for _ in range(3000):
            for line in pathlib.Path(root + ".log").read_text().splitlines():
                if marker in line:
                    self.address = line.split(marker, 1)[1].strip()
                    return
            time.sleep(0.01)
        self.stop()
        sys.exit("kxs serve did not start")

    def stop(self):
        self.proc.send_signal(signal.SIGTERM)
        self.proc.wait(60)
        self.log.close()


class quiet_stdout:
    """The client's log lines on standard output go to /dev/null meanwhile."""

    def __enter__(self):
        sys.stdout.flush()
        self.saved = os.dup(1)
        null = os.open(os.devnull, os.O_WRONLY)
        os.dup2(null, 1)
        os.close(null)

    def __exit__(self, *exc):
        os.dup2(self.saved, 1)
        os.close(self.saved)


def fill(kxm, address, client_root, files, per_change=5000):
    """Writes and submits the files: {relative path: (size, function of the
    size returning the bytes)}, written 16 MiB at a time."""
    with quiet_stdout():
        submit_all(kxm, address, client_root, files, per_change)


def submit_all(kxm, address, client_root, files, per_change):
    kx = kxm.KX(address, "bench", "", PASSWORD)
    kx.connect()
    os.makedirs(client_root)
    kx.workspace_add("ws", client_root, "//p/-->/", "bench", 0)
    kx.workspace = "ws"
    names = sorted(files)
    for start in range(0, len(names), per_change):
        chunk = names[start:start + per_change]
        for rel in chunk:
            path = os.path.join(client_root, rel)
            os.makedirs(os.path.dirname(path), exist_ok=True)
            size, make = files[rel]
            with open(path, "wb") as f:
                for done in range(0, size, 16 << 20):
                    f.write(make(min(16 << 20, size - done)))
        kx.add([os.path.join(client_root, rel) for rel in chunk])
        kx.submit([], f"files {start}..")


def contents_line(stderr):
    return next((line for line in stderr.splitlines() if "contents:" in line and "referenced," in line), "")


def bench(args, kxs, work, name, files):
    root = os.path.join(work, name)
    server = Server(kxs, root)
    try:
        start = time.perf_counter()
        fill(args.kxm, server.address, os.path.join(work, name + "-client"), files)
        total = sum(size for size, _ in files.values())
        print(f"\n{name}: {len(files)} files, {total / 2**20:.1f} MiB submitted in "
              f"{time.perf_counter() - start:.1f} s")
        rows = {k: [] for k in ("copy", "cp -a", "link", "cp -al", "again")}
        lines = {}
        for r in range(args.rounds):
            out = lambda what: os.path.join(work, f"{name}-{what}-{r}")
            t, err = timed([kxs, "backup", "--root", root, "--contents", "copy", out("copy")])
            rows["copy"].append(t)
            lines["copy"] = contents_line(err)
            rows["cp -a"].append(timed(["cp", "-a", root, out("cp")])[0])
            t, err = timed([kxs, "backup", "--root", root, out("link")])
            rows["link"].append(t)
            lines["link"] = contents_line(err)
            rows["cp -al"].append(timed(["cp", "-al", root, out("cpl")])[0])
            t, err = timed([kxs, "backup", "--root", root, out("copy")])
            rows["again"].append(t)
            lines["again"] = contents_line(err)
            for what in ("copy", "cp", "link", "cpl"):
                shutil.rmtree(out(what))
        med = {k: statistics.median(v) for k, v in rows.items()}
        print(f"  kxs backup --contents copy  {med['copy']:8.2f} s   cp -a   {med['cp -a']:8.2f} s   "
              f"ratio {med['copy'] / med['cp -a']:.2f}")
        print(f"  kxs backup (hard links)     {med['link']:8.2f} s   cp -al  {med['cp -al']:8.2f} s   "
              f"ratio {med['link'] / med['cp -al']:.2f}")
        print(f"  kxs backup again, nothing new {med['again']:6.2f} s")
        for k, line in lines.items():
            print(f"    {k}: {line.removeprefix('kxs backup: ')}")
    finally:
        server.stop()
        shutil.rmtree(root, ignore_errors=True)
        shutil.rmtree(os.path.join(work, name + "-client"), ignore_errors=True)


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--build", default=os.environ.get("KX_BUILD", "build"), help="build folder with kxm and kxs")
    parser.add_argument("--count", type=int, default=20000)
    parser.add_argument("--bytes", type=int, default=2048)
    parser.add_argument("--mib", type=int, default=1024)
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--only", choices=("small", "large"))
    parser.add_argument("--work", help="folder for the repositories (default: a new one under $TMPDIR)")
    args = parser.parse_args()
    build = os.path.abspath(args.build)
    kxs = os.path.join(build, "kxs")
    if not os.path.exists(kxs):
        sys.exit(f"{kxs} is missing: build first")
    work = tempfile.mkdtemp(prefix="kxs-backup-bench-", dir=args.work)
    os.environ["HOME"] = os.path.join(work, "home")
    os.environ["XDG_CONFIG_HOME"] = os.path.join(work, "config")
    sys.path.insert(0, build)
    import kxm
    args.kxm = kxm
    try:
        if args.only in (None, "small"):
            files = {f"d{i // 500:03d}/f{i:05d}.bin": (args.bytes, os.urandom) for i in range(args.count)}
            bench(args, kxs, work, "small", files)
        if args.only in (None, "large"):
            piece = args.mib * 2**20 // 8
            files = {f"big{i}.bin": (piece, os.urandom) for i in range(8)}
            bench(args, kxs, work, "large", files)
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
