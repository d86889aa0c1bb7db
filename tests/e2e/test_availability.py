"""A server that keeps serving whoever else connects: hostile peers cost it no
worker and bounded memory, connections are capped per address and in all,
running out of descriptors pauses accepting without spinning, bad settings
are refused with usage, and SIGTERM finishes or cuts what is in flight."""

import collections
import json
import os
import pathlib
import re
import signal
import socket
import subprocess
import sys
import time

import pytest

from peer import MESSAGE, FILE, compress, data_frames, end_frame, envelope, frame_content, frame_header, read_content

from .conftest import PASSWORD, Server, database_sockets, meta_rows, raises, sqlite_only

PYTHON_TESTS = pathlib.Path(__file__).resolve().parent.parent / "python"


def request(code: int, record: dict) -> bytes:
    return bytes([3, code]) + json.dumps(record).encode()


def info_request(uid: str = "") -> bytes:
    return request(0x12, {"user": "admin", "host": "h", "uid": uid})


def server_fds(server) -> int:
    return len(os.listdir(f"/proc/{server.proc.pid}/fd"))


def fd_kinds(server):
    """What the server's descriptors are, socket and pipe numbers left out; the metadata store's
    connections to PostgreSQL count as "database:", not as sockets."""
    kinds = collections.Counter()
    database = database_sockets()
    for fd in os.listdir(f"/proc/{server.proc.pid}/fd"):
        try:
            target = os.readlink(f"/proc/{server.proc.pid}/fd/{fd}")
        except FileNotFoundError:
            continue
        kinds["database:" if target in database else re.sub(r"\[\d+\]$", "", target)] += 1
    return kinds


def status_kb(server, key: str) -> int:
    for line in pathlib.Path(f"/proc/{server.proc.pid}/status").read_text().splitlines():
        if line.startswith(key + ":"):
            return int(line.split()[1])
    raise AssertionError(key + " not in /proc status")


def sanitized(server) -> bool:
    with open(server.proc.args[0], "rb") as binary:
        return b"__asan_init" in binary.read()


def cpu_seconds(pid: int) -> float:
    fields = pathlib.Path(f"/proc/{pid}/stat").read_text().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def wait_until(condition, timeout: float, what: str):
    deadline = time.monotonic() + timeout
    while not condition():
        assert time.monotonic() < deadline, what
        time.sleep(0.05)


def closed_by_server(sock, timeout: float = 10.0) -> bool:
    """Reads until the server ends the connection; False if it is still open after the timeout."""
    sock.settimeout(timeout)
    try:
        while sock.recv(65536):
            pass
    except ConnectionResetError:
        pass
    except socket.timeout:
        return False
    return True


def connect_from(server, source: str) -> socket.socket:
    sock = socket.socket()
    sock.bind((source, 0))
    sock.connect((server.host, server.port))
    return sock


# ---------------------------------------------------------------- hostile peers

