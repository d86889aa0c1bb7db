"""sync and submit against a real kxs: contents round-trip byte for byte,
the have-list tells a locally modified file, concurrent submitters are told
to sync first, locks refuse uploads, an interrupted submit leaves nothing, and
the repository checks clean."""

import os
import signal
import subprocess
import sys
import textwrap
import time

import pytest

from .conftest import CONFIG_DIR, PASSWORD, meta_rows

TREE = {
    "a.txt": b"alpha\n",
    "src/main.c": b"int main(void) { return 0; }\n" * 50,
    "src/deep/empty.bin": b"",
    "docs/readme.md": "é ünïcode\n".encode() * 3,
}


def write_tree(root, files):
    for rel, data in files.items():
        path = root / rel
        path.parent.mkdir(parents=True, exist_ok=True)
        if path.exists():
            path.chmod(0o644)
        path.write_bytes(data)


def local_files(root):
    return {os.path.relpath(os.path.join(d, n), root): open(os.path.join(d, n), "rb").read()
            for d, _, names in os.walk(root) for n in names}


def read_only(path):
    return os.stat(path).st_mode & 0o222 == 0


def check(server):
    run = subprocess.run([server_binary(server), "check", "--root", str(server.root)], capture_output=True, text=True)
    return run.returncode, run.stdout


def server_binary(server):
    return server.proc.args[0]


def db_count(server, sql):
    return meta_rows(server.root, sql)[0][0]


@pytest.fixture
def pair(server, workspace):
    """Two workspaces of one user, A and B, both mapping //p/ to their root."""
    a = server.add_user("alice", {"//": "Write"})
    b = server.kx("alice", "", PASSWORD)
    b.connect()
    root_a = workspace(a, name="ws_a")
    root_b = workspace(b, name="ws_b")
    return a, root_a, b, root_b


def submit_tree(kx, root, files, desc="tree"):
    write_tree(root, files)
    kx.add([str(root) + "/"])
    return kx.submit([], desc)


def test_submit_then_sync_round_trip(server, pair):
    a, root_a, b, root_b = pair
    result = submit_tree(a, root_a, TREE)
    assert sorted(result["file_list"]) == sorted("//p/" + p for p in TREE)
    assert all(read_only(root_a / p) for p in TREE)

    synced = b.sync(["//p/..."])
    assert sorted(s["arc"] for s in synced) == sorted("//p/" + p for p in TREE)
    assert all(s["version"] == "1" for s in synced)
    assert local_files(root_b) == {p: d for p, d in TREE.items()}
    assert all(read_only(root_b / p) for p in TREE)
    assert b.sync(["//p/..."]) == []
    # the submitting workspace has the files already
    assert a.sync(["//p/..."]) == []

    # edit, submit, sync
    a.edit(["//p/a.txt"])
    write_tree(root_a, {"a.txt": b"alpha, second revision\n"})
    second = a.submit(["//p/a.txt"], "edit")
    assert second["change"] > result["change"]
    assert b.sync(["//p/..."]) == [{"arc": "//p/a.txt", "local": str(root_b / "a.txt"), "version": "2"}]
    assert (root_b / "a.txt").read_bytes() == b"alpha, second revision\n"

    # delete, submit, sync removes the file in B
    a.delete(["//p/src/main.c"])
    a.submit(["//p/src/main.c"], "delete")
    assert b.sync(["//p/..."]) == []
    assert not (root_b / "src/main.c").exists()
    # a content submitted twice is stored once
    assert db_count(server, "SELECT COUNT(*) FROM blobs") == len(set(TREE.values())) + 1
    assert check(server) == (0, "repository is clean\n")


def test_sync_to_a_change(server, pair):
    a, root_a, b, root_b = pair
    first = submit_tree(a, root_a, {"a.txt": b"one\n"})["change"]
    a.edit(["//p/a.txt"])
    write_tree(root_a, {"a.txt": b"two\n"})
    a.submit(["//p/a.txt"])
    assert b.sync([], [first])[0]["version"] == "1"
    assert (root_b / "a.txt").read_bytes() == b"one\n"
    assert b.sync(["//p/a.txt"])[0]["version"] == "2"


