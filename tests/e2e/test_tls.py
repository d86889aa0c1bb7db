"""Addresses written ssl:HOST:PORT: the same exchanges inside TLS 1.3, the
server's key trusted on first use and held to afterwards, KX_TRUST pinning it
in advance, plain and TLS listeners side by side, and a TLS port that reads
nothing but TLS."""

import json
import os
import socket
import ssl
import sqlite3
import subprocess
import time

import kxm
import pytest

from peer import MESSAGE, frame_content

from .conftest import CONFIG_DIR, PASSWORD, raises
from .test_availability import (ATTACK, CLOSE_BOUND, MAX_MESSAGE_MB, MAX_PENDING_MB, REQUEST_TIMEOUT, answers,
                                assert_every_peer_answered_and_closed, closed_by_server, connect_from, fd_kinds,
                                receive, run_hostile_peers, wait_until)

KNOWN_SERVERS = CONFIG_DIR / "known_servers"
TLS_MARKER = " over TLS at "


@pytest.fixture(autouse=True)
def no_trusted_servers(monkeypatch):
    """Every test starts with no trusted keys and no KX_TRUST."""
    monkeypatch.delenv("KX_TRUST", raising=False)
    KNOWN_SERVERS.unlink(missing_ok=True)
    yield
    KNOWN_SERVERS.unlink(missing_ok=True)


def tls_address(server) -> str:
    # The TLS line follows the plain one the fixture waited for.
    deadline = time.monotonic() + 30
    while time.monotonic() < deadline:
        for line in server.log_text().splitlines():
            if TLS_MARKER in line:
                return line.split(TLS_MARKER, 1)[1].split()[0]
        time.sleep(0.01)
    raise AssertionError("no TLS listener in the log:\n" + server.log_text())


def fingerprint(server) -> str:
    run = subprocess.run([server.proc.args[0], "fingerprint", "--root", str(server.root)],
                         capture_output=True, text=True, timeout=60)
    assert run.returncode == 0, run.stderr
    return run.stdout.strip()


def trusted() -> dict:
    if not KNOWN_SERVERS.exists():
        return {}
    return dict(line.split() for line in KNOWN_SERVERS.read_text().splitlines() if line.strip())


def request_lines(server) -> list:
    """The server's one line per request read (its peer and user columns)."""
    return [line for line in server.log_text().splitlines() if " admin " in line or " alice " in line]


@pytest.fixture
def tls_server(start_server):
    return start_server(tls_listen="127.0.0.1:0")


def test_login_submit_sync_over_tls(tls_server, workspace, tmp_path):
    ssl = tls_address(tls_server)
    admin = tls_server.kx(tls_server.ADMIN, "", tls_server.ADMIN_PASSWORD)
    admin.port = ssl
    admin.connect()
    # first use: the key is recorded, owner-only, and logged
    assert trusted() == {ssl: fingerprint(tls_server)}
    assert KNOWN_SERVERS.stat().st_mode & 0o077 == 0
    assert "trusting " + ssl + " with key " + fingerprint(tls_server) in (CONFIG_DIR / "kxm.log").read_text()

    admin.group_add("dev")
    admin.privilege_add("dev", "Write", "//", "tls")
    admin.user_add("alice", None, PASSWORD, "dev")
    a = tls_server.kx("alice", "", PASSWORD)
    a.port = ssl
    a.connect()
    root_a = workspace(a, name="ws_a")
    files = {"big.bin": os.urandom(300_000), "small.txt": b"hello over tls\n"}
    for name, data in files.items():
        (root_a / name).write_bytes(data)
    a.add([str(root_a) + "/"])
    assert sorted(a.submit([], "over tls")["file_list"]) == ["//p/big.bin", "//p/small.txt"]

    # a new instance reuses the pinned key and the ticket kept for the ssl: address
    b = kxm.KX(ssl, "alice", "", "")
    root_b = workspace(b, name="ws_b")
    synced = b.sync(["//p/..."])
    assert sorted(s["arc"] for s in synced) == ["//p/big.bin", "//p/small.txt"]
    assert {n: (root_b / n).read_bytes() for n in files} == files
    assert trusted() == {ssl: fingerprint(tls_server)}

    with sqlite3.connect(CONFIG_DIR / "login_ticket.db") as db:
        ports = {row[0] for row in db.execute("select port from login_ticket")}
    assert ports == {ssl}


