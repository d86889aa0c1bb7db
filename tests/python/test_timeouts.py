"""The opt-in time limits: KX_CONNECT_TIMEOUT and KX_STALL_TIMEOUT end a call
that waits on the server for too long with an error naming the server; unset,
a call waits as long as the server takes (every other test runs that way)."""

import os
import socket
import time

import pytest

from peer import FILE, expect_msg, frame_header, ok, recv_env, run, send_file, send_raw, sync_list
from test_session import SER_INFO
from test_submit import workspace
from test_sync import entry, flags, leftovers, report

# Generous: the calls below give up after about a second.
BOUND = 30


@pytest.fixture
def limits(monkeypatch):
    """Sets the variables for the test (both unset first)."""
    for name in ("KX_CONNECT_TIMEOUT", "KX_STALL_TIMEOUT"):
        monkeypatch.delenv(name, raising=False)

    def set_(**values):
        for name, value in values.items():
            monkeypatch.setenv(name, value)
    return set_


@pytest.fixture
def listener():
    """A loopback listener that never takes a connection in: the system
    completes the first connections on its own, so a client connects, sends
    its request and then hears nothing."""
    sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    try:
        sock.bind(("127.0.0.1", 0))
        sock.listen(0)
        yield sock
    finally:
        sock.close()


def address_of(sock):
    return "%s:%d" % sock.getsockname()


def failure(call):
    """The call's error text and how long it took to fail."""
    start = time.monotonic()
    with pytest.raises(Exception) as e:
        call()
    return e.value.args, time.monotonic() - start


def test_a_server_that_says_nothing(listener, clean_stores, limits):
    import kxm
    address = address_of(listener)
    limits(KX_STALL_TIMEOUT="1")
    args, took = failure(kxm.KX(address, "alice", "ws1", "pw").info)
    assert args == ("server %s sent nothing for 1 s" % address,)
    assert 0.9 < took < BOUND


def test_a_listener_that_takes_no_more_connections(listener, clean_stores, limits):
    import kxm
    address = address_of(listener)
    # Fill the listener's queue: once full, the system drops further
    # connection requests without an answer (on Windows it refuses them).
    queued = []
    try:
        while True:
            s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
            queued.append(s)
            s.settimeout(0.5)
            try:
                s.connect(listener.getsockname())
            except socket.timeout:
                break
            except ConnectionRefusedError:
                pytest.skip("this system refuses connections past a full queue")
            assert len(queued) < 100, "the listener's queue never filled"
        limits(KX_CONNECT_TIMEOUT="1.5", KX_STALL_TIMEOUT="1")
        args, took = failure(kxm.KX(address, "alice", "ws1", "pw").info)
    finally:
        for s in queued:
            s.close()
    assert args == ("connection to %s timed out after 1.5 s" % address,)
    assert 1.4 < took < BOUND


@pytest.mark.parametrize("name, value", [
    ("KX_STALL_TIMEOUT", "0"),
    ("KX_STALL_TIMEOUT", "-5"),
    ("KX_CONNECT_TIMEOUT", "30s"),
    ("KX_CONNECT_TIMEOUT", "never"),
])
def test_a_value_that_is_no_timeout_fails_before_connecting(peer, kx, limits, name, value):
    limits(**{name: value})
    args, _ = failure(kx.info)
    assert args == ('%s must be a positive number of seconds, not "%s"' % (name, value),)
    assert peer.connections == []


def test_set_but_empty_is_unset(peer, kx, limits):
    limits(KX_CONNECT_TIMEOUT="", KX_STALL_TIMEOUT="")
    peer.script(ok(SER_INFO))
    assert kx.info()["ser_version"] == SER_INFO["ser_version"]


def test_a_download_that_stalls(peer, kx, tmp_path, limits):
    ws = tmp_path / "ws"
    first, second = ws / "first.txt", ws / "second.txt"
    peer.script(recv_env(sync_list([entry(1, first, hash="h1"), entry(2, second, hash="h2")])), expect_msg(),
                recv_env("1"), send_file(b"placed before the stall"),
                recv_env("2"), send_raw(frame_header(FILE, 0, 8192) + b"\x28\xb5\x2f\xfd"))
    limits(KX_STALL_TIMEOUT="1")

    args, took = failure(lambda: kx.sync([str(ws) + "/..."]))

    assert args == ("server %s sent nothing for 1 s" % peer.address,)
    assert took < BOUND
    # The finaliser placed and reported the first file on its own handle.
    assert first.read_bytes() == b"placed before the stall"
    assert not second.exists() and leftovers(ws) == []
    [c] = peer.connections
    assert c.messages == [flags(False, False), report(first)]


def test_an_upload_the_server_stops_reading(peer, kx, ws, tmp_path, limits):
    # Far more than the socket buffers of both ends hold.
    big = ws / "big.bin"
    big.write_bytes(os.urandom(64 << 20))
    released = str(tmp_path / "released")

    def stop_reading(_rec):
        deadline = time.monotonic() + 120
        while not os.path.exists(released) and time.monotonic() < deadline:
            time.sleep(0.05)

    peer.script(ok(workspace(ws)))
    peer.script(recv_env([{"id": 1, "file": "//p/big.bin"}]), expect_msg(), ok(""), recv_env([False]),
                expect_msg(), run(stop_reading))
    limits(KX_STALL_TIMEOUT="1")
    try:
        args, took = failure(lambda: kx.submit(["//p/big.bin"]))
    finally:
        open(released, "w").close()

    assert args == ("failed to send file, err: server %s read nothing for 1 s" % peer.address,)
    assert took < BOUND
    c = peer.connections[1]
    # The peer read the cut-off file content after the client had gone.
    assert all("client closed the connection inside" in e for e in c.errors)
    c.error = None
    c.errors.clear()
