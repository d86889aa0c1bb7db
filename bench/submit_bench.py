#!/usr/bin/env python3
"""Throughput of `KX.submit` on loopback, next to standard tools run in the same session.

(a) one large file the server lacks: object digest, content digest, zstd level 1
    content over the framing, content-digest recheck. Reference: the same passes
    one after another, `openssl dgst -sha512`, `b3sum --no-mmap`,
    `zstd -1 -T1` into a loopback socket, `b3sum --no-mmap` again.
(b) the same file when the server already holds it: only the digests are taken.
    Reference: the passes above without the compression pass.
(c) many small files the server lacks (files/s; no reference tool does the same).

The receiver (bench/submit_receiver.cpp, built with -DKX_BUILD_BENCH=ON) plays the
server: it names the files, takes the uploads without storing them, and reports
when the digest list, each content and each verdict arrived. That gives the split
of the client's time into hashing (digest pass, before the digest list), content
(compressing and sending) and recheck; compressing alone is timed separately
(`submit_receiver --compress`, with the client's number of zstd threads) and subtracted from content to give sending.
Large contents begin compressing while the file is digested (a head start that
holds its output in memory, up to a sixteenth of the memory, at most 512 MiB),
so much of the compressing falls within "hashing" and sending shows as 0.
The client runs in its own process and times only its submit() call.

    python3 bench/submit_bench.py --build /work/build-up [--mib 1024] [--count 20000] [--rounds 3]
"""

import base64
import json
import os
import random
import socket
import statistics
import subprocess
import sys
import threading
import time

import bench_cli

CLIENT = """
import sys, time, kxm
kx = kxm.KX(sys.argv[1], "bench", "ws", "pw")
start = time.perf_counter()
result = kx.submit(["//bench/"])
elapsed = time.perf_counter() - start
if len(result["file_list"]) != int(sys.argv[2]):
    sys.exit("submitted %d files, expected %s" % (len(result["file_list"]), sys.argv[2]))
print(elapsed)
"""

WORDS = [b"int", b"return", b"static", b"const", b"void", b"struct", b"if", b"else", b"for", b"while",
         b"0x1f", b"buffer", b"size", b"count", b"index", b"value", b"{", b"}", b"(", b")"]


def text_block(rnd, size):
    out = bytearray()
    while len(out) < size:
        out += b" ".join(rnd.choice(WORDS) for _ in range(rnd.randint(3, 12))) + b";\n"
    return bytes(out[:size])


def make_large(path, mib):
    """Half source-like text, half base64 of random bytes, per MiB: about 2:1 at zstd level 1."""
    rnd = random.Random(1)
    texts = [text_block(rnd, 512 * 1024) for _ in range(8)]
    with open(path, "wb") as fh:
        for i in range(mib):
            fh.write(texts[i % 8])
            fh.write(base64.b64encode(os.urandom(384 * 1024)))