def test_plain_and_tls_are_different_servers_to_the_stores(tls_server):
    ssl = tls_address(tls_server)
    plain = tls_server.kx(tls_server.ADMIN, "", tls_server.ADMIN_PASSWORD)
    plain.connect()
    assert plain.user_list()[0]["name"] == "admin"
    # the ticket of the plain address does not serve the ssl: one
    over_tls = kxm.KX(ssl, tls_server.ADMIN, "", "")
    assert "login required" in raises(over_tls.user_list)
    over_tls = kxm.KX(ssl, tls_server.ADMIN, "", tls_server.ADMIN_PASSWORD)
    over_tls.connect()
    assert over_tls.user_list()[0]["name"] == "admin"
    # only the ssl: address was pinned
    assert list(trusted()) == [ssl]


def test_another_key_is_refused_before_anything_is_sent(tls_server, start_server):
    ssl = tls_address(tls_server)
    right = fingerprint(tls_server)
    other = fingerprint(start_server())
    assert other != right
    KNOWN_SERVERS.write_text(f"{ssl} {other}\n")
    KNOWN_SERVERS.chmod(0o600)
    before = request_lines(tls_server)
    kx = tls_server.kx(tls_server.ADMIN, "", tls_server.ADMIN_PASSWORD)
    kx.port = ssl
    text = raises(kx.connect)
    assert text == (f"server {ssl} presented the key {right} but {other} is trusted for it ({KNOWN_SERVERS}): "
                    f"refused, nothing was sent. If the server's operator confirms {right} (kxs fingerprint), "
                    f"replace the old fingerprint on that address's line of {KNOWN_SERVERS} with it.")
    assert request_lines(tls_server) == before
    assert trusted() == {ssl: other}
    # once the user puts the confirmed key in place, the server is trusted again
    KNOWN_SERVERS.write_text(f"{ssl} {right}\n")
    kx.connect()


@pytest.mark.parametrize("right", [True, False])
def test_kx_trust_pins_in_advance(tls_server, monkeypatch, right):
    ssl = tls_address(tls_server)
    key = fingerprint(tls_server)
    pinned = key if right else "SHA256:" + "A" * 43
    monkeypatch.setenv("KX_TRUST", pinned)
    kx = tls_server.kx(tls_server.ADMIN, "", tls_server.ADMIN_PASSWORD)
    kx.port = ssl
    if right:
        kx.connect()
        assert trusted() == {ssl: key}
    else:
        before = request_lines(tls_server)
        text = raises(kx.connect)
        assert text.startswith(f"server {ssl} presented the key {key} but {pinned} is trusted for it (KX_TRUST)")
        assert text.endswith("set KX_TRUST to it.")
        assert request_lines(tls_server) == before
        assert trusted() == {}


def test_kx_trust_must_be_a_fingerprint(tls_server, monkeypatch):
    monkeypatch.setenv("KX_TRUST", "deadbeef")
    kx = tls_server.kx(tls_server.ADMIN, "", tls_server.ADMIN_PASSWORD)
    kx.port = tls_address(tls_server)
    assert raises(kx.connect) == "KX_TRUST is not a key fingerprint (SHA256:...): deadbeef"


