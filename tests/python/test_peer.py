"""Self-tests of the scripted peer, driven by a small pure-Python client."""

import errno
import importlib.util
import json
import os
import pathlib
import socket
import struct
import time

import pytest

import peer as P
from peer import (Peer, close, compress, envelope, expect_file, expect_msg,
                  fault, fault_bytes, frame_content, ok, recv_env, run,
                  send_file)

REQUEST = b"\x03\x15" + b'{"user":"alice","host":"h","uid":""}'


def connect(p):
    host, port = p.address.rsplit(":", 1)
    s = socket.create_connection((host, int(port)), timeout=10)
    return s


def read_all(s):
    """Everything until the peer closes (a reset counts as the end)."""
    out = bytearray()
    try:
        while chunk := s.recv(65536):
            out += chunk
    except ConnectionResetError:
        pass
    return bytes(out)


def send_and_finish(s, wire):
    """Send wire, close the sending side and read until the peer closes.
    A peer that rejects the bytes may close (with a reset, when bytes are
    left unread) before the client is done: sendall then fails with
    EPIPE/ECONNRESET and shutdown with ENOTCONN, and the exchange has ended
    just as well."""
    try:
        s.sendall(wire)
        s.shutdown(socket.SHUT_WR)
    except OSError as exc:
        if exc.errno not in (errno.EPIPE, errno.ECONNRESET, errno.ENOTCONN):
            raise
        return
    read_all(s)


def test_frame_content_layout():
    assert frame_content(b"") == (b"\x00\x01" + struct.pack(">Q", 128)
                                  + P.blake3_hex(b"").encode() + bytes(8))
    big = frame_content(b"a" * 8193, mark=1)
    assert big[:10] == b"\x01\x00" + struct.pack(">Q", 8192)
    assert big[10 + 8192:20 + 8192] == b"\x01\x00" + struct.pack(">Q", 1)
    assert big[-8:] == struct.pack(">Q", 8193)
    assert len(P.blake3_hex(b"x")) == 128
    assert envelope("Ok", {"a": "é"}) == '{"mf":"Ok","detail":"{\\"a\\":\\"é\\"}"}'.encode()


def test_request_reply_round_trip(peer):
    peer.script(ok("ticket-1"), expect_msg())
    with connect(peer) as s:
        s.sendall(frame_content(REQUEST))
        mark, data, _ = P.read_content(s, 0)
        assert data == b'{"mf":"Ok","detail":"ticket-1"}'
        s.sendall(frame_content(envelope("Send", [True, False])))
    [c] = peer.connections
    assert (c.request, c.code) == (REQUEST, 0x15)
    assert c.json_text == '{"user":"alice","host":"h","uid":""}'
    assert list(c.json) == ["user", "host", "uid"]
    assert c.message_json == [{"mf": "Send", "detail": "[true,false]"}]
    assert c.client_closed and c.error is None


def test_file_contents_both_ways(peer):
    data = bytes(range(256)) * 100
    peer.script(send_file(data), expect_file(), expect_msg(), recv_env("done"))
    with connect(peer) as s:
        s.sendall(frame_content(REQUEST))
        _, raw, _ = P.read_content(s, 1)
        assert P.decompress(raw) == data
        mine = compress(data[::-1], level=1)
        # a file content may arrive in short frames
        s.sendall(P.data_frames(mine[:100], 1) + P.data_frames(mine[100:], 1)
                  + P.end_frame(mine, 1))
        s.sendall(frame_content(b"\x00"))
        assert json.loads(P.read_content(s, 0)[1]) == {"mf": "Recv", "detail": "done"}
    [c] = peer.connections
    assert c.files == [data[::-1]] and c.raw_files == [mine]
    assert c.messages == [b"\x00"] and c.message_json == [None]
    assert c.frame_sizes[1] == [100, len(mine) - 100]
    assert c.client_closed and c.error is None


GOOD = frame_content(REQUEST)
DIGEST = P.blake3_hex(REQUEST).encode()


@pytest.mark.parametrize("wire, problem", [
    (P.data_frames(REQUEST) + P.end_frame(REQUEST, digest=P.blake3_hex(REQUEST).upper()),
     "digest text"),
    (P.frame_header(0, 0, 8193) + b"a" * 8193 + P.end_frame(b"a" * 8193), "8193 bytes"),
    (P.data_frames(REQUEST) + P.end_frame(REQUEST, total=len(REQUEST) - 1), "end frame says"),
    (P.frame_header(0, 0, 0) + GOOD, "empty data frame"),
    (P.data_frames(REQUEST[:5]) + P.data_frames(REQUEST[5:]) + P.end_frame(REQUEST),
     "short data frame"),
    (P.frame_header(0, 2, 0), "is_end 2"),
    (frame_content(REQUEST, mark=1), "mark 1"),
    (GOOD[:-3], "inside the content total"),
    (b"\x03\x15" + b"{", "inside a frame header"),
    (frame_content(b"\x04\x15{}"), "lead byte is 4"),
    (frame_content(b"\x03\x15{"), "request JSON"),
], ids=["upper_digest", "size_8193", "wrong_total", "empty_frame", "short_frame",
        "is_end_2", "wrong_mark", "cut_total", "cut_header", "lead_byte", "bad_json"])
