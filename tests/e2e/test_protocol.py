"""Broken, truncated, stalled and oversized requests from a raw socket: the
server answers "Error" where it can, closes the connection, and goes on
serving everybody else."""
import json
import socket

import pytest

from peer import (HEADER, MAX_FRAME, MESSAGE, PeerError, blake3_hex, data_frames, end_frame, frame_content,
                  frame_header, read_content)

TIMEOUT = 30.0


def request(code: int, body: bytes, lead: int = 3) -> bytes:
    return bytes([lead, code]) + body


def info_request(user="admin", uid="") -> bytes:
    return request(0x12, json.dumps({"user": user, "host": "h", "uid": uid}).encode())


def connect(server) -> socket.socket:
    sock = socket.create_connection((server.host, server.port), timeout=TIMEOUT)
    return sock


def replies(sock) -> list:
    """Every envelope the server sends until it closes the connection."""
    out = []
    while True:
        try:
            _, data, _ = read_content(sock, MESSAGE)
        except PeerError as e:
            if "closed the connection before" in str(e):
                return out
            raise
        out.append(json.loads(data))


def exchange(server, data: bytes, close_write: bool = True) -> list:
    with connect(server) as sock:
        sock.sendall(data)
        if close_write:
            sock.shutdown(socket.SHUT_WR)
        return replies(sock)


def error(detail: str) -> list:
    return [{"mf": "Error", "detail": detail}]


def still_serving(server):
    assert server.admin().info()["ip_port"] == server.address


BAD_REQUESTS = {
    "lead byte": (frame_content(request(0x12, b"{}", lead=4)), "unknown request lead byte."),
    "too short": (frame_content(b"\x03"), "request too short."),
    "empty": (frame_content(b""), "request too short."),
    "unused code": (frame_content(request(0x13, b"{}")), "unknown command code 0x13."),
    "code beyond the table": (frame_content(request(0xFF, b"{}")), "unknown command code 0xFF."),
    "not utf-8": (frame_content(request(0x12, b'{"user":"\xff"}')), "invalid utf-8 sequence of 1 bytes from index 9"),
    "frame too big": (frame_header(MESSAGE, 0, MAX_FRAME + 1) + b"x" * 16, "invalid size."),
    "file mark": (frame_content(info_request(), mark=1), "content mark error."),
    "is_end 2": (frame_header(MESSAGE, 2, 1) + b"x", "unknown is_end value."),
    "wrong total": (data_frames(info_request()) + end_frame(info_request(), total=3), "nonequal size."),
    "upper-case digest": (data_frames(info_request()) + end_frame(info_request(),
                                                                  digest=blake3_hex(info_request()).upper()),
                          "nonequal file hash."),
    "cut inside a frame": (frame_content(info_request())[:HEADER.size + 4], "failed to fill whole buffer"),
    "cut inside a header": (frame_content(info_request())[:5], "failed to fill whole buffer"),
    "nothing": (b"", "failed to fill whole buffer"),
}


@pytest.mark.parametrize("case", list(BAD_REQUESTS))
def test_a_bad_request_gets_one_error_and_the_connection_closes(server, case):
    data, detail = BAD_REQUESTS[case]
    assert exchange(server, data) == error(detail)
    still_serving(server)


@pytest.mark.parametrize("body, detail", [
    (b"{bad", "key must be a string at line 1 column 2"),
    (b"{}", "missing field `user` at line 1 column 1"),
    (b'{"user":"a","host":"h","uid":"","user":"b"}', "duplicate field `user` at line 1 column 40"),
    (b"[" * 200, "recursion limit exceeded at line 1 column 129"),
])
def test_a_request_record_that_does_not_decode_is_refused(server, body, detail):
    assert exchange(server, frame_content(request(0x12, body))) == error(detail)
    still_serving(server)


def test_a_message_above_the_size_cap_is_refused_before_it_is_read(start_server):
    server = start_server(max_message_mb=1)
    with connect(server) as sock:
        # Exactly 1 MiB is allowed; the header of one more frame is refused at once.
        sock.sendall(data_frames(b"\x03\x12" + b" " * ((1 << 20) - 2)))
        sock.sendall(frame_header(MESSAGE, 0, 1))
        assert replies(sock) == error("message content exceeds the limit of 1048576 bytes, refused")
    still_serving(server)
    # A request just under the cap is read whole and answered.
    padded = info_request(uid="x")[:-1] + b" " * ((1 << 20) - len(info_request()) - 2) + b"}"
    [reply] = exchange(server, frame_content(padded))
    assert reply["mf"] == "Error" and reply["detail"].startswith("login required:")


def test_a_stalled_client_does_not_hold_up_the_others(server):
    with connect(server) as stalled:
        stalled.sendall(frame_content(info_request())[:7])
        for _ in range(3):
            still_serving(server)


def test_a_stalled_request_is_dropped_at_its_deadline_and_never_held_a_worker(start_server):
    server = start_server(workers=1, request_timeout=1)
    server.admin()
    with connect(server) as stalled:
        stalled.sendall(frame_content(info_request())[:7])
        # The only worker serves this call while the stalled request is still being read.
        still_serving(server)
        [reply] = replies(stalled)
        assert reply == {"mf": "Error", "detail": "the request did not arrive whole within 1 second of connecting."}


def test_every_request_is_logged_once_without_secrets(server):
    exchange(server, frame_content(request(0x13, b"{}")))
    exchange(server, frame_content(request(0x15, json.dumps(
        {"user": "admin", "host": "h", "uid": "", "passwd": "guess-pw-9"}).encode())))
    log = server.log_text()
    assert " - 0x13 Error " not in log  # the unknown code is logged as "-"
    lines = [line for line in log.splitlines() if line.endswith("ms")]
    assert len(lines) == 2
    assert " - - Error " in lines[0]
    assert " admin login Error " in lines[1]
    assert "guess-pw-9" not in log
