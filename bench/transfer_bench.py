#!/usr/bin/env python3
"""sync and submit against a real kxs, with references measured in the same run.

    python3 bench/transfer_bench.py [--build DIR] [--big-mib 1024] [--files 20000]
                                    [--clients 8,32] [--client-files 2000] [--rounds 3]
                                    [--parts abcd] [--no-submit-refs] [--kxs PATH]

(a) one large file: submit vs git add+commit+push to a git daemon;
    sync vs an rsync daemon pull.
(b) many 4 KiB files: submit vs git add+commit+push; first sync vs an rsync
    daemon pull and a git clone from the git daemon.
(c) a no-op sync of that workspace vs git status.
(d) N clients syncing M files each at once: aggregate files/s vs one client
    alone, for each N given.

Each sync row is the median of --rounds runs, ours and the references
interleaved, with the range, the load average, and the server's peak resident
memory and processor time over that row. The server is started afresh before
the sync rows of (b) and before (d), so that their peak memory is theirs and
not what the submits before them left. --parts picks the sections (a needs
nothing, b-d need b's submit); --no-submit-refs leaves out the git pushes of
the submit rows (the 1 GiB one takes most of a minute).

Needs git and rsync on PATH (Debian: apt-get install git rsync). Everything
lives in one temporary folder, removed at the end; every process started is
stopped. Ratios are ours / reference (below 1 is faster than the reference).
"""
import argparse
import os
import pathlib
import resource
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
    def __init__(self, build, base, binary=None):
        self.bin = binary or str(build / "kxs")
        self.root = base / "repo"
        env = dict(os.environ, KXS_PASSWORD=PASSWORD)
        run(self.bin, "init", "--root", str(self.root), "--admin", "admin", env=env)
        self.base = base
        self.port = free_port()
        self.log = open(base / "kxs.log", "wb")
        self.start()
        self.address = "127.0.0.1:%d" % self.port

    def start(self):
        self.proc = subprocess.Popen([self.bin, "serve", "--root", str(self.root), "--listen",
                                      "127.0.0.1:%d" % self.port], stderr=self.log, stdin=subprocess.DEVNULL)
        wait_port(self.port, self.proc, "kxs")
        self.cpu_start = 0.0

    def restart(self):
        self.stop()
        self.log = open(self.base / "kxs.log", "ab")
        self.start()

    def reset_peak(self):
        """Starts the peak resident size and the processor time counted afresh."""
        try:
            with open("/proc/%d/clear_refs" % self.proc.pid, "w") as fh:
                fh.write("5")
        except OSError:
            pass
        self.cpu_start = self.cpu_seconds()

    def cpu_seconds(self):
        fields = open("/proc/%d/stat" % self.proc.pid).read().rsplit(")", 1)[1].split()
        return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")

    def cpu_since_reset(self):
        return self.cpu_seconds() - self.cpu_start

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
        # The pushes go to main: the clone checks out what its HEAD names.
        run("git", "init", "-q", "--bare", "--initial-branch=main", str(self.base / "git" / name))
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
import resource
def cpu():
    usage = resource.getrusage(resource.RUSAGE_SELF)
    return usage.ru_utime + usage.ru_stime
