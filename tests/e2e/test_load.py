"""Load: client processes (load_client.py) run a mixed workload against one
kxs at once, and a burst of clients connects at the same instant again and
again. No call may fail. Prints the figures: calls per second, p50/p95 per
command, the server's peak RSS and its descriptors before and after."""

import collections
import json
import os
import pathlib
import subprocess
import sys
import time

import pytest

from .conftest import PASSWORD

pytestmark = pytest.mark.concurrent

LOAD_CLIENT = pathlib.Path(__file__).resolve().parent / "load_client.py"
CLIENTS = 32
SECONDS = float(os.environ.get("KX_LOAD_SECONDS", "20"))
# Time for every client process to start and import kxm before the common start.
START_DELAY = 5.0
# Generous: a client that has not finished long after the deadline hangs.
HANG_LIMIT = 300.0

BURST_CLIENTS = 20
BURST_ROUNDS = int(os.environ.get("KX_BURST_ROUNDS", "10"))

BURST_CLIENT = """
import json, sys, time
import kxm
address, password, start, rounds, out = sys.argv[1:]
start, rounds = float(start), int(rounds)
failures, calls = [], 0
kx = kxm.KX(address, "loader", "", password)
for r in range(rounds):
    time.sleep(max(0.0, start + r - time.time()))
    for name, call in (("connect", kx.connect), ("info", kx.info), ("ls", lambda: kx.ls(["//load/"]))):
        try:
            call()
            calls += 1
        except Exception as exc:
            failures.append([r, name, str(exc)])
json.dump({"calls": calls, "failures": failures}, open(out, "w"))
"""


def server_status(pid: int, key: str) -> str:
    for line in pathlib.Path(f"/proc/{pid}/status").read_text().splitlines():
        if line.startswith(key + ":"):
            return line.split(":", 1)[1].strip()
    raise KeyError(key)


def descriptors(pid: int) -> collections.Counter:
    """The server's open descriptors by kind: socket, file, pipe, anon_inode, ..."""
    kinds = collections.Counter()
    for fd in pathlib.Path(f"/proc/{pid}/fd").iterdir():
        try:
            target = os.readlink(fd)
        except FileNotFoundError:
            continue
        kinds[target.split(":", 1)[0] if ":" in target and not target.startswith("/") else "file"] += 1
    return kinds


def sockets_settle(pid: int, count: int, limit: float = 30.0) -> int:
    """Waits (bounded) until the server holds `count` sockets; returns what it holds."""
    deadline = time.monotonic() + limit
    while True:
        now = descriptors(pid)["socket"]
        if now <= count or time.monotonic() > deadline:
            return now
        time.sleep(0.1)


def percentile(sorted_values, fraction):
    return sorted_values[min(len(sorted_values) - 1, int(fraction * len(sorted_values)))]


def client_env(base: pathlib.Path) -> dict:
    (base / "home").mkdir(parents=True)
    (base / "config").mkdir()
    return dict(os.environ, HOME=str(base / "home"), XDG_CONFIG_HOME=str(base / "config"))


def run_clients(commands, timeout):
    procs = [subprocess.Popen(args, env=env, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
             for args, env in commands]
    errors = []
    try:
        for p in procs:
            _, err = p.communicate(timeout=timeout)
            if p.returncode != 0:
                errors.append(err.decode(errors="replace")[-2000:])
    finally:
        for p in procs:
            if p.poll() is None:
                p.kill()
                p.wait()
    assert not errors, "client processes failed:\n" + "\n".join(errors)


def report(capsys, lines):
    with capsys.disabled():
        print()
        for line in lines:
            print("  load: " + line)


@pytest.fixture
def loaded_server(start_server):
    server = start_server()
    server.add_user("loader", {"//": "Write"})
    return server


def test_mixed_workload_of_many_clients(loaded_server, tmp_path, capsys):
    server = loaded_server
    pid = server.proc.pid
    before = descriptors(pid)
    start = time.time() + START_DELAY
    deadline = start + SECONDS
    commands = []
    for i in range(CLIENTS):
        base = tmp_path / f"c{i}"
        root = base / "ws"
        root.mkdir(parents=True)
        out = base / "result.json"
        commands.append(([sys.executable, str(LOAD_CLIENT), server.address, "loader", PASSWORD, str(i), str(root),
                          str(start), str(deadline), str(i), str(out)], client_env(base)))
    run_clients(commands, timeout=START_DELAY + SECONDS + HANG_LIMIT)
    elapsed = time.time() - start

    peak_rss = server_status(pid, "VmHWM")
    calls = collections.defaultdict(list)
    failures = collections.Counter()
    for i in range(CLIENTS):
        result = json.loads((tmp_path / f"c{i}" / "result.json").read_text())
        for command, times in result["calls"].items():
            calls[command].extend(times)
        for command, message in result["failures"]:
            failures[(command, message)] += 1
    after_sockets = sockets_settle(pid, before["socket"])
    after = descriptors(pid)

    total = sum(len(t) for t in calls.values())
    lines = [f"{CLIENTS} clients, {elapsed:.1f} s: {total} calls, {total / elapsed:.1f} calls/s, "
             f"{sum(failures.values())} failed"]
    for (command, message), count in sorted(failures.items()):
        lines.append(f"  FAILED {count} x {command}: {message}")
    for command, times in sorted(calls.items()):
        times.sort()
        lines.append(f"{command:>13}: {len(times):5} calls, p50 {percentile(times, 0.5) * 1000:7.1f} ms, "
                     f"p95 {percentile(times, 0.95) * 1000:7.1f} ms")
    lines.append(f"server peak RSS {peak_rss}; descriptors before {sum(before.values())} {dict(before)}, "
                 f"after {sum(after.values())} {dict(after)}")
    report(capsys, lines)

    assert not failures
    assert all(calls[c] for c in ("sync", "edit", "submit", "status", "ls", "find", "history"))
    assert after_sockets == before["socket"], "connections left open after every client finished"


def test_a_burst_of_clients_connecting_at_once(loaded_server, tmp_path, capsys):
    """Every round, all clients log in, ask info and list at the same instant."""
    server = loaded_server
    start = time.time() + START_DELAY
    commands = []
    for i in range(BURST_CLIENTS):
        base = tmp_path / f"b{i}"
        commands.append(([sys.executable, "-c", BURST_CLIENT, server.address, PASSWORD, str(start),
                          str(BURST_ROUNDS), str(base / "result.json")], client_env(base)))
    run_clients(commands, timeout=START_DELAY + BURST_ROUNDS + HANG_LIMIT)

    calls, failures = 0, []
    for i in range(BURST_CLIENTS):
        result = json.loads((tmp_path / f"b{i}" / "result.json").read_text())
        calls += result["calls"]
        failures += [f"client {i} round {r} {name}: {message}" for r, name, message in result["failures"]]
    report(capsys, [f"burst: {BURST_CLIENTS} clients x {BURST_ROUNDS} rounds: {calls} calls, "
                    f"{len(failures)} failed"] + failures[:20])
    assert not failures
    assert calls == BURST_CLIENTS * BURST_ROUNDS * 3
