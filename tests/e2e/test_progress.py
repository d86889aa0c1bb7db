"""Progress reports and Ctrl-C for the long methods against a real kxs:
kxm.progress() reports monotonic, rate-limited values ending at the totals
(sync, submit, shelve_add, shelve_get);
a SIGINT mid-sync or mid-submit stops the call between files with
KeyboardInterrupt, leaving no partial file and nothing half-recorded; `kx
sync` draws its bar on a terminal and nothing elsewhere."""

import os
import pathlib
import pty
import re
import select
import signal
import subprocess
import sys
import textwrap
import time

import pytest

import kxm

from .conftest import PASSWORD, meta_rows

PYTHON_DIR = pathlib.Path(__file__).resolve().parent.parent.parent / "python"
# Incompressible contents, large enough in all that a stopped server cannot
# have them all sitting in socket buffers.
FILE_COUNT = 48
FILE_SIZE = 1 << 20
# An interrupted call must still be waiting for the stopped server when the
# SIGINT comes: loopback may hold tens of MiB in flight (up to tcp_rmem's
# 32 MiB on the receiving side plus the sender's buffer), so the transfer is
# made far larger than that.
INTERRUPTED_FILE_COUNT = 128


def child_env():
    return dict(os.environ, PYTHONPATH=os.pathsep.join([str(PYTHON_DIR), *sys.path]))


def db_count(server, sql, args=()):
    return meta_rows(server.root, sql, args)[0][0]


def check(server):
    run = subprocess.run([server.proc.args[0], "check", "--root", str(server.root)],
                         capture_output=True, text=True)
    return run.returncode, run.stdout


def write_files(root, count, size):
    contents = {}
    for i in range(count):
        path = root / "big" / ("f%03d.bin" % i)
        path.parent.mkdir(parents=True, exist_ok=True)
        contents[path.name] = os.urandom(size)
        path.write_bytes(contents[path.name])
    return contents


def wait_for_log(server, text, timeout=60):
    deadline = time.monotonic() + timeout
    while text not in server.log_text():
        assert time.monotonic() < deadline, "the server never logged " + repr(text)
        time.sleep(0.01)


@pytest.fixture
def pair(server, workspace):
    """alice's workspaces ws_a and ws_b, both mapping //p/ to their root."""
    a = server.add_user("alice", {"//": "Write"})
    b = server.kx("alice", "", PASSWORD)
    b.connect()
    return a, workspace(a, name="ws_a"), b, workspace(b, name="ws_b")


class Recorder:
    def __init__(self):
        self.reports = []

    def __call__(self, p):
        self.reports.append(p)


def assert_reports(reports, command, files, size, seconds):
    assert reports, "no progress reported"
    assert all(isinstance(p, kxm.Progress) and p.command == command for p in reports)
    assert reports[0].files_done == 0 and reports[0].bytes_done == 0
    assert {(p.files_total, p.bytes_total) for p in reports} == {(files, size)}
    for before, after in zip(reports, reports[1:]):
        assert after.files_done >= before.files_done and after.bytes_done >= before.bytes_done
    last = reports[-1]
    assert (last.files_done, last.bytes_done) == (files, size)
    # At most one report per 100 ms, besides the last one.
    assert len(reports) - 1 <= seconds / 0.1 + 1


def test_progress_of_a_submit_and_a_sync_of_many_files(server, pair):
    a, root_a, b, root_b = pair
    sizes = [(i * 7919) % 20000 for i in range(300)]
    for i, size in enumerate(sizes):
        path = root_a / "many" / ("d%d" % (i % 7)) / ("f%03d.txt" % i)
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_bytes(os.urandom(size))
    a.add([str(root_a) + "/"])

    recorder = Recorder()
    started = time.monotonic()
    with kxm.progress(recorder):
        a.submit([], "many")
    assert_reports(recorder.reports, "submit", 300, sum(sizes), time.monotonic() - started)

    recorder = Recorder()
    started = time.monotonic()
    with kxm.progress(recorder):
        placed = b.sync(["//p/..."])
    assert len(placed) == 300
    assert_reports(recorder.reports, "sync", 300, sum(sizes), time.monotonic() - started)


def test_progress_is_opt_in_and_scoped(server, pair):
    a, root_a, b, root_b = pair
    (root_a / "one.txt").write_bytes(b"one\n")
    a.add([str(root_a / "one.txt")])
    outer, inner = Recorder(), Recorder()
    with kxm.progress(outer):
        with kxm.progress(inner):
            a.submit([], "one")
        b.sync(["//p/..."], force=True)
    b.sync(["//p/..."], force=True)  # after the with blocks: nobody is told
    assert [p.command for p in inner.reports] == ["submit", "submit"]
    assert [p.command for p in outer.reports] == ["sync", "sync"]
    assert outer.reports[-1] == ("sync", 1, 1, 4, 4)

    with pytest.raises(TypeError):
        kxm.progress(42)
    assert kxm.__all__ == ["KX", "hash"]


