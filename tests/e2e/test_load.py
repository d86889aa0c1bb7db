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

from .conftest import PASSWORD, database_sockets

pytestmark = pytest.mark.concurrent

LOAD_CLIENT = pathlib.Path(__file__).resolve().parent / "load_client.py"
CLIENTS = 32
SECONDS = float(os.environ.get("KX_LOAD_SECONDS", "20"))
# Time for every client process to start and import kxm before the common start.
START_DELAY = 5.0
# Time for every client to log in and submit its files (32 password logins at once).
SETUP_LIMIT = 300.0
# Generous: a client that has not finished long after the deadline hangs.
HANG_LIMIT = 300.0

# Each client's own setup, before the mixed work starts together.
SETUP_CALLS = ("login", "workspace_add", "add", "first submit")

BURST_CLIENTS = 20
BURST_ROUNDS = int(os.environ.get("KX_BURST_ROUNDS", "10"))

# Logs in with its password in the first round, with its ticket in the others.
BURST_CLIENT = """
import json, sys, time
import kxm
address, password, start, rounds, out = sys.argv[1:]
start, rounds = float(start), int(rounds)
failures, calls = [], 0
kx = kxm.KX(address, "loader", "", password)
for r in range(rounds):
    time.sleep(max(0.0, start + r - time.time()))
    login = kx.connect if r == 0 else kx.login
    for name, call in (("login", login), ("info", kx.info), ("ls", lambda: kx.ls(["//load/"]))):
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
    """The server's open descriptors by kind: socket, file, pipe, anon_inode, ...; its metadata
    store's connections to PostgreSQL are "database", not "socket"."""
    kinds = collections.Counter()
    database = database_sockets()
    for fd in pathlib.Path(f"/proc/{pid}/fd").iterdir():
        try:
            target = os.readlink(fd)
        except FileNotFoundError:
            continue
        if target in database:
            kinds["database"] += 1
            continue
        kinds[target.split(":", 1)[0] if ":" in target and not target.startswith("/") else "file"] += 1
    return kinds


def settled_descriptors(pid: int, sockets: int = 0, limit: float = 30.0) -> collections.Counter:
    """The server's descriptors once its sockets are down to `sockets` or have
    not changed for a second (connections just answered close a moment later)."""
    deadline = time.monotonic() + limit
    last, steady_since = None, time.monotonic()
    while True:
        now = descriptors(pid)
        if now["socket"] != last:
            last, steady_since = now["socket"], time.monotonic()
        if now["socket"] <= sockets or time.monotonic() - steady_since > 1.0 or time.monotonic() > deadline:
            return now
        time.sleep(0.05)


def percentile(sorted_values, fraction):
    return sorted_values[min(len(sorted_values) - 1, int(fraction * len(sorted_values)))]


def client_env(base: pathlib.Path) -> dict:
    (base / "home").mkdir(parents=True)
    (base / "config").mkdir()
    return dict(os.environ, HOME=str(base / "home"), XDG_CONFIG_HOME=str(base / "config"))


def start_clients(commands):
    return [subprocess.Popen(args, env=env, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
            for args, env in commands]


def finish_clients(procs, timeout):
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


def wait_for_files(paths, procs, limit):
    deadline = time.monotonic() + limit
    while not all(p.exists() for p in paths):
        if any(p.poll() is not None for p in procs) or time.monotonic() > deadline:
            finish_clients(procs, timeout=1)
            pytest.fail("the clients did not all get ready")
        time.sleep(0.05)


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
    before = settled_descriptors(pid)
    go = tmp_path / "go"
    start = time.time() + START_DELAY
    commands, ready = [], []
    for i in range(CLIENTS):
        base = tmp_path / f"c{i}"
        root = base / "ws"
        root.mkdir(parents=True)
        out = base / "result.json"
        ready.append(base / "result.json.ready")
        commands.append(([sys.executable, str(LOAD_CLIENT), server.address, "loader", PASSWORD, str(i), str(root),
                          str(start), str(go), str(i), str(out)], client_env(base)))
    procs = start_clients(commands)
    wait_for_files(ready, procs, START_DELAY + SETUP_LIMIT)
    began = time.time()
    (tmp_path / "go.tmp").write_text(str(began + SECONDS))
    (tmp_path / "go.tmp").rename(go)
    finish_clients(procs, timeout=SECONDS + HANG_LIMIT)
    elapsed = time.time() - began

    peak_rss = server_status(pid, "VmHWM")
    calls = collections.defaultdict(list)
    failures = collections.Counter()
    for i in range(CLIENTS):
        result = json.loads((tmp_path / f"c{i}" / "result.json").read_text())
        for command, times in result["calls"].items():
            calls[command].extend(times)
        for command, message in result["failures"]:
            failures[(command, message)] += 1
    after = settled_descriptors(pid, before["socket"])

    total = sum(len(t) for c, t in calls.items() if c not in SETUP_CALLS)
    lines = [f"{CLIENTS} clients, {elapsed:.1f} s of mixed work: {total} calls, {total / elapsed:.1f} calls/s, "
             f"{sum(failures.values())} failed (setup calls included)"]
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
    assert after["socket"] == before["socket"], "connections left open after every client finished"


def test_a_burst_of_clients_connecting_at_once(loaded_server, tmp_path, capsys):
    """Every round, all clients log in, ask info and list at the same instant."""
    server = loaded_server
    start = time.time() + START_DELAY
    commands = []
    for i in range(BURST_CLIENTS):
        base = tmp_path / f"b{i}"
        commands.append(([sys.executable, "-c", BURST_CLIENT, server.address, PASSWORD, str(start),
                          str(BURST_ROUNDS), str(base / "result.json")], client_env(base)))
    finish_clients(start_clients(commands), timeout=START_DELAY + BURST_ROUNDS + HANG_LIMIT)

    calls, failures = 0, []
    for i in range(BURST_CLIENTS):
        result = json.loads((tmp_path / f"b{i}" / "result.json").read_text())
        calls += result["calls"]
        failures += [f"client {i} round {r} {name}: {message}" for r, name, message in result["failures"]]
    report(capsys, [f"burst: {BURST_CLIENTS} clients x {BURST_ROUNDS} rounds: {calls} calls, "
                    f"{len(failures)} failed"] + failures[:20])
    assert not failures
    assert calls == BURST_CLIENTS * BURST_ROUNDS * 3