# Run in a child process (the kxm module holds the interpreter while it waits
# on the server): opens every bad connection, staggered, and reports for each
# kind how many were closed by the server, how many got an "Error" reply, and
# the longest time from connecting to the server's close.
ATTACK = r"""
import asyncio, json, sys, time
from peer import MESSAGE, FILE, compress, data_frames, end_frame, envelope, frame_content, frame_header

host, port, plan = sys.argv[1], int(sys.argv[2]), json.loads(sys.argv[3])
WAIT = plan["wait"]

def info(uid=""):
    return bytes([3, 0x12]) + json.dumps({"user": "admin", "host": "h", "uid": uid}).encode()

MALFORMED = [
    frame_content(bytes([4, 0x12]) + b"{}"),                 # lead byte
    frame_content(b"\x03"),                                  # too short
    frame_content(bytes([3, 0x13]) + b"{}"),                 # unused code
    frame_content(bytes([3, 0x12]) + b"{bad"),               # JSON
    frame_content(bytes([3, 0x12]) + b'{"user":"\xff"}'),    # UTF-8
    frame_header(MESSAGE, 0, 8193) + b"x" * 64,              # frame size
    frame_header(MESSAGE, 2, 1) + b"x",                      # is_end
    data_frames(info()) + end_frame(info(), total=3),        # total
    data_frames(info()) + end_frame(info(), digest="0" * 128),
    frame_content(info(uid="forged")),                       # ticket
]
WRONG_ORDER = [
    frame_content(envelope("Send", "[]")),                   # an envelope before any request
    frame_content(compress(b"file first"), FILE),            # a file content first
    frame_content(info(uid="forged")) + frame_content(envelope("Send", "{}")) + frame_content(b"z", FILE),
]
OVERSIZED = data_frames(b"x" * (plan["max_message"])) + frame_header(MESSAGE, 0, 1)

async def read_to_end(reader, box):
    try:
        while True:
            chunk = await reader.read(65536)
            if not chunk:
                return
            box += chunk
    except (ConnectionResetError, BrokenPipeError):
        return

async def trickle(writer, data):
    try:
        for i in range(len(data)):
            writer.write(data[i:i + 1])
            await writer.drain()
            await asyncio.sleep(1)
    except (ConnectionResetError, BrokenPipeError, OSError):
        pass

async def attack(kind, data, how):
    start = time.monotonic()
    reply = bytearray()
    try:
        reader, writer = await asyncio.open_connection(host, port)
    except OSError as e:
        return kind, "connect failed: %s" % e, 0.0, False
    sender = None
    try:
        if how == "slow":
            sender = asyncio.ensure_future(trickle(writer, data))
        elif data:
            writer.write(data)
            try:
                await writer.drain()
            except (ConnectionResetError, BrokenPipeError):
                pass
            if how == "shut":
                writer.write_eof()
        await asyncio.wait_for(read_to_end(reader, reply), WAIT)
        outcome = "closed"
    except asyncio.TimeoutError:
        outcome = "still open after %s s" % WAIT
    finally:
        if sender:
            sender.cancel()
        writer.close()
    return kind, outcome, time.monotonic() - start, b'"mf":"Error"' in reply

async def main():
    jobs = []
    for i in range(plan["malformed"]):
        jobs.append(("malformed", MALFORMED[i % len(MALFORMED)], "shut" if i % 2 else "keep"))
    for i in range(plan["truncated"]):
        whole = frame_content(info())
        jobs.append(("truncated", whole[:1 + (i * 7) % (len(whole) - 1)], "shut" if i % 2 else "keep"))
    for i in range(plan["wrong_order"]):
        jobs.append(("wrong_order", WRONG_ORDER[i % len(WRONG_ORDER)], "keep"))
    for i in range(plan["oversized"]):
        jobs.append(("oversized", OVERSIZED, "keep"))
    for i in range(plan["slow"]):
        jobs.append(("slow", frame_content(info()), "slow"))
    for i in range(plan["idle"]):
        jobs.append(("idle", b"", "keep"))
    tasks = []
    for n, job in enumerate(jobs):
        tasks.append(asyncio.ensure_future(attack(*job)))
        if n % 50 == 49:
            await asyncio.sleep(0.02)
    results = await asyncio.gather(*tasks)
    report = {}
    for kind, outcome, seconds, errored in results:
        r = report.setdefault(kind, {"count": 0, "closed": 0, "error_reply": 0, "longest": 0.0, "faults": []})
        r["count"] += 1
        r["closed"] += outcome == "closed"
        r["error_reply"] += errored
        r["longest"] = max(r["longest"], seconds)
        if outcome != "closed" and len(r["faults"]) < 5:
            r["faults"].append(outcome)
    print(json.dumps(report))

asyncio.run(main())
"""

REQUEST_TIMEOUT = 2
MAX_MESSAGE_MB = 2
MAX_PENDING_MB = 32
# Request time, then at most as long again to end the connection, and slack for a loaded machine.
CLOSE_BOUND = 2 * REQUEST_TIMEOUT + 6


def run_hostile_peers(script: str, host: str, port: int, plan: dict, meanwhile) -> dict:
    """Runs the attack `script` against host:port in its own process, calling
    meanwhile() until it ends; returns its report, one entry per kind of peer."""
    attackers = subprocess.Popen([sys.executable, "-c", script, host, str(port), json.dumps(plan)],
                                 env=dict(os.environ, PYTHONPATH=str(PYTHON_TESTS)), stdout=subprocess.PIPE,
                                 stderr=subprocess.PIPE, text=True)
    try:
        while attackers.poll() is None:
            meanwhile()
        out, err = attackers.communicate(timeout=120)
    finally:
        if attackers.poll() is None:
            attackers.kill()
            attackers.wait()
    assert attackers.returncode == 0, err
    return json.loads(out)