def test_tls_alone_serves_nothing_in_the_clear(kxs_bin, tmp_path):
    root = tmp_path / "root"
    env = dict(os.environ, KXS_PASSWORD="admin-pw-1")
    subprocess.run([kxs_bin, "init", "--root", str(root), "--admin", "admin"], env=env, check=True,
                   capture_output=True, timeout=60)
    log = tmp_path / "log"
    with open(log, "wb") as err:
        proc = subprocess.Popen([kxs_bin, "serve", "--root", str(root), "--tls-listen", "127.0.0.1:0"],
                                stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=err)
    try:
        deadline = time.monotonic() + 30
        while TLS_MARKER not in log.read_text() and time.monotonic() < deadline:
            assert proc.poll() is None, log.read_text()
            time.sleep(0.01)
        lines = log.read_text().splitlines()
        assert not any(" on " in line and "serving" in line and TLS_MARKER not in line for line in lines)
        ssl = next(line for line in lines if TLS_MARKER in line).split(TLS_MARKER, 1)[1].split()[0]
        kx = kxm.KX(ssl, "admin", "", "admin-pw-1")
        kx.connect()
    finally:
        proc.terminate()
        assert proc.wait(30) == 0


def test_plain_bytes_on_the_tls_port_are_not_read_as_a_request(tls_server):
    ssl = tls_address(tls_server)
    host, port = ssl[len("ssl:"):].rsplit(":", 1)
    before = request_lines(tls_server)
    request = frame_content(b"\x03\x2d" + b'{"user":"admin","host":"h","uid":""}')
    with socket.create_connection((host, int(port)), timeout=30) as s:
        s.sendall(request)
        got = b""
        try:
            while chunk := s.recv(4096):
                got += chunk
        except ConnectionResetError:
            pass
    # a TLS alert at most, never a framed reply
    assert not got.startswith(b"\x00")
    assert request_lines(tls_server) == before
    # a plain client on the TLS port, and a TLS client on the plain port, fail the same way
    plain_on_tls = tls_server.kx(tls_server.ADMIN, "", tls_server.ADMIN_PASSWORD)
    plain_on_tls.port = ssl[len("ssl:"):]
    raises(plain_on_tls.connect)
    tls_on_plain = tls_server.kx(tls_server.ADMIN, "", tls_server.ADMIN_PASSWORD)
    tls_on_plain.port = "ssl:" + tls_server.address
    assert raises(tls_on_plain.connect).startswith(f"TLS handshake with ssl:{tls_server.address} failed: ")
    assert trusted() == {}


def test_fingerprint_is_what_the_server_announces(tls_server):
    tls_address(tls_server)  # waits for the line
    line = next(line for line in tls_server.log_text().splitlines() if TLS_MARKER in line)
    assert line.endswith(" with key " + fingerprint(tls_server))
    key = tls_server.root / "tls_key.pem"
    assert key.stat().st_mode & 0o077 == 0


def test_a_stalled_handshake_holds_no_worker(start_server):
    server = start_server(tls_listen="127.0.0.1:0", workers=1)
    ssl = tls_address(server)
    host, port = ssl[len("ssl:"):].rsplit(":", 1)
    stalled = []
    try:
        # peers that connect and say nothing, or send half a TLS record, then wait
        for payload in (b"", b"\x16\x03\x01\x02\x00\x01"):
            s = socket.create_connection((host, int(port)), timeout=30)
            s.sendall(payload)
            stalled.append(s)
        kx = kxm.KX(ssl, server.ADMIN, "", server.ADMIN_PASSWORD)
        kx.connect()
        assert kx.user_list()[0]["name"] == "admin"
        plain = server.kx(server.ADMIN, "", server.ADMIN_PASSWORD)
        plain.connect()
    finally:
        for s in stalled:
            s.close()


def test_a_failed_login_over_tls_is_answered_after_its_delay(start_server):
    server = start_server(tls_listen="127.0.0.1:0", failed_login_sleep=1)
    kx = kxm.KX(tls_address(server), server.ADMIN, "", "")
    started = time.monotonic()
    assert raises(kx.login, "wrong-pw") == "login failed: wrong user name or password."
    assert time.monotonic() - started >= 0.9
    assert kx.login(server.ADMIN_PASSWORD) == "ok: user admin login."


