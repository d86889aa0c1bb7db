"""Logins that cannot be used against their owner: failed logins are answered
later the more fail in a row, a lock lapses by itself, and the server machine's
operator unlocks a login or sets its password on the repository directly,
while the server runs."""
import json
import os
import pty
import select
import socket
import subprocess
import time

from peer import MESSAGE, frame_content, read_content
from .conftest import PASSWORD, holding_the_write_lock, meta_rows, raises

BAD_LOGIN = "login failed: wrong user name or password."
LOCKED = "login of user {} is locked after too many failed attempts; an administrator can unlock it."
LOGIN_REQUIRED = "login required: the ticket is missing, expired or not valid for user {}; log in again."
NEW_PASSWORD = "new-secret-2"
TIMEOUT = 60.0


def failed_login(kx, password="wrong-pw"):
    """(seconds the refusal took, its text)."""
    start = time.monotonic()
    text = raises(kx.login, password)
    return time.monotonic() - start, text


def operator(server, *args, password=None, stdin=subprocess.DEVNULL):
    """Runs `kxs ARGS[0] --root ROOT ARGS[1:]` next to the running server."""
    env = {k: v for k, v in os.environ.items() if k != "KXS_PASSWORD"}
    if password is not None:
        env["KXS_PASSWORD"] = password
    command, *rest = args
    return subprocess.run([server.proc.args[0], command, "--root", str(server.root), *rest], env=env,
                          stdin=stdin, capture_output=True, text=True, timeout=TIMEOUT)


def lock_out(server, kx, limit):
    for _ in range(limit):
        assert raises(kx.login, "wrong-pw") == BAD_LOGIN
    assert raises(kx.login, server.ADMIN_PASSWORD if kx.user == server.ADMIN else PASSWORD) == LOCKED.format(kx.user)


def failures_counted(server, user):
    return meta_rows(server.root, "select failed_logins from users where name = ?", (user,))[0][0]


# ---------------------------------------------------------------- delays


def test_each_failed_login_in_a_row_is_answered_later_and_unknown_names_like_a_first(start_server):
    server = start_server(failed_login_sleep=1)
    server.add_user("bob")
    assert server.admin().info()["login_failed_sleep"] == 1
    bob = server.kx("bob")
    for at_least in (1.0, 2.0):
        took, text = failed_login(bob)
        assert text == BAD_LOGIN and took >= at_least
    took, text = failed_login(server.kx("ghost"))
    assert text == BAD_LOGIN and took >= 1.0
    assert bob.login(PASSWORD) == "ok: user bob login."


def test_a_delayed_refusal_holds_up_nobody_else(start_server):
    server = start_server(failed_login_sleep=5)
    server.add_user("bob")
    admin = server.admin()
    login = {"user": "bob", "host": "h", "uid": "", "passwd": "wrong-pw"}
    with socket.create_connection((server.host, server.port), timeout=TIMEOUT) as sock:
        sent = time.monotonic()
        sock.sendall(frame_content(bytes([3, 0x15]) + json.dumps(login).encode()))
        deadline = time.monotonic() + TIMEOUT
        while failures_counted(server, "bob") == 0:  # the refusal is decided, its answer waits
            assert time.monotonic() < deadline
            time.sleep(0.05)
        assert admin.info()["ip_port"] == server.address
        waiting, _, _ = select.select([sock], [], [], 0)
        assert not waiting, "the refusal came before the other client's answer"
        _, data, _ = read_content(sock, MESSAGE)
        assert json.loads(data) == {"mf": "Error", "detail": BAD_LOGIN}
        assert time.monotonic() - sent >= 5.0


# ---------------------------------------------------------------- locks lapse


def test_a_lock_lapses_by_itself_and_the_count_starts_afresh(start_server):
    server = start_server(failed_login_sleep=0, failed_login_limit=2, lockout_minutes=0.1)
    server.add_user("bob")
    bob = server.kx("bob")
    lock_out(server, bob, 2)
    locked_by = time.monotonic()
    time.sleep(max(0.0, locked_by + 6.5 - time.monotonic()))
    assert server.admin().unlock_login("bob") == {"warning": "login of user bob is not locked."}
    # A lapsed lock starts the count afresh: one failure does not lock again.
    assert raises(bob.login, "wrong-pw") == BAD_LOGIN
    assert bob.login(PASSWORD) == "ok: user bob login."


# ---------------------------------------------------------------- the operator's way back in


