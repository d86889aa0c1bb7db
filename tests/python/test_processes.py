"""Several client processes at once: first logins sharing one fresh profile,
and a sync whose process was killed part way through a file."""

import json
import os
import signal
import sqlite3
import subprocess
import sys
import time

import pytest

from conftest import _module_path
from peer import FILE, close, compress, end_frame, expect_msg, frame_header, ok, recv_env, run, send_raw, sync_list

LOGINS = 8

LOGIN_CHILD = r"""
import sys, kxm
kx = kxm.KX(sys.argv[1], "alice", "ws1", "pw")
print("ready", flush=True)
sys.stdin.readline()
kx.connect()
print("done", flush=True)
"""


if sys.platform == "win32":
    # os.kill ends a Windows process through TerminateProcess, the number
    # given becoming its exit code.
    KILL, KILLED = 9, 9
else:
    import fcntl
    KILL, KILLED = signal.SIGKILL, -signal.SIGKILL


def child_env(config):
    env = dict(os.environ)
    env["PYTHONPATH"] = _module_path()
    env["XDG_CONFIG_HOME"] = str(config.parent)
    return env


@pytest.fixture
def child_config(tmp_path, request):
    """The configuration folder ("kx") of the client processes a test starts,
    without stores. Windows keeps it in the roaming application-data folder,
    which a child cannot be pointed away from: the session's own is used."""
    if sys.platform == "win32":
        return request.getfixturevalue("clean_stores")
    return tmp_path / "config" / "kx"


def hold_like_a_live_download(path):
    """The file opened as a running download holds it: under an exclusive
    lock on POSIX; on Windows the open handle itself marks it."""
    held = open(path, "rb")
    if sys.platform != "win32":
        fcntl.flock(held, fcntl.LOCK_EX)
    return held


def test_concurrent_first_logins_leave_one_row_per_pair(peer, child_config):
    config = child_config
    config.parent.mkdir(exist_ok=True)
    # Each reply is sent without waiting for the client to hang up, so that
    # the processes write their stores at the same time.
    for i in range(LOGINS):
        peer.script(ok("ticket-%d" % i), close(drain=False))
    children = [subprocess.Popen([sys.executable, "-c", LOGIN_CHILD, peer.address], env=child_env(config),
                                 stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
                for _ in range(LOGINS)]
    try:
        for child in children:
            assert child.stdout.readline() == "ready\n"
        # Every process has imported the module and waits: release them together.
        for child in children:
            child.stdin.write("go\n")
            child.stdin.flush()
        outputs = [child.communicate(timeout=60) for child in children]
    finally:
        for child in children:
            if child.poll() is None:
                child.kill()
                child.wait()
    assert [child.returncode for child in children] == [0] * LOGINS, outputs

    with sqlite3.connect(config / "login_ticket.db") as db:
        tickets = db.execute("select port, user, uid from login_ticket").fetchall()
    with sqlite3.connect(config / "login_history.db") as db:
        history = db.execute("select port, user, workspace, is_default from login_history").fetchall()
    assert len(tickets) == 1
    assert tickets[0][:2] == (peer.address, "alice")
    assert history == [(peer.address, "alice", "ws1", 1)]
    assert len(peer.connections) == LOGINS


SYNC_CHILD = r"""
import os, sys, kxm
open(sys.argv[2], "w").write(str(os.getpid()))
kx = kxm.KX(sys.argv[1], "alice", "ws1", "pw")
print(kx.sync([sys.argv[3]]), flush=True)
"""


def run_sync_child(peer, pid_file, target, config):
    return subprocess.Popen([sys.executable, "-c", SYNC_CHILD, peer.address, str(pid_file), str(target)],
                            env=child_env(config), stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)


def test_a_later_process_clears_what_a_killed_sync_left(peer, tmp_path, child_config):
    ws = tmp_path / "ws"
    ws.mkdir()
    config = child_config
    target = ws / "a.c"
    record = {"file_id": 1, "arc_file": "//p/a.c", "cli_file": target.as_posix(), "version": 1, "hash": "h"}
    content = compress(b"content of a.c" * 1000)
    half = len(content) // 2
    pid_file = tmp_path / "pid"
    seen = tmp_path / "seen.json"

    def wait_for(condition):
        deadline = time.monotonic() + 10
        while not condition() and time.monotonic() < deadline:
            time.sleep(0.01)

    def kill_client(_rec):
        wait_for((ws / "a.c.kxt").exists)
        os.kill(int(pid_file.read_text()), KILL)

    # The first process dies inside the content of a.c, leaving its temporary file.
    peer.script(recv_env(sync_list([record])), expect_msg(), recv_env("1"),
                send_raw(frame_header(FILE, 0, half) + content[:half]), run(kill_client))
    first = run_sync_child(peer, pid_file, target, config)
    _, first_err = first.communicate(timeout=60)
    assert first.returncode == KILLED, first_err
    assert sorted(os.listdir(ws)) == ["a.c.kxt"]
    # Written a moment before the next process starts: older than it by more
    # than the start time's resolution.
    stale = ws / "a.c.kxt"
    stale.write_bytes(b"left by a killed sync")
    past = time.time_ns() - 2_000_000_000
    os.utime(stale, ns=(past, past))
    peer.connections[0].errors.clear()
    peer.connections[0].error = None

    # Beside it: an old leftover that a live download still holds, and a file
    # the user writes while the next sync runs. Neither may be touched.
    held = ws / "a.c.kxt0"
    held.write_text("held by a live download")
    os.utime(held, ns=(past, past))
    lock = hold_like_a_live_download(held)
    fresh = ws / "a.c.kxt1"

    def user_writes(_rec):
        fresh.write_text("the user's own")

    left = (os.stat(stale).st_mtime_ns, os.stat(stale).st_size)

    def replaced_or_passed_over():
        # Told by metadata alone: a reader holding the leftover open would make
        # it a file in use, which the sync must leave alone.
        try:
            st = os.stat(stale)
            if (st.st_mtime_ns, st.st_size) != left:
                return True
        except FileNotFoundError:
            pass
        return (ws / "a.c.kxt2").exists()

    def watch(_rec):
        wait_for(replaced_or_passed_over)
        seen.write_text(json.dumps(sorted(os.listdir(ws))))

    peer.script(recv_env(sync_list([record])), expect_msg(), run(user_writes), recv_env("1"),
                send_raw(frame_header(FILE, 0, half) + content[:half]), run(watch),
                send_raw(frame_header(FILE, 0, len(content) - half) + content[half:] + end_frame(content, FILE)))
    try:
        second = run_sync_child(peer, pid_file, target, config)
        out, err = second.communicate(timeout=60)
    finally:
        lock.close()
    assert second.returncode == 0, err

    assert json.loads(seen.read_text()) == ["a.c.kxt", "a.c.kxt0", "a.c.kxt1"]
    assert target.read_bytes() == b"content of a.c" * 1000
    assert sorted(os.listdir(ws)) == ["a.c", "a.c.kxt0", "a.c.kxt1"]
    assert held.read_text() == "held by a live download"
    assert fresh.read_text() == "the user's own"