def tls_client(host: str, port: int, source: str = "127.0.0.1") -> ssl.SSLSocket:
    """A raw TLS 1.3 connection whose handshake is done (no key pinned: these peers only probe the server)."""
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
    context.check_hostname = False
    context.verify_mode = ssl.CERT_NONE
    raw = socket.socket()
    raw.settimeout(30)
    raw.bind((source, 0))
    raw.connect((host, port))
    return context.wrap_socket(raw)


def tls_host_port(server):
    host, port = tls_address(server)[len("ssl:"):].rsplit(":", 1)
    return host, int(port)


def test_a_silent_tls_peer_holds_no_worker_and_a_stop_ends_it(start_server):
    server = start_server(tls_listen="127.0.0.1:0", workers=1, idle_timeout=300, shutdown_grace=2)
    host, port = tls_host_port(server)
    # one peer stalls its handshake; another completes it and then sends no request
    stalled = socket.create_connection((host, port), timeout=30)
    silent = tls_client(host, port)
    try:
        kx = kxm.KX(tls_address(server), server.ADMIN, "", server.ADMIN_PASSWORD)
        kx.connect()  # served by the only worker
        started = time.monotonic()
        assert server.stop() == 0
        assert time.monotonic() - started < 10  # neither the grace nor the idle timeout
        assert receive(silent) == {"mf": "Error", "detail": "the server is stopping."}
        assert closed_by_server(stalled)
        assert "still running" not in server.log_text()
    finally:
        stalled.close()
        silent.close()


def test_tls_connections_count_toward_the_caps_with_the_plain_ones(start_server):
    server = start_server(tls_listen="127.0.0.1:0", max_connections=5, max_connections_per_address=3)
    host, port = tls_host_port(server)
    own_sockets = fd_kinds(server)["socket:"]
    admin = kxm.KX(tls_address(server), server.ADMIN, "", server.ADMIN_PASSWORD)
    admin.connect()
    # three from one address: two on the TLS port (one mid-handshake), one plain
    held = [tls_client(host, port, "127.0.0.2"), connect_tls_port(host, port, "127.0.0.2"),
            connect_from(server, "127.0.0.2")]

    def only_held_open():
        # (the server holds a TLS connection's socket twice: once for its session)
        held_fds = sum(1 if s.getpeername()[1] == server.port else 2 for s in held)
        return fd_kinds(server)["socket:"] == own_sockets + held_fds

    try:
        wait_until(only_held_open, 10, "the admin's connection was not closed")
        # a fourth from that address is closed at once, on either port; others are still served
        for connect in (lambda: connect_tls_port(host, port, "127.0.0.2"), lambda: connect_from(server, "127.0.0.2")):
            with connect() as extra:
                assert closed_by_server(extra, 10)
        assert admin.info()["ip_port"] == server.address
        wait_until(only_held_open, 10, "the admin's connection was not closed")
        # five in all: a sixth from anywhere is closed at once, TLS or not
        held += [connect_tls_port(host, port, "127.0.0.3"), connect_from(server, "127.0.0.3")]
        # (the two listeners are not taken from in the order of connecting)
        wait_until(only_held_open, 10, "the held connections were not taken in")
        with connect_tls_port(host, port, "127.0.0.4") as extra:
            assert closed_by_server(extra, 10)
        assert raises(admin.info)
    finally:
        for s in held:
            s.close()
    wait_until(lambda: answers(server), 10, "the held connections were not closed")
    assert admin.info()["ip_port"] == server.address
    refused = [line for line in server.log_text().splitlines() if "refused:" in line]
    assert len(refused) == 2, refused
    assert refused[0].endswith("3 connections from that address are open (--max-connections-per-address)")
    assert refused[1].endswith("5 connections are open (--max-connections)")