before = cpu()
placed = len(kx.sync(sys.argv[4:]))
print(placed, cpu() - before, file=answers, flush=True)
"""


def sync_at_once(server, workspaces, wanted, build):
    """One client process per workspace; all start syncing together (once
    each has logged in). Returns (files placed, seconds from the start signal
    until the last one ended, the processor seconds of the clients over their
    syncs and of the server over that time)."""
    env = dict(os.environ, PYTHONPATH=str(build))
    procs = [subprocess.Popen([sys.executable, "-c", CLIENT, server.address, ws, PASSWORD, *wanted], env=env,
                              stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True) for ws in workspaces]
    for p in procs:
        assert p.stdout.readline().strip() == "ready"
    server_before = server.cpu_seconds()
    start = time.perf_counter()
    for p in procs:
        p.stdin.write("go\n")
        p.stdin.flush()
    answers = [p.stdout.readline().split() for p in procs]
    seconds = time.perf_counter() - start
    server_cpu = server.cpu_seconds() - server_before
    for p in procs:
        p.wait()
    return sum(int(a[0]) for a in answers), seconds, sum(float(a[1]) for a in answers) + server_cpu


OUT = sys.stdout


def say(text):
    print(text, file=OUT, flush=True)


def load():
    return "load %.1f" % os.getloadavg()[0]


def line(label, ours, ref_label, ref):
    say("  %-34s %8.2f s   %-28s %8.2f s   ratio %5.2f   %s" % (label, ours, ref_label, ref, ours / ref, load()))


def median(values):
    v = sorted(values)
    return v[len(v) // 2] if len(v) % 2 else (v[len(v) // 2 - 1] + v[len(v) // 2]) / 2


def spread(values):
    return "%.2f-%.2f" % (min(values), max(values))


def rows(label, ours, refs):
    """Prints one line per reference: medians, ranges, ratio ours / reference
    and the speed-up reference / ours."""
    for ref_label, ref in refs:
        say("  %-18s %7.3f s [%s]   %-20s %7.3f s [%s]   ratio %5.2f   speed-up %5.2f" %
            (label, median(ours), spread(ours), ref_label, median(ref), spread(ref), median(ours) / median(ref),
             median(ref) / median(ours)))


def processor_seconds(who):
    usage = resource.getrusage(who)
    return usage.ru_utime + usage.ru_stime


def interleaved(rounds, ours, *refs):
    """Runs ours and each reference in turn, rounds times; returns the times of
    each. Also prints the median processor time of each client: ours runs in
    this process, each reference in child processes this one waits for."""
    times = [[] for _ in range(1 + len(refs))]
    cpus = [[] for _ in range(1 + len(refs))]
    loads = []
    for r in range(rounds):
        for i, fn in enumerate((ours,) + refs):
            # Each run starts with nothing of the runs before it left to write back.
            os.sync()
            who = resource.RUSAGE_SELF if i == 0 else resource.RUSAGE_CHILDREN
            before = processor_seconds(who)
            t, _ = timed(lambda: fn(r))
            times[i].append(t)
            cpus[i].append(processor_seconds(who) - before)
        loads.append(os.getloadavg()[0])
    say("    (load average %s over the rounds)" % " ".join("%.1f" % x for x in loads))
    say("    (client processor time, medians: ours %s)" %
        " / ".join("%.2f s" % median(c) for c in cpus).replace(" / ", ", references ", 1))
    return times


def server_usage(server, what):
    say("  server over %s: peak RSS %.1f MiB, processor %.2f s" % (what, server.peak_rss_mib(),
                                                                 server.cpu_since_reset()))


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", default=os.environ.get("KX_BUILD", str(ROOT / "build" / "dev")))
    ap.add_argument("--big-mib", type=int, default=1024)
    ap.add_argument("--files", type=int, default=20000)
    ap.add_argument("--clients", default="8,32")
    ap.add_argument("--client-files", type=int, default=2000)
    ap.add_argument("--rounds", type=int, default=3)
    ap.add_argument("--parts", default="abcd")
    ap.add_argument("--no-submit-refs", action="store_true")
    ap.add_argument("--kxs", help="the server to run (default: the build's), to compare two servers")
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

    rounds = args.rounds
    server = daemons = None
    try:
        server = Kxs(build, base, args.kxs)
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

        def clear(path):
            subprocess.run(["chmod", "-R", "u+w", str(path)], check=False)
            shutil.rmtree(path, ignore_errors=True)

        # (a) one large file
        if "a" in args.parts:
            say("(a) one file of %d MiB" % args.big_mib)
            kx_a, root_a = workspace("big_a", "//p/big/-->/")
            write_big(root_a / "big.txt", args.big_mib)
            src = base / "src_big"
            src.mkdir()
            shutil.copy(root_a / "big.txt", src / "big.txt")
            daemons = Daemons(base, src)
            t_submit, _ = timed(lambda: submit_all(kx_a, root_a))
            if args.no_submit_refs:
                say("  %-34s %8.2f s   %s" % ("submit", t_submit, load()))
            else:
                git_work = base / "git_big"
                git_work.mkdir()
                shutil.copy(root_a / "big.txt", git_work / "big.txt")
                t_git = git_commit_push(git_work, daemons.bare("big.git"))
                line("submit", t_submit, "git add+commit+push", t_git)
                shutil.rmtree(git_work)
                shutil.rmtree(base / "git" / "big.git")
            (root_a / "big.txt").unlink()
            server.reset_peak()

            def ours_big(r):
                kx_b, root_b = workspace("big_b%d" % r, "//p/big/-->/")
                synced = kx_b.sync(["//p/big/..."])
                assert len(synced) == 1 and os.path.getsize(root_b / "big.txt") == args.big_mib << 20

            def rsync_big(r):
                dest = base / ("rsync_big%d" % r)
                dest.mkdir()
                daemons.rsync_pull(dest)

            times = interleaved(rounds, ours_big, rsync_big)
            rows("sync", times[0], [("rsync daemon pull", times[1])])
            server_usage(server, "these syncs")
            daemons.stop()
            daemons = None
            for r in range(rounds):
                clear(base / "clients" / ("big_b%d" % r))
                clear(base / ("rsync_big%d" % r))
            (src / "big.txt").unlink()

        if "b" not in args.parts:
            return
        # (b) many small files
        say("(b) %d files of 4 KiB" % args.files)
        kx_s, root_s = workspace("small_a", "//p/small/-->/")
        write_small(root_s, args.files, 4096)
        src = base / "src_small"
        shutil.copytree(root_s, src)
        daemons = Daemons(base, src)
        server.reset_peak()
        t_submit, _ = timed(lambda: submit_all(kx_s, root_s))
        url = daemons.bare("small.git")
        if args.no_submit_refs:
            say("  %-34s %8.2f s   %s" % ("submit", t_submit, load()))
            git_work = base / "git_small"
            shutil.copytree(root_s, git_work)
            git_commit_push(git_work, url)
        else:
            git_work = base / "git_small"
            shutil.copytree(root_s, git_work)
            t_git = git_commit_push(git_work, url)
            line("submit", t_submit, "git add+commit+push", t_git)
        server_usage(server, "the submit")
        server.restart()
        server.reset_peak()

        def ours_small(r):
            kx_t, root_t = workspace("small_b%d" % r, "//p/small/-->/")
            synced = kx_t.sync(["//p/small/..."])
            assert len(synced) == args.files

        def rsync_small(r):
            dest = base / ("rsync_small%d" % r)
            dest.mkdir()
            daemons.rsync_pull(dest)

        def clone_small(r):
            run("git", "clone", "-q", url, str(base / ("clone_small%d" % r)))
            assert (base / ("clone_small%d" % r) / "d0" / "f0.txt").exists(), "the clone checked nothing out"

        times = interleaved(rounds, ours_small, rsync_small, clone_small)
        rows("first sync", times[0], [("rsync daemon pull", times[1]), ("git clone", times[2])])
        server_usage(server, "these syncs (started afresh)")

        # (c) nothing to do
        if "c" in args.parts:
            say("(c) no-op on that workspace")
            kx_t = kxm.KX(server.address, "admin", "small_b0", PASSWORD)
            kx_t.connect()
            server.reset_peak()

            def noop(r):
                assert kx_t.sync(["//p/small/..."]) == []

            def status(r):
                run("git", "status", "--porcelain", cwd=base / "clone_small0")

            times = interleaved(max(rounds, 5), noop, status)
            rows("no-op sync", times[0], [("git status", times[1])])
            server_usage(server, "these no-op syncs")
        daemons.stop()
        daemons = None
        for r in range(rounds):
            clear(base / ("rsync_small%d" % r))
            clear(base / ("clone_small%d" % r))
            if r:
                clear(base / "clients" / ("small_b%d" % r))

        # (d) clients at once
        if "d" not in args.parts:
            return
        m = args.client_files
        wanted = ["//p/small/d%d/..." % d for d in range((m + 999) // 1000)]
        for n in (int(x) for x in args.clients.split(",")):
            say("(d) %d clients syncing %d files each at once" % (n, m))
            server.restart()
            server.reset_peak()
            alone_rates, rates, alone_busy, busy = [], [], [], []
            for r in range(rounds):
                names = []
                for i in range(n + 1):
                    names.append(workspace("many%d_%d_%d" % (n, r, i), "//p/small/-->/")[0].workspace)
                alone_count, t_alone, cpu_alone = sync_at_once(server, names[n:], wanted, build)
                total, t_all, cpu_all = sync_at_once(server, names[:n], wanted, build)
                assert total == alone_count * n
                alone_rates.append(alone_count / t_alone)
                rates.append(total / t_all)
                # Cores kept busy by the clients and the server together: the
                # ratio can be at most the machine's cores over one alone's.
                alone_busy.append(cpu_alone / t_alone)
                busy.append(cpu_all / t_all)
                for i in range(n + 1):
                    clear(base / "clients" / ("many%d_%d_%d" % (n, r, i)))
            say("    (load average %.1f)" % os.getloadavg()[0])
            ratios = [a / b for a, b in zip(rates, alone_rates)]
            say("  one client alone   %8.0f files/s [%.0f-%.0f]" % (median(alone_rates), min(alone_rates),
                                                                   max(alone_rates)))
            say("  %2d clients at once %8.0f files/s aggregate [%.0f-%.0f]   ratio %5.2f [%s]" %
                (n, median(rates), min(rates), max(rates), median(ratios), spread(ratios)))
            say("  cores busy (clients and server, processor time over wall time): one alone %.2f, %d at once %.2f,"
                " of %d" % (median(alone_busy), n, median(busy), os.cpu_count()))
            server_usage(server, "these rounds (started afresh)")
    finally:
        if daemons:
            daemons.stop()
        if server:
            server.stop()
        subprocess.run(["chmod", "-R", "u+w", str(base)], check=False)
        shutil.rmtree(base, ignore_errors=True)


if __name__ == "__main__":
    main()