def test_locally_modified_file_is_kept_unless_forced(server, pair):
    a, root_a, b, root_b = pair
    submit_tree(a, root_a, {"a.txt": b"server\n", "b.txt": b"other\n"})
    b.sync(["//p/..."])
    a.edit(["//p/a.txt", "//p/b.txt"])
    write_tree(root_a, {"a.txt": b"server 2\n", "b.txt": b"other 2\n"})
    a.submit([], "both")

    local = root_b / "a.txt"
    local.chmod(0o644)
    local.write_bytes(b"my local work\n")
    os.utime(local, ns=(1_000_000_000, 1_000_000_000))
    synced = b.sync(["//p/..."])
    assert [s["arc"] for s in synced] == ["//p/b.txt"]
    assert local.read_bytes() == b"my local work\n"
    assert (str(local) + " -- local file has been modified, ignore") in log_text()

    assert [s["arc"] for s in b.sync(["//p/..."], [], True)] == ["//p/a.txt", "//p/b.txt"]
    assert local.read_bytes() == b"server 2\n"


def log_text():
    path = CONFIG_DIR / "kxm.log"
    return path.read_text(errors="replace") if path.exists() else ""


def test_second_submitter_must_sync_first(server, pair):
    a, root_a, b, root_b = pair
    submit_tree(a, root_a, {"a.txt": b"base\n"})
    b.sync(["//p/..."])
    a.edit(["//p/a.txt"])
    b.edit(["//p/a.txt"])
    write_tree(root_a, {"a.txt": b"from A\n"})
    write_tree(root_b, {"a.txt": b"from B\n"})
    assert a.submit([], "A")["file_list"] == ["//p/a.txt"]

    with pytest.raises(Exception) as e:
        b.submit([], "B")
    assert "sync first" in e.value.args[0] and "//p/a.txt" in e.value.args[0]
    assert db_count(server, "SELECT head_rev FROM files WHERE path = '//p/a.txt'") == 2

    assert b.submit([], "B anyway", "", -1, True)["file_list"] == ["//p/a.txt"]
    assert db_count(server, "SELECT head_rev FROM files WHERE path = '//p/a.txt'") == 3
    assert a.sync(["//p/a.txt"])[0]["version"] == "3"
    assert (root_a / "a.txt").read_bytes() == b"from B\n"


def test_lock_in_one_workspace_refuses_the_other(server, pair, workspace):
    a, root_a, b, root_b = pair
    submit_tree(a, root_a, {"a.txt": b"base\n"})
    b.sync(["//p/..."])
    a.edit(["//p/a.txt"])
    a.lock(["//p/a.txt"])
    b.edit(["//p/a.txt"])
    write_tree(root_b, {"a.txt": b"from B\n"})
    with pytest.raises(Exception) as e:
        b.submit([], "B")
    assert e.value.args == ("hash lock issue, you can try later or contact user locking files.",)
    assert "ERROR //p/a.txt -- locked by alice@ws_a" in log_text()
    assert db_count(server, "SELECT head_rev FROM files WHERE path = '//p/a.txt'") == 1
    # the holder's own submit goes in and releases the lock
    write_tree(root_a, {"a.txt": b"from A\n"})
    a.submit([], "A")
    assert db_count(server, "SELECT COUNT(*) FROM locks") == 0


def test_read_only_user_cannot_submit_but_syncs(server, pair, workspace):
    a, root_a, _, _ = pair
    submit_tree(a, root_a, {"a.txt": b"base\n"})
    rita = server.add_user("rita", {"//": "Write"})
    root_r = workspace(rita, name="ws_r")
    write_tree(root_r, {"new.txt": b"new\n"})
    rita.add([str(root_r / "new.txt")])
    # her group is narrowed to Read on the depot after she opened the file
    server.admin().privilege_add("rita_grp", "Read", "//p/", "e2e")
    assert [s["arc"] for s in rita.sync(["//p/..."])] == ["//p/a.txt"]
    with pytest.raises(Exception) as e:
        rita.submit([], "no")
    assert e.value.args == ("permission denied: user rita needs Write on //p/new.txt.",)
    assert db_count(server, "SELECT COUNT(*) FROM revisions") == 1


KILLED_CLIENT = textwrap.dedent("""
    import sys, kxm
    kx = kxm.KX(sys.argv[1], "alice", "ws_a", sys.argv[2])
    kx.connect()
    kx.submit([], "interrupted")
""")


