#!/usr/bin/env python3
"""Throughput of `KX.sync` on loopback, next to reference tools run in the same session.

(a) one large file: kxm sync against `socat` from the same sender piped into
    `zstd -d -T1 > file` (the same compressed bytes, without the framing).
(b) many small files: kxm sync against `git clone` of the same files from a
    `git daemon` on loopback.

The sender (bench/sync_sender.cpp, built with -DKX_BUILD_BENCH=ON) prepares
every reply byte before it listens, so the client is what is measured. Each
client runs as its own process; wall time and peak RSS come from wait4.

    python3 bench/sync_bench.py --build /work/build-sync [--mib 1024] [--count 20000]
"""

import os
import shutil
import socket
import statistics
import subprocess
import sys
import time

import bench_cli

CLIENT = """
import sys, kxm
kx = kxm.KX(sys.argv[1], "bench", "ws", "pw")
placed = kx.sync([sys.argv[2]])
if len(placed) != int(sys.argv[3]):
    sys.exit("placed %d files, expected %s" % (len(placed), sys.argv[3]))
"""


def measured(cmd, env=None, cwd=None):
    """Runs cmd to completion; (seconds, peak RSS in MiB)."""
    start = time.perf_counter()
    proc = subprocess.Popen(cmd, env=env, cwd=cwd, stdout=subprocess.DEVNULL)
    _, status, usage = os.wait4(proc.pid, 0)
    seconds = time.perf_counter() - start
    proc.returncode = os.waitstatus_to_exitcode(status)
    if proc.returncode != 0:
        sys.exit(f"failed ({proc.returncode}): {' '.join(cmd)}")
    return seconds, usage.ru_maxrss / 1024


def start_sender(binary, *args):
    proc = subprocess.Popen([binary, *args], stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    words = proc.stdout.readline().split()
    if not words or words[0] != "ready":
        proc.kill()
        sys.exit("sender did not start")
    return proc, int(words[1]), int(words[2]), int(words[3])


def stop(proc):
    proc.stdin.close()
    proc.wait(timeout=30)


def paired_runs(rounds, *contenders):
    """Runs each (prepare, run) contender once per round, alternating so that
    they share the machine's conditions; (median seconds, peak RSS) of each."""
    times = [[] for _ in contenders]
    rss = [[] for _ in contenders]
    for _ in range(rounds):
        for i, (prepare, run) in enumerate(contenders):
            prepare()
            t, r = run()
            times[i].append(t)
            rss[i].append(r)
    return [(statistics.median(t), max(r)) for t, r in zip(times, rss)]


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def remove(path):
    if os.path.isdir(path):
        shutil.rmtree(path)
    elif os.path.lexists(path):
        os.unlink(path)


def bench_large(args, work, client_env):
    target = os.path.join(work, "ws", "large.txt")
    reference = os.path.join(work, "reference.txt")
    os.makedirs(os.path.dirname(target), exist_ok=True)
    size = args.mib << 20
    sender, sync_port, raw_port, packed = start_sender(args.sender, "large", work, target, str(args.mib))
    try:
        client = [sys.executable, "-c", CLIENT, f"127.0.0.1:{sync_port}", target, "1"]
        ref_cmd = ["sh", "-c", f"socat -u TCP:127.0.0.1:{raw_port} - | zstd -d -T1 -q -c > '{reference}'"]
        (sync_t, sync_rss), (ref_t, ref_rss) = paired_runs(
            args.rounds, (lambda: remove(target), lambda: measured(client, client_env)),
            (lambda: remove(reference), lambda: measured(ref_cmd)))
        if os.path.getsize(target) != size or subprocess.run(["cmp", "-s", target, reference]).returncode:
            sys.exit("large file differs from the reference output")
    finally:
        stop(sender)
        remove(target)
        remove(reference)
    sync_mbs, ref_mbs = size / sync_t / 1e6, size / ref_t / 1e6
    print(f"(a) one file of {args.mib} MiB, text-like, zstd level 1 ({size / packed:.2f}:1), "
          f"median of {args.rounds}")
    print(f"    kxm sync               {sync_mbs:9.1f} MB/s   {sync_t:7.3f} s   peak RSS {sync_rss:6.1f} MiB")
    print(f"    socat | zstd -d -T1    {ref_mbs:9.1f} MB/s   {ref_t:7.3f} s   peak RSS {ref_rss:6.1f} MiB")
    ratio = sync_mbs / ref_mbs
    print(f"    ratio {ratio:.2f} (target >= 0.80: {'met' if ratio >= 0.8 else 'NOT met'}); "
          f"client RSS under 64 MiB: {'met' if sync_rss < 64 else 'NOT met'}")


def git(*cmd, cwd=None):
    subprocess.run(["git", "-c", "user.name=bench", "-c", "user.email=bench@localhost", *cmd], cwd=cwd,
                   check=True, stdout=subprocess.DEVNULL)


def bench_small(args, work, client_env):
    target = os.path.join(work, "ws", "small")
    clone = os.path.join(work, "clone")
    sender, sync_port, _, _ = start_sender(args.sender, "small", work, target, str(args.count), str(args.bytes))
    daemon = None
    try:
        source = os.path.join(work, "src")
        git("init", "-q", cwd=source)
        git("add", "-A", cwd=source)
        git("commit", "-q", "-m", "files", cwd=source)
        git("repack", "-a", "-d", "-q", cwd=source)
        port = free_port()
        daemon = subprocess.Popen(["git", "daemon", "--reuseaddr", "--export-all", f"--base-path={work}",
                                   "--listen=127.0.0.1", f"--port={port}", work],
                                  stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        url = f"git://127.0.0.1:{port}/src"
        for _ in range(100):
            if subprocess.run(["git", "ls-remote", url], stdout=subprocess.DEVNULL,
                              stderr=subprocess.DEVNULL).returncode == 0:
                break
            time.sleep(0.1)
        else:
            sys.exit("git daemon did not come up")

        client = [sys.executable, "-c", CLIENT, f"127.0.0.1:{sync_port}", target, str(args.count)]
        (sync_t, sync_rss), (git_t, git_rss) = paired_runs(
            args.rounds, (lambda: remove(target), lambda: measured(client, client_env)),
            (lambda: remove(clone), lambda: measured(["git", "clone", "-q", url, clone])))
        placed = sum(len(files) for _, _, files in os.walk(target))
        if placed != args.count:
            sys.exit(f"{placed} files placed, expected {args.count}")
    finally:
        if daemon:
            daemon.terminate()
            daemon.wait(timeout=30)
        stop(sender)
        remove(target)
        remove(clone)
    sync_fps, git_fps = args.count / sync_t, args.count / git_t
    print(f"(b) {args.count} files of {args.bytes} bytes, median of {args.rounds}")
    print(f"    kxm sync               {sync_fps:9.0f} files/s {sync_t:7.3f} s   peak RSS {sync_rss:6.1f} MiB")
    print(f"    git clone (git daemon) {git_fps:9.0f} files/s {git_t:7.3f} s   peak RSS {git_rss:6.1f} MiB")
    ratio = sync_fps / git_fps
    print(f"    ratio {ratio:.2f} (target >= 1.00: {'met' if ratio >= 1.0 else 'NOT met'})")


def main():
    bench_cli.run(__doc__, ("sender", "sync_sender", "sync_sender"), ("socat", "zstd", "git"),
                  "kx-sync-bench-", bench_large, bench_small)


if __name__ == "__main__":
    main()