def make_small(root, count, size):
    rnd = random.Random(2)
    for i in range(count):
        folder = os.path.join(root, "d%03d" % (i // 1000))
        if i % 1000 == 0:
            os.makedirs(folder, exist_ok=True)
        with open(os.path.join(folder, "f%05d.c" % i), "wb") as fh:
            fh.write(text_block(rnd, size // 2) + base64.b64encode(os.urandom(size * 3 // 8))[: size - size // 2])


def make_writable(root):
    for folder, _, files in os.walk(root):
        for name in files:
            os.chmod(os.path.join(folder, name), 0o644)


def timed(cmd, stdout=subprocess.DEVNULL):
    start = time.perf_counter()
    proc = subprocess.run(cmd, stdout=stdout)
    if proc.returncode != 0:
        sys.exit(f"failed ({proc.returncode}): {' '.join(cmd)}")
    return time.perf_counter() - start


def zstd_into_socket(path):
    """`zstd -1 -T1 -c FILE` writing straight into a loopback TCP connection read by a thread."""
    listener = socket.socket()
    listener.bind(("127.0.0.1", 0))
    listener.listen(1)
    received = []

    def sink():
        conn, _ = listener.accept()
        buf, total = bytearray(1 << 20), 0
        while n := conn.recv_into(buf):
            total += n
        received.append(total)
        conn.close()

    reader = threading.Thread(target=sink)
    reader.start()
    out = socket.create_connection(listener.getsockname())
    start = time.perf_counter()
    proc = subprocess.run(["zstd", "-1", "-T1", "-q", "-c", path], stdout=out.fileno())
    out.shutdown(socket.SHUT_WR)
    reader.join()
    seconds = time.perf_counter() - start
    out.close()
    listener.close()
    if proc.returncode != 0:
        sys.exit("zstd failed")
    return seconds, received[0]


def reference_passes(path):
    passes = {
        "openssl dgst -sha512": timed(["openssl", "dgst", "-sha512", path]),
        "b3sum --no-mmap": timed(["b3sum", "--no-mmap", path]),
    }
    passes["zstd -1 -T1 > socket"], packed = zstd_into_socket(path)
    passes["b3sum --no-mmap (again)"] = timed(["b3sum", "--no-mmap", path])
    return passes, packed


def run_submit(args, root, mode, count, env):
    receiver = subprocess.Popen([args.receiver, root, mode], stdout=subprocess.PIPE, text=True)
    words = receiver.stdout.readline().split()
    if not words or words[0] != "ready":
        receiver.kill()
        sys.exit("receiver did not start")
    client = subprocess.run([sys.executable, "-c", CLIENT, f"127.0.0.1:{words[1]}", str(count)],
                            env=env, stdout=subprocess.PIPE, text=True)
    timeline = receiver.stdout.readline()
    receiver.wait(timeout=60)
    if client.returncode != 0 or receiver.returncode != 0:
        sys.exit("submit run failed")
    make_writable(root)
    return float(client.stdout.split()[-1]), json.loads(timeline)


def median_by_total(runs):
    runs = sorted(runs, key=lambda r: r[0])
    return runs[len(runs) // 2]


def compress_only(args, path):
    # with as many zstd threads as the client gives a file of this size
    workers = min(max(os.cpu_count() or 1, 1), 4) if os.path.getsize(path) >= 4 << 20 else 0
    out = subprocess.run([args.receiver, "--compress", path, str(workers)], stdout=subprocess.PIPE, text=True,
                         check=True)
    seconds, _ = out.stdout.split()
    return float(seconds)


def split_line(t, timeline, compress):
    content = timeline["content"]
    other = max(0.0, timeline["upload"] - content - timeline["recheck"])
    return (f"hashing {timeline['hashing']:.3f} s, compressing {min(compress, content):.3f} s, "
            f"sending {max(0.0, content - compress):.3f} s, recheck {timeline['recheck']:.3f} s, "
            f"other {other + max(0.0, t - timeline['hashing'] - timeline['upload']):.3f} s")


def bench_large(args, work, env):
    root = os.path.join(work, "large")
    os.makedirs(root)
    path = os.path.join(root, "big.bin")
    make_large(path, args.mib)
    size = os.path.getsize(path)
    subprocess.run(["cat", path], stdout=subprocess.DEVNULL, check=True)  # into the page cache

    refs, ours_a, ours_b = [], [], []
    for _ in range(args.rounds):
        refs.append(reference_passes(path))
        ours_a.append(run_submit(args, root, "missing", 1, env))
        ours_b.append(run_submit(args, root, "present", 1, env))
    compress = statistics.median(compress_only(args, path) for _ in range(args.rounds))

    names = list(refs[0][0])
    ref = {n: statistics.median(r[0][n] for r in refs) for n in names}
    packed = refs[0][1]
    ref_a = sum(ref.values())
    ref_b = ref_a - ref["zstd -1 -T1 > socket"]
    t_a, line_a = median_by_total(ours_a)
    t_b, line_b = median_by_total(ours_b)
    mbs = lambda seconds: size / seconds / 1e6

    print(f"one file of {args.mib} MiB, {size / packed:.2f}:1 at zstd level 1, median of {args.rounds}")
    for n in names:
        print(f"    reference pass {n:26s} {ref[n]:7.3f} s")
    print(f"(a) server lacks the file")
    print(f"    kxm submit             {mbs(t_a):9.1f} MB/s  {t_a:7.3f} s   ({split_line(t_a, line_a, compress)})")
    print(f"    reference, 4 passes    {mbs(ref_a):9.1f} MB/s  {ref_a:7.3f} s")
    ratio_a = ref_a / t_a
    print(f"    ratio {ratio_a:.2f} (target >= 1.60: {'met' if ratio_a >= 1.6 else 'NOT met'})")
    print(f"(b) server holds the file")
    print(f"    kxm submit             {mbs(t_b):9.1f} MB/s  {t_b:7.3f} s   (hashing {line_b['hashing']:.3f} s)")
    print(f"    reference, 3 passes    {mbs(ref_b):9.1f} MB/s  {ref_b:7.3f} s")
    ratio_b = ref_b / t_b
    print(f"    ratio {ratio_b:.2f} (target >= 0.90: {'met' if ratio_b >= 0.9 else 'NOT met'})")


def bench_small(args, work, env):
    root = os.path.join(work, "small")
    make_small(root, args.count, args.bytes)
    runs = {mode: [run_submit(args, root, mode, args.count, env) for _ in range(args.rounds)]
            for mode in ("missing", "present")}
    print(f"(c) {args.count} files of {args.bytes} bytes, median of {args.rounds}")
    for mode, label in (("missing", "server lacks them"), ("present", "server holds them")):
        t, line = median_by_total(runs[mode])
        print(f"    {label:22s} {args.count / t:9.0f} files/s {t:7.3f} s  "
              f"{args.count * args.bytes / t / 1e6:7.1f} MB/s   (hashing {line['hashing']:.3f} s, "
              f"uploads {line['upload']:.3f} s: contents {line['content']:.3f} s, recheck {line['recheck']:.3f} s)")


def main():
    bench_cli.run(__doc__, ("receiver", "submit_receiver", "submit_receiver"), ("openssl", "b3sum", "zstd"),
                  "kx-submit-bench-", bench_large, bench_small, os.environ.get("KX_BUILD", "build"))


if __name__ == "__main__":
    main()