def test_a_raising_callback_stops_the_sync_between_files(server, pair):
    a, root_a, b, root_b = pair
    write_files(root_a, 5, 1000)
    a.add([str(root_a) + "/"])
    a.submit([], "five")

    def stop_after_two(p):
        time.sleep(0.11)  # so that every file is reported
        if p.files_done == 2:
            raise ValueError("enough")

    with kxm.progress(stop_after_two), pytest.raises(ValueError, match="enough"):
        b.sync(["//p/..."])
    wait_for_log(server, " alice sync ")
    assert sorted(os.listdir(root_b / "big")) == ["f000.bin", "f001.bin"]
    assert db_count(server, "SELECT COUNT(*) FROM have h JOIN workspaces w ON w.id = h.workspace_id "
                            "WHERE w.name = 'ws_b'") == 2
    assert len(b.sync(["//p/..."])) == 3


# The child prints each report. The first one (before any file) takes longer
# than the reports' interval, so that the next file is reported too; at that
# one the child waits for "go" on its standard input while the parent stops
# the server, so that the call is still mid-way when the SIGINT comes.
INTERRUPTED_CHILD = textwrap.dedent("""
    import signal, sys, time, kxm
    # A test run started in the background inherits SIGINT ignored.
    signal.signal(signal.SIGINT, signal.default_int_handler)
    kx = kxm.KX(sys.argv[1], "alice", sys.argv[3], sys.argv[2])
    kx.connect()
    waited = False
    def report(p):
        global waited
        print("progress", p.files_done, p.files_total, flush=True)
        if p.files_done == 0:
            time.sleep(0.15)
        elif p.files_done < p.files_total and not waited:
            waited = True
            print("mid", flush=True)
            sys.stdin.readline()
    try:
        with kxm.progress(report):
            if sys.argv[4] == "sync":
                kx.sync(["//p/..."])
            else:
                kx.submit([], "interrupted")
    except KeyboardInterrupt:
        print("KeyboardInterrupt", flush=True)
    else:
        print("finished", flush=True)
""")