def test_strict_checks_of_client_frames(wire, problem):
    with Peer() as p:
        p.script(ok("x"))
        with connect(p) as s:
            send_and_finish(s, wire)
        [c] = p.connections
    assert c.error is not None and problem in c.error, c.error


@pytest.mark.parametrize("name", P.FAULTS)
def test_faults_put_the_intended_bytes_on_the_wire(name):
    wire = fault_bytes(name, b"hello")
    header = P.HEADER.unpack(wire[:10]) if wire else None
    expected_header = {
        "wrong_mark": (1, 0, 5), "is_end_2": (0, 2, 5), "size_8193": (0, 0, 8193),
        "wrong_total": (0, 0, 5), "upper_digest": (0, 0, 5), "cut": (0, 0, 5),
        "empty_close": None,
    }[name]
    assert header == expected_header
    if name == "wrong_total":
        assert wire[-8:] == struct.pack(">Q", 4)
    if name == "upper_digest":
        assert wire[25:-8] == P.blake3_hex(b"hello").upper().encode()
    if name == "cut":
        assert wire == frame_content(b"hello")[:12]
    with Peer() as p:
        p.script(ok("before"), fault(name, b"hello"))
        with connect(p) as s:
            s.sendall(frame_content(REQUEST))
            assert P.read_content(s, 0)[1] == envelope("Ok", "before")
            if name in P.CLOSING_FAULTS:
                assert read_all(s) == wire
            else:
                got = bytearray()
                while len(got) < len(wire):
                    got += s.recv(len(wire) - len(got))
                assert bytes(got) == wire
        [c] = p.connections
    assert c.client_closed and c.error is None


def test_close_ends_the_stream_and_records_what_follows(peer):
    peer.script(ok("a"), close())
    with connect(peer) as s:
        s.sendall(frame_content(REQUEST))
        assert read_all(s) == frame_content(envelope("Ok", "a"))
        s.sendall(frame_content(b"late"))
    [c] = peer.connections
    assert c.messages == [b"late"] and c.client_closed


def test_run_calls_a_closure_in_the_peer_and_connections_follow_in_order(peer, tmp_path):
    target = tmp_path / "f.txt"
    peer.script(run(lambda c: target.write_text(f"conn {c.index} code {c.code}")), ok("1"))
    peer.script(ok("2"))
    for expected in (b"1", b"2"):
        with connect(peer) as s:
            s.sendall(frame_content(REQUEST))
            assert json.loads(P.read_content(s, 0)[1])["detail"].encode() == expected
    peer.wait()
    assert target.read_text() == "conn 0 code 21"
    assert [c.index for c in peer.connections] == [0, 1]


def test_unscripted_connection_and_missing_message_are_errors():
    with Peer() as p:
        p.script(expect_msg())
        for _ in range(2):
            with connect(p) as s:
                s.sendall(frame_content(REQUEST))
        # The second connection may still sit between accept and its first
        # event when the client side is done; give it a bounded moment.
        deadline = time.monotonic() + 10
        while len(p.connections) < 2 and time.monotonic() < deadline:
            time.sleep(0.05)
        first, second = p.connections
    assert "before a frame header" in first.error and first.client_closed
    assert "not scripted" in second.error


def test_sync_list_layout():
    text = P.sync_list([
        {"file_id": 7, "arc_file": "//a", "cli_file": "/w/a", "version": 2,
         "hash": "h"},
        {"file_id": -1, "arc_file": "", "cli_file": "", "local_mod_time": 5,
         "size": P.INNER_NONE},
    ])
    import base64
    q = lambda v: struct.pack("<q", v)
    n = lambda v: struct.pack("<Q", v)
    assert base64.b64decode(text) == (
        n(2)
        + q(7) + n(3) + b"//a" + n(4) + b"/w/a" + b"\x01" + q(2) + b"\x00" + b"\x00"
        + b"\x01\x01" + n(1) + b"h"
        + q(-1) + n(0) + n(0) + b"\x00" + b"\x01" + q(5) + b"\x01\x00" + b"\x00")


def test_run_python_gets_the_module_path_and_the_given_environment(run_python, tmp_path,
                                                                    config_dir):
    assert config_dir == pathlib.Path(os.environ["XDG_CONFIG_HOME"]) / "kx"
    code = ("import os, importlib.util, peer\n"
            "print(os.environ['XDG_CONFIG_HOME'], 'HOME' in os.environ,"
            " importlib.util.find_spec('kxm') is not None)")
    done = run_python(code, {"XDG_CONFIG_HOME": tmp_path, "HOME": None})
    assert done.returncode == 0, done.stderr
    found_here = importlib.util.find_spec("kxm") is not None
    assert done.stdout.split() == [str(tmp_path), "False", str(found_here)]