def assert_every_peer_answered_and_closed(report: dict):
    """Every bad connection was answered with an Error and closed by the server in time."""
    for kind, r in report.items():
        assert r["closed"] == r["count"], f"{kind}: {r['faults']}"
        assert r["error_reply"] == r["count"], f"{kind}: {r['error_reply']} of {r['count']} got an Error reply"
        assert r["longest"] < CLOSE_BOUND, f"{kind} connections stayed open {r['longest']:.1f} s"


def test_hostile_peers_do_not_stop_the_service(start_server, workspace):
    server = start_server(request_timeout=REQUEST_TIMEOUT, max_message_mb=MAX_MESSAGE_MB,
                          max_pending_mb=MAX_PENDING_MB, max_connections=4000, max_connections_per_address=4000)
    alice = server.add_user("alice", {"//": "Write"})
    root_a = workspace(alice, name="ws_a")
    bob = server.kx("alice", "", PASSWORD)
    bob.connect()
    root_b = workspace(bob, name="ws_b")

    waits = {}

    def timed(name, call, *args):
        start = time.monotonic()
        result = call(*args)
        waits.setdefault(name, []).append(time.monotonic() - start)
        return result

    def normal_round(i):
        timed("info", alice.info)
        (root_a / f"f{i}.txt").write_bytes(b"round %d\n" % i * 100)
        timed("add", alice.add, [str(root_a / f"f{i}.txt")])
        timed("submit", alice.submit, [], f"round {i}")
        synced = timed("sync", bob.sync, ["//p/..."])
        assert [s["arc"] for s in synced] == [f"//p/f{i}.txt"]
        assert (root_b / f"f{i}.txt").read_bytes() == b"round %d\n" % i * 100

    normal_round(0)
    fds_start = server_fds(server)
    kinds_start = fd_kinds(server)
    rss_start_mb = status_kb(server, "VmRSS") / 1024
    plan = {"malformed": 300, "truncated": 250, "wrong_order": 150, "oversized": 100, "slow": 200, "idle": 200,
            "max_message": MAX_MESSAGE_MB << 20, "wait": CLOSE_BOUND + 10}
    fds_peak = fds_start
    rounds = 0

    def one_round():
        nonlocal rounds, fds_peak
        rounds += 1
        normal_round(rounds)
        fds_peak = max(fds_peak, server_fds(server))
        assert server.proc.poll() is None, "the server died:\n" + server.log_text()[-4000:]

    report = run_hostile_peers(ATTACK, server.host, server.port, plan, one_round)
    while rounds < 4:
        one_round()

    assert_every_peer_answered_and_closed(report)
    assert sum(r["count"] for r in report.values()) == sum(v for k, v in plan.items() if k not in ("max_message", "wait"))

    # Every connection's descriptor is closed; what else the server holds is the
    # metadata store's pool of idle handles (at most 16 of meta.db and its log,
    # or 16 connections to PostgreSQL), which grows when more requests ran at once.
    wait_until(lambda: fd_kinds(server)["socket:"] <= kinds_start["socket:"], 15,
               f"connections were left open: {fd_kinds(server) - kinds_start} more descriptors")
    fds_end = server_fds(server)
    others = fd_kinds(server) - kinds_start
    assert others.pop("database:", 0) <= 16, others
    assert sum(others.values()) <= 32 and all(name.startswith(str(server.root)) for name in others), others
    peak_rss_mb = status_kb(server, "VmHWM") / 1024
    longest = {name: max(w) for name, w in waits.items()}
    print(f"\nhostile peers: {json.dumps({k: (r['count'], round(r['longest'], 2)) for k, r in report.items()})}")
    print(f"normal client: {rounds} rounds of info/add/submit/sync, longest wait per command (s): "
          f"{ {k: round(v, 3) for k, v in longest.items()} }")
    print(f"server descriptors: start {fds_start} ({kinds_start['socket:']} sockets), peak {fds_peak}, "
          f"end {fds_end} ({fd_kinds(server)['socket:']} sockets); RSS before {rss_start_mb:.1f} MiB, "
          f"peak {peak_rss_mb:.1f} MiB")
    assert max(longest.values()) < 2.0

    assert server.stop() == 0
    peak_pending = int(re.search(r"most request memory held at once: (\d+) bytes", server.log_text()).group(1))
    print(f"most request memory held at once: {peak_pending / (1 << 20):.1f} MiB (cap {MAX_PENDING_MB} MiB)")
    assert peak_pending <= MAX_PENDING_MB << 20
    # Unbounded, the oversized requests alone would have held 200 MiB more.
    # (AddressSanitizer keeps freed memory aside for a while: its RSS says little.)
    if not sanitized(server):
        assert peak_rss_mb < rss_start_mb + 3 * MAX_PENDING_MB


