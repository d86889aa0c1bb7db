#!/usr/bin/env python3
"""Small-file submit against a real kxs, swept over the number of files.

    python3 bench/submit_scaling.py [--build DIR] [--files 20000x3,100000x1] [--rounds 3]
                                    [--size 4096] [--no-git]

For each count N and round: a fresh workspace of N files of SIZE bytes
(1,000 to a folder), then add of the folder and submit, timed apart, with the
server's processor time (user + system, from /proc) over both; then git
add + commit + push of the same files to a git daemon on loopback. Ours and git
alternate within each round, so both see the same load. Prints, per count, the
median over the rounds of each figure, the ratio git / ours (above 1 is faster),
the server's processor time per file, and the load average beside it; then the
growth of our time against the first count (linear means growth == count ratio).

Every submit goes into one server with one repository, so later counts submit
into a depot that already holds the earlier ones, as a real server would.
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

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))
import transfer_bench as tb  # noqa: E402


def server_cpu(pid):
    fields = open("/proc/%d/stat" % pid).read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def load():
    return os.getloadavg()[0]


class Server(tb.Kxs):
    """kxs serve with message caps that let one submit name `files` files:
    its digest list is a message of about 150 bytes a file, above the
    default cap of 64 MiB from some 400,000 files on."""

    def __init__(self, build, base, files):
        message_mb = max(64, files * 200 // (1 << 20) + 1)
        self.serve_args = ["--max-message-mb", str(message_mb), "--max-pending-mb", str(max(256, 4 * message_mb))]
        super().__init__(build, base)

    def start(self):
        self.proc = subprocess.Popen([self.bin, "serve", "--root", str(self.root), "--listen",
                                      "127.0.0.1:%d" % self.port, *self.serve_args],
                                     stderr=self.log, stdin=subprocess.DEVNULL)
        tb.wait_port(self.port, self.proc, "kxs")
        self.cpu_start = 0.0


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", default=os.environ.get("KX_BUILD", str(tb.ROOT / "build" / "dev")))
    ap.add_argument("--files", default="20000,100000",
                    help="comma-separated counts, each with its own rounds as COUNTxROUNDS if wanted")
    ap.add_argument("--rounds", type=int, default=3)
    ap.add_argument("--size", type=int, default=4096)
    ap.add_argument("--no-git", action="store_true", help="ours only")
    ap.add_argument("--perf", metavar="PREFIX", help="perf record -g the server over each add + submit into PREFIX-N.data")
    args = ap.parse_args()
    plan = [(int(c.split("x")[0]), int(c.split("x")[1]) if "x" in c else args.rounds) for c in args.files.split(",")]
    counts = [c for c, _ in plan]
    build = pathlib.Path(args.build).resolve()
    if not args.no_git and not shutil.which("git"):
        sys.exit("git not found: apt-get install git")

    base = pathlib.Path(tempfile.mkdtemp(prefix="kx-submit-scaling-"))
    os.environ["HOME"] = str(base / "home")
    os.environ["XDG_CONFIG_HOME"] = str(base / "config")
    sys.path.insert(0, str(build))
    out = os.fdopen(os.dup(1), "w")
    sys.stdout.flush()
    os.dup2(os.open(os.devnull, os.O_WRONLY), 1)  # the module logs every file to standard output
    import kxm

    def say(text):
        print(text, file=out, flush=True)

    server = daemons = None
    try:
        server = Server(build, base, max(counts))
        admin = kxm.KX(server.address, "admin", "", tb.PASSWORD)
        admin.connect()
        if not args.no_git:
            empty = base / "empty"
            empty.mkdir()
            daemons = tb.Daemons(base, empty)
        results = {}
        serial = 0
        for count, rounds in plan:
            rows = results.setdefault(count, [])
            for rnd in range(rounds):
                serial += 1
                name = "s%d" % serial
                root = base / "clients" / name
                root.mkdir(parents=True)
                admin.workspace_add(name, str(root), "//p/%s/-->/" % name, "", 0)
                kx = kxm.KX(server.address, "admin", name, tb.PASSWORD)
                kx.connect()
                tb.write_small(root, count, args.size, seed=serial)
                git_work = None
                if not args.no_git:
                    git_work = base / ("git_%d" % serial)
                    shutil.copytree(root, git_work)
                subprocess.run(["sync"], check=True)
                row = {"load": load()}
                perf = None
                if args.perf:
                    perf = subprocess.Popen(["perf", "record", "-q", "-g", "-F", "497", "-p", str(server.proc.pid),
                                             "-o", "%s-%d.data" % (args.perf, count)],
                                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
                    time.sleep(1)
                cpu0 = server_cpu(server.proc.pid)
                client0 = sum(os.times()[:2])
                row["add"], _ = tb.timed(lambda: kx.add([str(root) + "/"]))
                row["submit"], _ = tb.timed(lambda: kx.submit([], "bench"))
                row["cpu"] = server_cpu(server.proc.pid) - cpu0
                row["client"] = sum(os.times()[:2]) - client0
                row["ours"] = row["add"] + row["submit"]
                if perf:
                    perf.send_signal(signal.SIGINT)
                    perf.wait()
                # Ours is printed before git runs: at a million files git may take longer than one cares to wait.
                say("  %7d files round %d: add %6.2f s  submit %6.2f s  server cpu %6.2f s (%4.0f us/file)  client cpu %6.2f s  load %.2f"
                    % (count, rnd + 1, row["add"], row["submit"], row["cpu"], row["cpu"] / count * 1e6, row["client"],
                       row["load"]))
                if git_work:
                    row["git_load"] = load()
                    row["git"] = tb.git_commit_push(git_work, daemons.bare("r%d.git" % serial))
                    shutil.rmtree(git_work, ignore_errors=True)  # git may still be packing in the background
                    say("  %7d files round %d: git add+commit+push %6.2f s  load %.2f"
                        % (count, rnd + 1, row["git"], row["git_load"]))
                rows.append(row)
                subprocess.run(["chmod", "-R", "u+w", str(root)], check=False)
                shutil.rmtree(root, ignore_errors=True)

        say("\nmedians over the rounds")
        say("  %8s %8s %8s %8s %9s %10s %8s %7s %6s" %
            ("files", "add s", "submit s", "ours s", "git s", "git/ours", "cpu s", "us/file", "load"))
        first = None
        for count in counts:
            rows = results[count]
            med = {k: statistics.median(r[k] for r in rows) for k in rows[0]}
            ratio = "%10.2f" % (med["git"] / med["ours"]) if "git" in med else "%10s" % "-"
            say("  %8d %8.2f %8.2f %8.2f %9s %s %8.2f %7.0f %6.2f" %
                (count, med["add"], med["submit"], med["ours"], "%9.2f" % med["git"] if "git" in med else "-",
                 ratio, med["cpu"], med["cpu"] / count * 1e6, med["load"]))
            if first is None:
                first = (count, med["ours"])
            else:
                say("           growth over %d files: %.2f x the time for %.2f x the files" %
                    (first[0], med["ours"] / first[1], count / first[0]))
    finally:
        if daemons:
            daemons.stop()
        if server:
            server.stop()
        subprocess.run(["chmod", "-R", "u+w", str(base)], check=False)
        shutil.rmtree(base, ignore_errors=True)


if __name__ == "__main__":
    main()