def test_client_killed_during_upload_leaves_nothing(server, pair, tmp_path):
    a, root_a, _, _ = pair
    big = root_a / "big.bin"
    with open(big, "wb") as fh:
        for _ in range(64):
            fh.write(os.urandom(1 << 20))
    write_tree(root_a, {"small.txt": b"small\n"})
    a.add([str(root_a) + "/"])

    tmp = server.root / "objects" / "tmp"
    client = subprocess.Popen([sys.executable, "-c", KILLED_CLIENT, server.address, PASSWORD],
                              env=dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path)),
                              stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        deadline = time.monotonic() + 60
        while not (tmp.exists() and any(tmp.iterdir())):
            assert client.poll() is None, "the submit ended before its upload could be interrupted"
            assert time.monotonic() < deadline
            time.sleep(0.005)
    finally:
        client.send_signal(signal.SIGKILL)
        client.wait()
    # the server finishes the request once it sees the connection end
    deadline = time.monotonic() + 60
    while not any(" alice submit " in line for line in server.log_text().splitlines()):
        assert time.monotonic() < deadline
        time.sleep(0.01)
    assert db_count(server, "SELECT COUNT(*) FROM changes WHERE status = 1") == 0
    assert db_count(server, "SELECT COUNT(*) FROM revisions") == 0
    assert check(server) == (0, "repository is clean\n")


def object_digest(data):
    import hashlib
    return hashlib.sha512(b"gq %d\0" % len(data) + data).hexdigest() + str(len(data))


@pytest.mark.parametrize("sent, error", [
    (b"forged\n", "content does not match its digest: "),
    (b"far more bytes than the digest declares\n" * 100, "content is larger than its digest declares: "),
])
def test_content_that_does_not_match_its_digest_is_refused(server, pair, sent, error):
    import json
    import socket
    from peer import FILE, MESSAGE, compress, envelope, frame_content, read_content

    a, root_a, _, _ = pair
    write_tree(root_a, {"a.txt": b"honest\n"})
    a.add([str(root_a / "a.txt")])
    digest = object_digest(b"honest\n")

    def call(sock, payload):
        sock.sendall(frame_content(payload, MESSAGE))

    def receive(sock):
        return json.loads(read_content(sock, MESSAGE)[1])

    with socket.create_connection((server.host, server.port), timeout=30) as s:
        call(s, bytes([3, 0x15]) + json.dumps({"user": "alice", "host": "h", "uid": "", "passwd": PASSWORD}).encode())
        ticket = receive(s)["detail"]
    with socket.create_connection((server.host, server.port), timeout=30) as s:
        call(s, bytes([3, 0x25]) + json.dumps({
            "user": "alice", "host": "h", "uid": ticket, "workspace": "ws_a", "path_list": [], "desc": "forged",
            "rgx": "", "pending": -1, "ignore_version": False}).encode())
        files = json.loads(receive(s)["detail"])
        assert [f["file"] for f in files] == ["//p/a.txt"]
        call(s, envelope("Send", json.dumps([digest])))
        assert [receive(s)["mf"], receive(s)] == ["Ok", {"mf": "Recv", "detail": "[false]"}]
        call(s, envelope("Send", json.dumps({"id": files[0]["id"], "hash": digest, "modified": 0})))
        s.sendall(frame_content(compress(sent), FILE) + frame_content(b"\x00", MESSAGE))
        assert receive(s) == {"mf": "Error", "detail": error + digest}
    assert db_count(server, "SELECT COUNT(*) FROM revisions") == 0
    assert not [p for p in (server.root / "objects").rglob("*") if p.is_file()]
    assert check(server) == (0, "repository is clean\n")


def test_the_commands_after_a_sync_see_what_it_placed(server, pair):
    """A sync records what the client placed after the client has finished, so
    the very next request of the workspace may arrive first: status and edit
    wait for that record instead of answering from the have-list before it."""
    a, root_a, b, root_b = pair
    files = {f"d/f{i:03}.txt": b"one %d\n" % i for i in range(600)}
    submit_tree(a, root_a, files)
    for rev in (1, 2, 3):
        b.sync(["//p/..."])
        items = b.status(["//p/d/..."])
        assert {i.get("current version") for i in items} == {rev}, "status answered before the sync's record"
        opened = b.edit(["//p/d/..."])
        assert len(opened["files"]) == len(files)
        b.revert(["//p/d/..."])
        a.edit(["//p/d/..."])
        write_tree(root_a, {p: b"rev %d of %s\n" % (rev + 1, p.encode()) for p in files})
        a.submit(["//p/d/..."], f"rev {rev + 1}")
        b.sync(["//p/..."])
        b.edit(["//p/d/f000.txt"])
        b.revert(["//p/d/f000.txt"])
        items = b.status(["//p/d/..."])
        assert {i.get("current version") for i in items} == {rev + 1}, "status answered before the sync's record"