# ---------------------------------------------------------------- connection caps and descriptors


def test_connections_beyond_the_caps_are_closed_at_once(start_server):
    server = start_server(max_connections=5, max_connections_per_address=3)
    own_sockets = fd_kinds(server)["socket:"]
    admin = server.admin()
    held = [connect_from(server, "127.0.0.2") for _ in range(3)]

    def only_held_open():
        # The server also closes the admin's connections on its own time.
        return fd_kinds(server)["socket:"] == own_sockets + len(held)

    try:
        wait_until(only_held_open, 10, "the admin's connections were not closed")
        # A fourth from that address is closed at once; others are still served.
        for _ in range(5):
            with connect_from(server, "127.0.0.2") as extra:
                assert closed_by_server(extra, 10)
        assert admin.info()["ip_port"] == server.address
        wait_until(only_held_open, 10, "the admin's connection was not closed")
        # Five in all: a sixth from anywhere is closed at once, and so is the client's.
        held += [connect_from(server, "127.0.0.3") for _ in range(2)]
        with connect_from(server, "127.0.0.4") as extra:
            assert closed_by_server(extra, 10)
        assert raises(admin.info)
    finally:
        for s in held:
            s.close()
    wait_until(lambda: answers(server), 10, "the held connections were not closed")
    assert admin.info()["ip_port"] == server.address
    refused = [line for line in server.log_text().splitlines() if "refused:" in line]
    # One line for each burst, however many were refused.
    assert len(refused) == 2, refused
    assert refused[0].endswith("connections from that address are open (--max-connections-per-address)")
    assert refused[1].endswith("5 connections are open (--max-connections)")


def answers(server) -> bool:
    """Whether a new connection's request gets its answer (an "Error": it has no ticket)."""
    with socket.socket() as probe:
        probe.settimeout(10)
        probe.connect((server.host, server.port))
        probe.sendall(frame_content(info_request()))
        probe.shutdown(socket.SHUT_WR)
        try:
            _, data, _ = read_content(probe, MESSAGE)
        except Exception:
            return False
        return json.loads(data)["mf"] == "Error"


def test_out_of_descriptors_the_server_pauses_accepting_and_recovers(kxs_bin, tmp_path):
    # The server's hard limit is small; it may take far more connections than it has descriptors.
    wrapper = tmp_path / "kxs-few-fds"
    wrapper.write_text(f'#!/bin/sh\nulimit -n 128 || exit 99\nexec "{kxs_bin}" "$@"\n')
    wrapper.chmod(0o755)
    (tmp_path / "srv").mkdir()
    server = Server(str(wrapper), tmp_path / "srv",
                    {"request_timeout": 2, "max_connections": 1000, "max_connections_per_address": 1000})
    sockets = []
    try:
        wait_until(lambda: "descriptor limit 128;" in server.log_text(), 10, "the limit is not logged")
        server.admin()
        for _ in range(300):
            s = socket.socket()
            s.setblocking(False)
            s.connect_ex((server.host, server.port))
            sockets.append(s)
        wait_until(lambda: "accepting paused" in server.log_text(), 10, "the server never ran out of descriptors")
        cpu_before = cpu_seconds(server.proc.pid)
        time.sleep(3)
        cpu_used = cpu_seconds(server.proc.pid) - cpu_before
        for s in sockets:
            s.close()
        sockets.clear()
        # Everything queued is taken in, answered and closed; then the server serves again.
        wait_until(lambda: answers(server), 30, "the server did not recover")
        assert server.admin().info()["ip_port"] == server.address
        paused = [line for line in server.log_text().splitlines() if "accepting paused" in line]
        print(f"\nout of descriptors: {len(paused)} log line(s), {cpu_used:.2f} s of CPU in 3 s")
        assert len(paused) <= 3, paused
        assert "Too many open files" in paused[0]
        assert cpu_used < 1.5, "the accept loop spins"
        assert server.proc.poll() is None
    finally:
        for s in sockets:
            s.close()
        assert server.stop() == 0
        server.drop_database()