def test_the_operator_unlocks_the_only_super_user_while_the_server_runs(start_server):
    server = start_server(failed_login_sleep=0, failed_login_limit=2)
    admin = server.kx(server.ADMIN)
    lock_out(server, admin, 2)
    # The server may be writing: unlock waits for the write lock instead of failing.
    with holding_the_write_lock(server.root):
        unlocking = subprocess.Popen([server.proc.args[0], "unlock", "--root", str(server.root), server.ADMIN],
                                     stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        time.sleep(0.5)
    out, err = unlocking.communicate(timeout=TIMEOUT)
    assert (unlocking.returncode, out, err) == (0, "login of user admin unlocked.\n", "")
    assert admin.login(server.ADMIN_PASSWORD) == "ok: user admin login."
    done = operator(server, "unlock", server.ADMIN)
    assert (done.returncode, done.stdout) == (0, "login of user admin is not locked.\n")


def test_the_operator_sets_a_password_ending_sessions_and_the_lock(start_server):
    server = start_server(failed_login_sleep=0, failed_login_limit=2)
    bob = server.add_user("bob")
    lock_out(server, server.kx("bob"), 2)
    done = operator(server, "passwd", "bob", password=NEW_PASSWORD)
    assert (done.returncode, done.stderr) == (0, "")
    assert done.stdout == "password of user bob set; its sessions are ended and its login is unlocked.\n"
    assert raises(bob.info) == LOGIN_REQUIRED.format("bob")
    assert raises(bob.login, PASSWORD) == BAD_LOGIN
    assert bob.login(NEW_PASSWORD) == "ok: user bob login."


OPERATOR_REFUSALS = [
    # (arguments, KXS_PASSWORD, exit code, standard error starts with)
    (["passwd", "bob"], "short", 1, "kxs: the password is too short: it needs at least 6 characters.\n"),
    (["passwd", "--password-min-length", "14", "bob"], NEW_PASSWORD, 1,
     "kxs: the password is too short: it needs at least 14 characters.\n"),
    (["passwd", "bob"], None, 1, "kxs: no password: set KXS_PASSWORD or run on a terminal\n"),
    (["passwd", "ghost"], NEW_PASSWORD, 1, "kxs: user ghost does not exist.\n"),
    (["unlock", "ghost"], None, 1, "kxs: user ghost does not exist.\n"),
    (["unlock"], None, 2, "kxs: unlock needs one USER\n"),
    (["unlock", "bob", "alice"], None, 2, "kxs: unlock needs one USER\n"),
    (["unlock", "--password-min-length", "8", "bob"], None, 2, "kxs: unknown option --password-min-length\n"),
]


def test_the_operator_commands_refuse_without_changing_anything(server):
    bob = server.add_user("bob")
    for args, password, code, error in OPERATOR_REFUSALS:
        done = operator(server, *args, password=password)
        assert (done.returncode, done.stdout) == (code, ""), args
        assert done.stderr.startswith(error), args
    assert bob.info()["ip_port"] == bob.port
    assert bob.login(PASSWORD) == "ok: user bob login."


def test_passwd_prompts_twice_without_echo_on_a_terminal(server):
    bob = server.add_user("bob")
    master, slave = pty.openpty()
    try:
        env = {k: v for k, v in os.environ.items() if k != "KXS_PASSWORD"}
        proc = subprocess.Popen([server.proc.args[0], "passwd", "--root", str(server.root), "bob"], env=env,
                                stdin=slave, stdout=subprocess.PIPE, stderr=slave, text=True)
        os.close(slave)
        slave = None
        seen = b""
        for prompt in (b"new password for user bob: ", b"the same password again: "):
            deadline = time.monotonic() + TIMEOUT
            while prompt not in seen:
                assert time.monotonic() < deadline, seen
                if select.select([master], [], [], 0.1)[0]:
                    seen += os.read(master, 1024)
            os.write(master, NEW_PASSWORD.encode() + b"\n")
        out, _ = proc.communicate(timeout=TIMEOUT)
        while select.select([master], [], [], 0.1)[0]:
            try:
                seen += os.read(master, 1024)
            except OSError:  # the terminal's other side is closed
                break
    finally:
        os.close(master)
        if slave is not None:
            os.close(slave)
    assert proc.returncode == 0 and out.startswith("password of user bob set;")
    assert NEW_PASSWORD.encode() not in seen
    assert raises(bob.info) == LOGIN_REQUIRED.format("bob")
    assert bob.login(NEW_PASSWORD) == "ok: user bob login."
