#!/usr/bin/env python3
"""Submit and sync over `ssl:` against plain, on one real kxs serving both listeners.

(a) one large file, (b) many small files: each submitted through one listener into its own
depot folder and synced into a fresh workspace through the same listener. Prints the wall
times and plain/TLS ratios (1.0 = TLS as fast as plain; the aim is >= 0.85 for the large
file and >= 0.9 for small files).

    python3 bench/tls_bench.py --build build/dev [--mib 1024] [--count 20000] [--rounds 1]
"""

import argparse
import os
import pathlib
import shutil
import subprocess
import sys
import tempfile
import time

ADMIN_PASSWORD = "bench-admin-pw"


def parse():
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("--build", required=True, help="build folder holding kxs and the kxm module")
    p.add_argument("--mib", type=int, default=1024, help="size of the large file")
    p.add_argument("--count", type=int, default=20000, help="number of small files")
    p.add_argument("--small-bytes", type=int, default=2048, help="size of each small file")
    p.add_argument("--rounds", type=int, default=1)
    return p.parse_args()


def start_server(kxs, base):
    root = base / "root"
    env = dict(os.environ, KXS_PASSWORD=ADMIN_PASSWORD)
    subprocess.run([kxs, "init", "--root", str(root), "--admin", "admin"], env=env, check=True, capture_output=True)
    log = base / "kxs.log"
    proc = subprocess.Popen([kxs, "serve", "--root", str(root), "--listen", "127.0.0.1:0", "--tls-listen",
                             "127.0.0.1:0"], stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                            stderr=open(log, "wb"))
    deadline = time.monotonic() + 30
    plain = tls = None
    while time.monotonic() < deadline and not (plain and tls):
        for line in log.read_text().splitlines():
            if " over TLS at " in line:
                tls = line.split(" over TLS at ", 1)[1].split()[0]
            elif " serving " in line and " on " in line:
                plain = line.rsplit(" on ", 1)[1].strip()
        time.sleep(0.02)
    if not (plain and tls):
        proc.kill()
        sys.exit("kxs did not start:\n" + log.read_text())
    return proc, plain, tls


def timed(call, *args):
    start = time.perf_counter()
    result = call(*args)
    return time.perf_counter() - start, result


def main():
    args = parse()
    build = pathlib.Path(args.build).resolve()
    base = pathlib.Path(tempfile.mkdtemp(prefix="kx-tls-bench-"))
    os.environ["XDG_CONFIG_HOME"] = str(base / "config")
    os.environ.pop("KX_TRUST", None)
    sys.path.insert(0, str(build))
    import kxm

    proc, plain, tls = start_server(str(build / "kxs"), base)
    try:
        admin = kxm.KX(plain, "admin", "", ADMIN_PASSWORD)
        admin.connect()
        admin.group_add("bench")
        admin.privilege_add("bench", "Write", "//", "bench")
        admin.user_add("bench", None, "bench-pw-1", "bench")
        big = os.urandom(1 << 20)
        results = {}
        for rnd in range(args.rounds):
            for name, address in (("plain", plain), ("tls", tls)):
                tag = f"{name}{rnd}"
                kx = kxm.KX(address, "bench", "", "bench-pw-1")
                kx.connect()
                up = base / ("up_" + tag)
                up.mkdir()
                kx.workspace_add("up_" + tag, str(up), f"//{tag}/-->/", "bench", 0)
                kx.workspace = "up_" + tag
                with open(up / "big.bin", "wb") as f:
                    for _ in range(args.mib):
                        f.write(big)
                for i in range(args.count):
                    d = up / "small" / f"d{i // 500}"
                    d.mkdir(parents=True, exist_ok=True)
                    (d / f"f{i}.txt").write_bytes(os.urandom(args.small_bytes // 2).hex().encode())
                kx.add([str(up / "big.bin")])
                t_sub_big, _ = timed(kx.submit, [], "big")
                kx.add([str(up / "small") + "/"])
                t_sub_small, _ = timed(kx.submit, [], "small")
                down = base / ("down_" + tag)
                down.mkdir()
                kx.workspace_add("down_" + tag, str(down), f"//{tag}/-->/", "bench", 0)
                kx.workspace = "down_" + tag
                t_sync_big, placed = timed(kx.sync, [f"//{tag}/big.bin"])
                assert len(placed) == 1
                t_sync_small, placed = timed(kx.sync, [f"//{tag}/small/..."])
                assert len(placed) == args.count
                for key, t in (("submit large", t_sub_big), ("submit small", t_sub_small),
                               ("sync large", t_sync_big), ("sync small", t_sync_small)):
                    results.setdefault((key, name), []).append(t)
                shutil.rmtree(up, ignore_errors=True)
                shutil.rmtree(down, ignore_errors=True)
        print(f"{args.mib} MiB large file, {args.count} small files of {args.small_bytes} bytes, "
              f"{args.rounds} round(s); best wall time")
        print(f"{'':14} {'plain s':>9} {'tls s':>9} {'plain/tls':>10}")
        for key in ("submit large", "sync large", "submit small", "sync small"):
            p, t = min(results[(key, "plain")]), min(results[(key, "tls")])
            print(f"{key:14} {p:9.2f} {t:9.2f} {p / t:10.2f}")
    finally:
        proc.terminate()
        proc.wait(30)
        shutil.rmtree(base, ignore_errors=True)


if __name__ == "__main__":
    main()