# ---------------------------------------------------------------- settings


NUMERIC_FLAGS = ["--workers", "--idle-timeout", "--request-timeout", "--max-connections",
                 "--max-connections-per-address", "--max-message-mb", "--max-pending-mb", "--shutdown-grace",
                 "--ticket-ttl", "--failed-login-limit", "--password-min-length"]
BAD_SETTINGS = [(flag, value) for flag in NUMERIC_FLAGS for value in ("0", "-1")] + [
    ("--request-timeout", "ten"), ("--max-message-mb", "1.5"), ("--workers", "99999999999999999999")]


@pytest.mark.parametrize("flag, value", BAD_SETTINGS)
def test_a_numeric_setting_out_of_range_is_refused_with_usage(kxs_bin, tmp_path, flag, value):
    run = subprocess.run([kxs_bin, "serve", "--root", str(tmp_path), flag, value], capture_output=True, text=True,
                         timeout=30)
    assert run.returncode == 2
    assert f"kxs: invalid value for {flag}: {value} (a whole number from 1 to " in run.stderr
    assert "usage: kxs init" in run.stderr


def test_pending_memory_below_the_largest_message_is_refused(kxs_bin, tmp_path):
    run = subprocess.run([kxs_bin, "serve", "--root", str(tmp_path), "--max-message-mb", "64", "--max-pending-mb", "32"],
                         capture_output=True, text=True, timeout=30)
    assert run.returncode == 2
    assert "--max-pending-mb must be at least --max-message-mb" in run.stderr


@sqlite_only  # its root is SQLite's in either leg (and the PostgreSQL leg's kxs lies where nobody may run it)
def test_a_root_the_server_may_not_write_is_named(kxs_bin):
    import shutil
    import tempfile
    base = pathlib.Path(tempfile.mkdtemp(prefix="kxs-ro-", dir="/tmp"))
    try:
        root = base / "repo"
        init = subprocess.run([kxs_bin, "init", "--root", str(root), "--admin", "admin"],
                              env=dict(os.environ, KXS_PASSWORD="admin-pw-1"), capture_output=True, timeout=60)
        assert init.returncode == 0, init.stderr
        base.chmod(0o755)
        root.chmod(0o555)
        (root / "meta.db").chmod(0o444)
        # nobody may not reach the build's binary (a checkout under a private folder): it runs a copy
        served_bin = base / "kxs"
        shutil.copy(kxs_bin, served_bin)

        def as_nobody():
            if os.geteuid() == 0:  # the superuser writes anywhere: serve as nobody instead
                os.setgid(65534)
                os.setuid(65534)

        run = subprocess.run([str(served_bin), "serve", "--root", str(root), "--listen", "127.0.0.1:0"],
                             capture_output=True, text=True, timeout=30, preexec_fn=as_nobody)
        assert run.returncode == 1
        assert run.stderr == f"kxs: cannot serve {root}: {root} is not writable: Permission denied (os error 13)\n"
    finally:
        shutil.rmtree(base, ignore_errors=True)


def receive(sock):
    return json.loads(read_content(sock, MESSAGE)[1])


def alice_with_a_file_opened(server, workspace) -> str:
    """A user alice with a.txt opened for add in workspace ws_a; returns her ticket."""
    alice = server.add_user("alice", {"//": "Write"})
    root = workspace(alice, name="ws_a")
    (root / "a.txt").write_bytes(b"a\n")
    alice.add([str(root / "a.txt")])
    with socket.create_connection((server.host, server.port), timeout=30) as s:
        s.sendall(frame_content(request(0x15, {"user": "alice", "host": "h", "uid": "", "passwd": PASSWORD})))
        return receive(s)["detail"]


