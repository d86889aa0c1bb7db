#!/usr/bin/env python3
"""sync and submit against a real kxs, with references measured in the same run.

    python3 bench/transfer_bench.py [--build DIR] [--big-mib 1024] [--files 20000]
                                    [--clients 8] [--client-files 2000]

(a) one large file: submit vs git add+commit+push to a git daemon;
    sync vs an rsync daemon pull.
(b) many 4 KiB files: submit vs git add+commit+push; first sync vs an rsync
    daemon pull and a git clone from the git daemon.
(c) a no-op sync of that workspace vs git status.
(d) N clients syncing M files each at once: aggregate files/s vs one client
    alone; the server's peak resident memory.

Needs git and rsync on PATH (Debian: apt-get install git rsync). Everything
lives in one temporary folder, removed at the end; every process started is
stopped. Ratios are ours / reference (below 1 is faster than the reference).
"""
import argparse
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
PASSWORD = "bench-pw-1"


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def timed(fn):
    start = time.perf_counter()
    out = fn()
    return time.perf_counter() - start, out


def run(*args, cwd=None, env=None):
    subprocess.run(args, cwd=cwd, env=env, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


def wait_port(port, proc, what):
    deadline = time.monotonic() + 30
    while time.monotonic() < deadline:
        if proc.poll() is not None:
            sys.exit(f"{what} exited early")
        try:
            socket.create_connection(("127.0.0.1", port), timeout=1).close()
            return
        except OSError:
            time.sleep(0.05)
    sys.exit(f"{what} did not start")


def text_block(seed, size):
    import random
    rnd = random.Random(seed)
    words = ["".join(rnd.choice("abcdefghijklmnopqrstuvwxyz") for _ in range(rnd.randint(2, 9))) for _ in range(4096)]
    out, n = [], 0
    while n < size:
        w = rnd.choice(words) + (" " if rnd.random() > 0.08 else "\n")
        out.append(w)
        n += len(w)
    return "".join(out).encode()[:size]


def write_big(path, mib):
    block = text_block(1, 4 << 20)
    with open(path, "wb") as fh:
        for i in range(0, mib, 4):
            fh.write(b"%08d" % i + block[8:])


def write_small(root, count, size, seed=2):
    block = text_block(seed, 1 << 20)
    for i in range(count):
        path = root / ("d%d" % (i // 1000)) / ("f%d.txt" % i)
        path.parent.mkdir(parents=True, exist_ok=True)
        at = (i * 977) % (len(block) - size)
        path.write_bytes(b"%08d" % i + block[at + 8:at + size])


class Kxs:
    def __init__(self, build, base):
        self.bin = str(build / "kxs")
        self.root = base / "repo"
        env = dict(os.environ, KXS_PASSWORD=PASSWORD)
        run(self.bin, "init", "--root", str(self.root), "--admin", "admin", env=env)
        self.port = free_port()
        self.log = open(base / "kxs.log", "wb")
        self.proc = subprocess.Popen([self.bin, "serve", "--root", str(self.root), "--listen",
                                      "127.0.0.1:%d" % self.port], stderr=self.log, stdin=subprocess.DEVNULL)
        wait_port(self.port, self.proc, "kxs")
        self.address = "127.0.0.1:%d" % self.port

    def peak_rss_mib(self):
        for line in open("/proc/%d/status" % self.proc.pid):
            if line.startswith("VmHWM:"):
                return int(line.split()[1]) / 1024
        return 0.0

    def stop(self):
        self.proc.send_signal(signal.SIGTERM)
        try:
            self.proc.wait(30)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
        self.log.close()


class Daemons:
    """A git daemon and an rsync daemon over the same base folder."""

    def __init__(self, base, source):
        self.base = base
        self.git_port, self.rsync_port = free_port(), free_port()
        (base / "git").mkdir(exist_ok=True)
        conf = base / "rsyncd.conf"
        conf.write_text("use chroot = no\n[src]\npath = %s\nread only = yes\n" % source)
        self.rsync = subprocess.Popen(["rsync", "--daemon", "--no-detach", "--port=%d" % self.rsync_port,
                                       "--address=127.0.0.1", "--config=%s" % conf],
                                      stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.git = subprocess.Popen(["git", "daemon", "--reuseaddr", "--base-path=%s" % (base / "git"),
                                     "--export-all", "--enable=receive-pack", "--listen=127.0.0.1",
                                     "--port=%d" % self.git_port, str(base / "git")],
                                    stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        wait_port(self.rsync_port, self.rsync, "rsync daemon")
        wait_port(self.git_port, self.git, "git daemon")

    def bare(self, name):
        run("git", "init", "-q", "--bare", str(self.base / "git" / name))
        return "git://127.0.0.1:%d/%s" % (self.git_port, name)

    def rsync_pull(self, dest):
        run("rsync", "-a", "rsync://127.0.0.1:%d/src/" % self.rsync_port, str(dest) + "/")

    def stop(self):
        for p in (self.rsync, self.git):
            p.terminate()
            p.wait()


def git_commit_push(work, url):
    env = dict(os.environ, GIT_AUTHOR_NAME="b", GIT_AUTHOR_EMAIL="b@b", GIT_COMMITTER_NAME="b",
               GIT_COMMITTER_EMAIL="b@b")
    run("git", "init", "-q", cwd=work)
    start = time.perf_counter()
    run("git", "add", "-A", cwd=work, env=env)
    run("git", "commit", "-q", "-m", "bench", cwd=work, env=env)
    run("git", "push", "-q", url, "HEAD:refs/heads/main", cwd=work, env=env)
    return time.perf_counter() - start


# The module logs to standard output: keep that away from the answers.
CLIENT = """
import os, sys
answers = os.fdopen(os.dup(1), "w")
os.dup2(os.open(os.devnull, os.O_WRONLY), 1)
import kxm
kx = kxm.KX(sys.argv[1], "admin", sys.argv[2], sys.argv[3])
kx.connect()
print("ready", file=answers, flush=True)
sys.stdin.readline()
print(len(kx.sync(sys.argv[4:])), file=answers, flush=True)
"""


def sync_at_once(address, workspaces, wanted, build):
    """One client process per workspace; all start syncing together. Returns
    (files placed, seconds from the start signal until the last one ended)."""
    env = dict(os.environ, PYTHONPATH=str(build))
    procs = [subprocess.Popen([sys.executable, "-c", CLIENT, address, ws, PASSWORD, *wanted], env=env,
                              stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True) for ws in workspaces]
    for p in procs:
        assert p.stdout.readline().strip() == "ready"
    start = time.perf_counter()
    for p in procs:
        p.stdin.write("go\n")
        p.stdin.flush()
    counts = [int(p.stdout.readline()) for p in procs]
    for p in procs:
        p.wait()
    return sum(counts), time.perf_counter() - start


OUT = sys.stdout


def say(text):
    print(text, file=OUT, flush=True)


def line(label, ours, ref_label, ref):
    say("  %-34s %8.2f s   %-28s %8.2f s   ratio %5.2f" % (label, ours, ref_label, ref, ours / ref))


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", default=os.environ.get("KX_BUILD", str(ROOT / "build" / "dev")))
    ap.add_argument("--big-mib", type=int, default=1024)
    ap.add_argument("--files", type=int, default=20000)
    ap.add_argument("--clients", type=int, default=8)
    ap.add_argument("--client-files", type=int, default=2000)
    args = ap.parse_args()
    build = pathlib.Path(args.build).resolve()
    for tool in ("git", "rsync"):
        if not shutil.which(tool):
            sys.exit(tool + " not found: apt-get install git rsync")

    base = pathlib.Path(tempfile.mkdtemp(prefix="kx-transfer-bench-"))
    os.environ["HOME"] = str(base / "home")
    os.environ["XDG_CONFIG_HOME"] = str(base / "config")
    sys.path.insert(0, str(build))
    # The module logs every file to standard output; the report goes to a copy of it.
    global OUT
    OUT = os.fdopen(os.dup(1), "w")
    sys.stdout.flush()
    os.dup2(os.open(os.devnull, os.O_WRONLY), 1)
    import kxm

    server = daemons = None
    try:
        server = Kxs(build, base)
        admin = kxm.KX(server.address, "admin", "", PASSWORD)
        admin.connect()

        def workspace(name, mapping="//p/-->/"):
            root = base / "clients" / name
            root.mkdir(parents=True)
            admin.workspace_add(name, str(root), mapping, "", 0)
            kx = kxm.KX(server.address, "admin", name, PASSWORD)
            kx.connect()
            return kx, root

        def submit_all(kx, root):
            kx.add([str(root) + "/"])
            return kx.submit([], "bench")

        # (a) one large file
        say("(a) one file of %d MiB" % args.big_mib)
        kx_a, root_a = workspace("big_a", "//p/big/-->/")
        write_big(root_a / "big.txt", args.big_mib)
        src = base / "src_big"
        src.mkdir()
        shutil.copy(root_a / "big.txt", src / "big.txt")
        git_work = base / "git_big"
        git_work.mkdir()
        shutil.copy(root_a / "big.txt", git_work / "big.txt")
        daemons = Daemons(base, src)
        t_submit, _ = timed(lambda: submit_all(kx_a, root_a))
        t_git = git_commit_push(git_work, daemons.bare("big.git"))
        line("submit", t_submit, "git add+commit+push", t_git)
        kx_b, root_b = workspace("big_b", "//p/big/-->/")
        t_sync, synced = timed(lambda: kx_b.sync(["//p/big/..."]))
        assert len(synced) == 1 and os.path.getsize(root_b / "big.txt") == args.big_mib << 20
        dest = base / "rsync_big"
        dest.mkdir()
        t_rsync, _ = timed(lambda: daemons.rsync_pull(dest))
        line("sync", t_sync, "rsync daemon pull", t_rsync)
        daemons.stop()
        daemons = None
        for p in (root_a / "big.txt", root_b / "big.txt", src / "big.txt", dest / "big.txt"):
            p.unlink()
        shutil.rmtree(git_work)
        shutil.rmtree(base / "git" / "big.git")

        # (b) many small files
        say("(b) %d files of 4 KiB" % args.files)
        kx_s, root_s = workspace("small_a", "//p/small/-->/")
        write_small(root_s, args.files, 4096)
        src = base / "src_small"
        shutil.copytree(root_s, src)
        git_work = base / "git_small"
        shutil.copytree(root_s, git_work)
        daemons = Daemons(base, src)
        t_submit, _ = timed(lambda: submit_all(kx_s, root_s))
        url = daemons.bare("small.git")
        t_git = git_commit_push(git_work, url)
        line("submit", t_submit, "git add+commit+push", t_git)
        kx_t, root_t = workspace("small_b", "//p/small/-->/")
        t_sync, synced = timed(lambda: kx_t.sync(["//p/small/..."]))
        assert len(synced) == args.files
        dest = base / "rsync_small"
        dest.mkdir()
        t_rsync, _ = timed(lambda: daemons.rsync_pull(dest))
        t_clone, _ = timed(lambda: run("git", "clone", "-q", url, str(base / "clone_small")))
        line("first sync", t_sync, "rsync daemon pull", t_rsync)
        line("first sync", t_sync, "git clone", t_clone)

        # (c) nothing to do
        say("(c) no-op on that workspace")
        t_noop, synced = timed(lambda: kx_t.sync(["//p/small/..."]))
        assert synced == []
        t_status, _ = timed(lambda: run("git", "status", "--porcelain", cwd=base / "clone_small"))
        line("no-op sync", t_noop, "git status", t_status)
        daemons.stop()
        daemons = None

        # (d) clients at once
        n, m = args.clients, args.client_files
        say("(d) %d clients syncing %d files each at once" % (n, m))
        clients = [workspace("many_%d" % i, "//p/small/-->/") for i in range(n + 1)]
        wanted = ["//p/small/d%d/..." % d for d in range((m + 999) // 1000)]
        alone_count, t_alone = sync_at_once(server.address, [clients[n][0].workspace], wanted, build)
        alone_rate = alone_count / t_alone
        total, t_all = sync_at_once(server.address, [c[0].workspace for c in clients[:n]], wanted, build)
        assert total == alone_count * n
        rate = total / t_all
        say("  one client alone  %8.0f files/s" % alone_rate)
        say("  %d clients at once %8.0f files/s aggregate   ratio %5.2f" % (n, rate, rate / alone_rate))
        say("server peak RSS %.1f MiB" % server.peak_rss_mib())
    finally:
        if daemons:
            daemons.stop()
        if server:
            server.stop()
        subprocess.run(["chmod", "-R", "u+w", str(base)], check=False)
        shutil.rmtree(base, ignore_errors=True)


if __name__ == "__main__":
    main()