def connect_tls_port(host: str, port: int, source: str) -> socket.socket:
    """A plain TCP connection to the TLS port that never starts its handshake."""
    sock = socket.socket()
    sock.bind((source, 0))
    sock.connect((host, port))
    return sock


def test_a_tls_request_must_arrive_within_the_request_timeout(start_server):
    server = start_server(tls_listen="127.0.0.1:0", request_timeout=2, idle_timeout=300, workers=1)
    host, port = tls_host_port(server)
    started = time.monotonic()
    no_handshake = socket.create_connection((host, port), timeout=30)
    half_handshake = socket.create_connection((host, port), timeout=30)
    half_handshake.sendall(b"\x16\x03\x01\x02\x00\x01")
    silent = tls_client(host, port)
    trickling = tls_client(host, port)
    try:
        whole = frame_content(b"\x03\x12" + b'{"user":"admin","host":"h","uid":""}')
        for i in range(3):
            trickling.sendall(whole[i:i + 1])
            time.sleep(0.5)
        # meanwhile the only worker serves others
        kx = kxm.KX(tls_address(server), server.ADMIN, "", server.ADMIN_PASSWORD)
        kx.connect()
        timed_out = {"mf": "Error", "detail": "the request did not arrive whole within 2 seconds of connecting."}
        assert receive(silent) == timed_out
        assert receive(trickling) == timed_out
        for s in (no_handshake, half_handshake, silent, trickling):
            assert closed_by_server(s, 20)
        # the time to connect, then at most as long again to close, and slack for a loaded machine
        assert time.monotonic() - started < 2 * 2 + 6
        assert no_handshake.recv(1) == b""
    finally:
        for s in (no_handshake, half_handshake, silent, trickling):
            s.close()
    log = server.log_text()
    assert "did not finish within 2 seconds of connecting" in log


# The availability test's hostile peers, speaking TLS: the same script with its
# connections wrapped in TLS (no half-close exists inside TLS: those peers keep sending open).
TLS_ATTACK = '''
import asyncio, ssl
_context = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
_context.check_hostname = False
_context.verify_mode = ssl.CERT_NONE
_open = asyncio.open_connection
async def _open_tls(host, port):
    return await _open(host, port, ssl=_context)
asyncio.open_connection = _open_tls
asyncio.StreamWriter.write_eof = lambda self: None
''' + ATTACK


def test_hostile_tls_peers_cost_no_worker_and_are_all_answered(start_server, workspace):
    server = start_server(tls_listen="127.0.0.1:0", request_timeout=REQUEST_TIMEOUT, max_message_mb=MAX_MESSAGE_MB,
                          max_pending_mb=MAX_PENDING_MB, max_connections=4000, max_connections_per_address=4000,
                          workers=2)
    host, port = tls_host_port(server)
    alice = kxm.KX(tls_address(server), server.ADMIN, "", server.ADMIN_PASSWORD)
    alice.connect()
    sockets_start = fd_kinds(server)["socket:"]
    plan = {"malformed": 60, "truncated": 50, "wrong_order": 30, "oversized": 20, "slow": 40, "idle": 40,
            "max_message": MAX_MESSAGE_MB << 20, "wait": CLOSE_BOUND + 10}
    longest = 0.0

    def one_info():
        nonlocal longest
        started = time.monotonic()
        assert alice.info()["ip_port"] == server.address
        longest = max(longest, time.monotonic() - started)
        time.sleep(0.05)

    report = run_hostile_peers(TLS_ATTACK, host, port, plan, one_info)
    assert_every_peer_answered_and_closed(report)
    print(f"\nhostile TLS peers: {json.dumps({k: (r['count'], round(r['longest'], 2)) for k, r in report.items()})}; "
          f"longest info meanwhile {longest:.2f} s")
    assert longest < 2.0
    wait_until(lambda: fd_kinds(server)["socket:"] <= sockets_start, 15, "TLS connections were left open")