def test_every_message_of_a_connection_is_held_to_the_size_cap(start_server, workspace):
    server = start_server(max_message_mb=1)
    ticket = alice_with_a_file_opened(server, workspace)
    with socket.create_connection((server.host, server.port), timeout=30) as s:
        s.sendall(frame_content(request(0x25, {
            "user": "alice", "host": "h", "uid": ticket, "workspace": "ws_a", "path_list": [], "desc": "big",
            "rgx": "", "pending": -1, "ignore_version": False})))
        assert [f["file"] for f in json.loads(receive(s)["detail"])] == ["//p/a.txt"]
        # The digest list, one frame past the cap.
        s.sendall(data_frames(b" " * (1 << 20)) + frame_header(MESSAGE, 0, 1))
        assert receive(s) == {"mf": "Error", "detail": "message content exceeds the limit of 1048576 bytes, refused"}


# ---------------------------------------------------------------- shutdown

SUBMITTER = """
import sys, kxm
kx = kxm.KX(sys.argv[1], "alice", "ws_a", sys.argv[2])
kx.connect()
print(kx.submit([], "finished in the grace")["change"])
"""


def test_sigterm_lets_a_request_in_flight_finish(start_server, workspace):
    server = start_server()
    alice = server.add_user("alice", {"//": "Write"})
    root = workspace(alice, name="ws_a")
    with open(root / "big.bin", "wb") as fh:
        for _ in range(64):
            fh.write(os.urandom(1 << 20))
    alice.add([str(root / "big.bin")])
    tmp = server.root / "objects" / "tmp"
    client = subprocess.Popen([sys.executable, "-c", SUBMITTER, server.address, PASSWORD],
                              env=dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path)),
                              stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    try:
        wait_until(lambda: (tmp.exists() and any(tmp.iterdir())) or client.poll() is not None, 60,
                   "the upload never started")
        assert client.poll() is None, "the submit ended before the server was stopped"
        server.proc.send_signal(signal.SIGTERM)
        out, err = client.communicate(timeout=60)
    finally:
        if client.poll() is None:
            client.kill()
            client.wait()
    assert client.returncode == 0, err
    assert server.proc.wait(30) == 0
    assert int(out.strip().splitlines()[-1]) > 0
    assert meta_rows(server.root, "SELECT COUNT(*) FROM revisions") == [(1,)]
    assert "still running at the end of the shutdown grace" not in server.log_text()


def test_sigterm_cuts_a_request_still_running_after_the_grace_and_leaves_nothing(start_server, workspace):
    server = start_server(shutdown_grace=1)
    ticket = alice_with_a_file_opened(server, workspace)
    stalled = socket.create_connection((server.host, server.port), timeout=30)
    try:
        stalled.sendall(frame_content(request(0x25, {
            "user": "alice", "host": "h", "uid": ticket, "workspace": "ws_a", "path_list": [], "desc": "cut",
            "rgx": "", "pending": -1, "ignore_version": False})))
        receive(stalled)  # the file list: the submit now waits for the client, on a worker
        waiting = socket.create_connection((server.host, server.port), timeout=30)  # not yet a whole request
        start = time.monotonic()
        server.proc.send_signal(signal.SIGTERM)
        assert server.proc.wait(30) == 0
        stopped_after = time.monotonic() - start
        assert closed_by_server(waiting)
        waiting.close()
        assert closed_by_server(stalled)
    finally:
        stalled.close()
    log = server.log_text()
    print(f"\nstopped {stopped_after:.2f} s after SIGTERM with a 1 s grace")
    assert "1 request(s) still running at the end of the shutdown grace" in log
    assert stopped_after < 10
    with pytest.raises(OSError):
        socket.create_connection((server.host, server.port), timeout=5).close()
    check = subprocess.run([server.proc.args[0], "check", "--root", str(server.root)], capture_output=True, text=True)
    assert (check.returncode, check.stdout) == (0, "repository is clean\n")
    assert meta_rows(server.root, "SELECT COUNT(*) FROM changes WHERE status = 1") == [(0,)]