def interrupt_mid_way(server, workspace_name, method):
    """Runs `method` in a child, sends it SIGINT once it is mid-way; returns its output lines."""
    child = subprocess.Popen([sys.executable, "-c", INTERRUPTED_CHILD, server.address, PASSWORD, workspace_name,
                              method], env=child_env(), stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    lines = []
    stopped = False
    try:
        for line in child.stdout:
            lines.append(line.strip())
            if line.strip() == "mid":
                os.kill(server.proc.pid, signal.SIGSTOP)
                stopped = True
                child.stdin.write("go\n")
                child.stdin.flush()
                time.sleep(0.5)  # back in the transfer, which waits for the stopped server
                child.send_signal(signal.SIGINT)
                time.sleep(0.2)
                os.kill(server.proc.pid, signal.SIGCONT)
                stopped = False
        assert child.wait(timeout=120) == 0
    finally:
        if stopped:
            os.kill(server.proc.pid, signal.SIGCONT)
        if child.poll() is None:
            child.kill()
            child.wait()
    return lines


def test_ctrl_c_mid_sync_keeps_what_was_placed_and_nothing_partial(server, pair):
    a, root_a, b, root_b = pair
    contents = write_files(root_a, INTERRUPTED_FILE_COUNT, FILE_SIZE)
    a.add([str(root_a) + "/"])
    a.submit([], "big")

    lines = interrupt_mid_way(server, "ws_b", "sync")
    assert "mid" in lines and lines[-1] == "KeyboardInterrupt", "\n".join(lines)
    wait_for_log(server, " alice sync ")

    placed = sorted(os.listdir(root_b / "big"))
    assert 1 <= len(placed) < INTERRUPTED_FILE_COUNT
    for name in placed:  # whole files only, no temporary ones
        assert (root_b / "big" / name).read_bytes() == contents[name]
    have = db_count(server, "SELECT COUNT(*) FROM have h JOIN workspaces w ON w.id = h.workspace_id "
                            "WHERE w.name = 'ws_b'")
    assert have == len(placed)
    assert check(server) == (0, "repository is clean\n")
    # the next sync brings the rest
    assert len(b.sync(["//p/..."])) == INTERRUPTED_FILE_COUNT - len(placed)


def test_ctrl_c_mid_submit_records_nothing(server, pair):
    a, root_a, b, root_b = pair
    write_files(root_a, INTERRUPTED_FILE_COUNT, FILE_SIZE)
    a.add([str(root_a) + "/"])

    lines = interrupt_mid_way(server, "ws_a", "submit")
    assert "mid" in lines and lines[-1] == "KeyboardInterrupt", "\n".join(lines)
    wait_for_log(server, " alice submit ")

    assert db_count(server, "SELECT COUNT(*) FROM changes WHERE status = 1") == 0
    assert db_count(server, "SELECT COUNT(*) FROM revisions") == 0
    assert db_count(server, "SELECT COUNT(*) FROM opened") == INTERRUPTED_FILE_COUNT
    # still opened, so still writable
    assert all(os.stat(p).st_mode & 0o200 for p in (root_a / "big").iterdir())
    assert check(server) == (0, "repository is clean\n")
    assert len(a.submit([], "again")["file_list"]) == INTERRUPTED_FILE_COUNT


def run_kx_sync(server, root, stderr_tty):
    argv = [sys.executable, "-m", "kxcli", "--port", server.address, "--user", "alice",
            "--workspace", "ws_b", "sync", "//p/..."]
    if not stderr_tty:
        run = subprocess.run(argv, env=child_env(), capture_output=True, text=True, timeout=120)
        return run.returncode, run.stderr
    master, slave = pty.openpty()
    try:
        child = subprocess.Popen(argv, env=child_env(), stdout=subprocess.DEVNULL, stderr=slave)
        os.close(slave)
        slave = -1
        seen = b""
        while True:
            ready, _, _ = select.select([master], [], [], 120)
            assert ready, "kx printed nothing for two minutes"
            try:
                chunk = os.read(master, 65536)
            except OSError:  # the terminal closed with the child
                break
            if not chunk:
                break
            seen += chunk
        return child.wait(timeout=120), seen.decode()
    finally:
        os.close(master)
        if slave >= 0:
            os.close(slave)


def test_kx_sync_draws_a_bar_on_a_terminal_only(server, pair):
    a, root_a, b, root_b = pair
    write_files(root_a, 20, 50000)
    a.add([str(root_a) + "/"])
    a.submit([], "twenty")

    code, seen = run_kx_sync(server, root_b, stderr_tty=True)
    assert code == 0, seen
    last = seen.replace("\r\n", "\n").split("\r")[-1]
    print("captured progress line:", repr(last))
    assert re.fullmatch(r"sync \[#+\]  20/20 files  976\.6 KiB/976\.6 KiB  [0-9.]+ [KMG]?i?B/s  \d+:\d\d total"
                        r"\x1b\[K\n", last), last

    (root_b / "big" / "f000.bin").chmod(0o644)
    (root_b / "big" / "f000.bin").unlink()
    code, err = run_kx_sync(server, root_b, stderr_tty=False)
    assert (code, err) == (0, "")


def test_kx_names_the_address_of_a_refused_connection():
    import socket
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        address = "127.0.0.1:%d" % s.getsockname()[1]
    # nothing listens there once the socket is closed
    run = subprocess.run([sys.executable, "-m", "kxcli", "--port", address, "--user", "u", "--workspace", "w",
                          "sync", "//p/..."], env=child_env(), capture_output=True, text=True, timeout=60)
    assert (run.returncode, run.stderr) == (1, "kx: %s: Connection refused (os error 111)\n" % address)


def test_progress_of_shelve_add_and_shelve_get(server, pair):
    a, root_a, b, root_b = pair
    n = a.change_new("shelf")
    contents = write_files(root_a, 3, 1000)
    a.add([str(root_a) + "/"], "", n)

    recorder = Recorder()
    with kxm.progress(recorder):
        a.shelve_add(n, [str(root_a) + "/"])
        placed = b.shelve_get(n, ["//p/..."])
    assert len(placed) == 3
    assert (root_b / "big" / "f000.bin").read_bytes() == contents["f000.bin"]
    shelved = [p for p in recorder.reports if p.command == "shelve_add"]
    fetched = [p for p in recorder.reports if p.command == "shelve_get"]
    assert shelved[0] == ("shelve_add", 0, 3, 0, 3000) and shelved[-1] == ("shelve_add", 3, 3, 3000, 3000)
    # the server does not tell the sizes of shelved files
    assert fetched[0] == ("shelve_get", 0, 3, 0, None) and fetched[-1] == ("shelve_get", 3, 3, 3000, None)
