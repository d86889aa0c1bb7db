"""The server's log on standard error, as a service manager's journal keeps
it: one record per line, each starting with its UTC time, and nothing a client
sends can break a line or carry a terminal escape."""

import re

import pytest

RECORD = re.compile(r"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z \S")


def test_one_line_per_record_whatever_the_client_sends(start_server):
    server = start_server(failed_login_sleep=0)
    server.admin().info()
    with pytest.raises(Exception):
        server.kx("mal\x1b[31mlory\nforged line", "", "wrong-pw-1").connect()
    assert server.stop() == 0

    lines = server.log_text().split("\n")
    assert lines.pop() == ""  # every record ends with its newline
    assert all(RECORD.match(line) for line in lines), lines
    assert not any(c in line for line in lines for c in "\x1b\r")
    requests = [line.split(" ", 2)[2] for line in lines if line.endswith("ms")]
    assert [r.rsplit(" ", 1)[0] for r in requests] == [
        "admin login Ok", "admin info Ok", "mal?[31mlory?forged line login Error"]
    others = [line.split(" ", 1)[1] for line in lines if not line.endswith("ms")]
    assert others[0] == f"kxs serving {server.root} on {server.address}"
    assert "received SIGTERM, stopping" in others
    assert others[-1] == "kxs stopped"
