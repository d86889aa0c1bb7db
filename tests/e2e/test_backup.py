"""kxs backup against a running server: a backup taken while clients submit
is a repository that checks clean, holds every change acknowledged before it
began and no partial one, and serves every workspace; a second backup into
the same folder adds only the new contents; folders that are not backups are
refused."""

import contextlib
import os
import re
import shutil
import sqlite3
import subprocess
import threading
import time

import kxm
import pytest

from .conftest import PASSWORD, START_TIMEOUT, sqlite_only, stop_process

# A backup copies meta.db; on PostgreSQL it is pg_dump's (test_pg_commands.py).
pytestmark = sqlite_only

COUNTS = re.compile(r"kxs backup: contents: (\d+) referenced, (\d+) new \((\d+) linked, (\d+) copied, [^)]*\), "
                    r"(\d+) already there, (\d+) removed")


def backup(kxs_bin, root, dest, *flags):
    run = subprocess.run([kxs_bin, "backup", "--root", str(root), *flags, str(dest)], capture_output=True, text=True,
                         timeout=300)
    return run.returncode, run.stderr


def counts(stderr):
    """The backup's content counts: referenced, new, linked, copied, already there, removed."""
    found = COUNTS.search(stderr)
    assert found, stderr
    keys = ("referenced", "new", "linked", "copied", "present", "removed")
    return dict(zip(keys, map(int, found.groups())))


def check(kxs_bin, root):
    run = subprocess.run([kxs_bin, "check", "--root", str(root)], capture_output=True, text=True, timeout=300)
    return run.returncode, run.stdout


@contextlib.contextmanager
def serving(kxs_bin, root, log_path):
    """`kxs serve` on an existing root; yields its address, stops it after."""
    with open(log_path, "wb") as log:
        proc = subprocess.Popen([kxs_bin, "serve", "--root", str(root), "--listen", "127.0.0.1:0"],
                                stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=log)
        try:
            marker = f"kxs serving {root} on "
            deadline = time.monotonic() + START_TIMEOUT
            address = None
            while address is None and time.monotonic() < deadline and proc.poll() is None:
                for line in log_path.read_text(errors="replace").splitlines():
                    if marker in line:
                        address = line.split(marker, 1)[1].strip()
                time.sleep(0.01)
            assert address, "kxs serve did not start:\n" + log_path.read_text(errors="replace")
            yield address
        finally:
            stop_process(proc)
    assert proc.returncode == 0, log_path.read_text(errors="replace")


def local_files(root):
    return {os.path.relpath(os.path.join(d, n), root): open(os.path.join(d, n), "rb").read()
            for d, _, names in os.walk(root) for n in names}


def write_files(root, files):
    for rel, data in files.items():
        path = root / rel
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_bytes(data)


def submit(kx, root, files, desc):
    write_files(root, files)
    kx.add([str(root / rel) for rel in files])
    return kx.submit([], desc)["change"]


def submitted_changes(root, live=False):
    """Numbers of the submitted changes; a live root is read past its write-ahead log."""
    mode = "mode=ro" if live else "immutable=1"
    with contextlib.closing(sqlite3.connect(f"file:{root / 'meta.db'}?{mode}", uri=True)) as db:
        return {row[0] for row in db.execute("SELECT id FROM changes WHERE status = 1")}


class Submitter(threading.Thread):
    """Submits changes of two new files each, with its own KX, until stopped;
    records each change with the times its submit was sent and acknowledged."""

    def __init__(self, kx, root, stop):
        super().__init__()
        self.kx, self.root, self.stop = kx, root, stop
        self.acknowledged = []  # (change, files, sent, acknowledged)
        self.error = None

    def run(self):
        try:
            i = 0
            while not self.stop.is_set():
                files = {f"c{i}/a.txt": f"{self.kx.user} change {i}\n".encode() * (i + 1),
                         f"c{i}/b.bin": os.urandom(4096 + 97 * i)}
                write_files(self.root, files)
                self.kx.add([str(self.root / rel) for rel in files])
                sent = time.monotonic()
                change = self.kx.submit([], f"change {i}")["change"]
                self.acknowledged.append((change, files, sent, time.monotonic()))
                i += 1
        except Exception as e:  # reported by the test
            self.error = e


def wait_for(condition, what, timeout=120):
    deadline = time.monotonic() + timeout
    while not condition():
        assert time.monotonic() < deadline, "timed out waiting for " + what
        time.sleep(0.02)


def test_backup_while_clients_submit(server, workspace, kxs_bin, tmp_path):
    users = ["u0", "u1", "u2"]
    roots, submitters, stop = {}, [], threading.Event()
    for user in users:
        kx = server.add_user(user, {"//": "Write"})
        roots[user] = workspace(kx, mapping=f"//p/{user}/-->/")
        submitters.append(Submitter(kx, roots[user], stop))
    # A shelf's contents are part of the repository too.
    shelver = server.add_user("shelver", {"//": "Write"})
    shelf_root = workspace(shelver, mapping="//p/shelver/-->/")
    pending = shelver.change_new("shelf")
    write_files(shelf_root, {"s.txt": b"shelved work\n"})
    shelver.add([str(shelf_root / "s.txt")], "", pending)
    shelver.shelve_add(pending, ["//p/shelver/s.txt"])

    dest = tmp_path / "backup"
    for s in submitters:
        s.start()
    try:
        wait_for(lambda: all(len(s.acknowledged) >= 3 or s.error for s in submitters), "first submits")
        # A first backup, then two more into it, each while the clients go on.
        for _ in range(3):
            began = time.monotonic()
            code, stderr = backup(kxs_bin, server.root, dest)
            ended = time.monotonic()
            assert code == 0, stderr
            assert check(kxs_bin, dest) == (0, "repository is clean\n")
            in_backup = submitted_changes(dest)
            acknowledged = [a for s in submitters for a in s.acknowledged]
            assert {c for c, _, _, acked in acknowledged if acked < began} <= in_backup
            assert not {c for c, _, sent, _ in acknowledged if sent > ended} & in_backup
            done = {id(s): len(s.acknowledged) for s in submitters}
            wait_for(lambda: all(len(s.acknowledged) > done[id(s)] or s.error for s in submitters), "more submits")
    finally:
        stop.set()
        for s in submitters:
            s.join(120)
    for s in submitters:
        assert s.error is None, repr(s.error)
    assert in_backup <= {c for s in submitters for c, _, _, _ in s.acknowledged}

    # Every workspace syncs from the backup, with exactly the files of the changes in it.
    with serving(kxs_bin, dest, tmp_path / "backup.log") as address:
        for user, s in zip(users, submitters):
            root = roots[user]
            shutil.rmtree(root)
            root.mkdir()
            kx = kxm.KX(address, user, s.kx.workspace, PASSWORD)
            kx.connect()
            kx.sync([f"//p/{user}/..."], [], True)
            expected = {}
            for change, files, _, _ in s.acknowledged:
                if change in in_backup:
                    expected.update(files)
            assert local_files(root) == expected
        kx = kxm.KX(address, "shelver", shelver.workspace, PASSWORD)
        kx.connect()
        (shelf_root / "s.txt").unlink()
        kx.shelve_get(pending, [], "", True)
        assert (shelf_root / "s.txt").read_bytes() == b"shelved work\n"


def test_second_backup_adds_only_new_contents(server, workspace, kxs_bin, tmp_path):
    alice = server.add_user("alice", {"//": "Write"})
    root = workspace(alice)
    submit(alice, root, {"a.txt": b"one\n", "b.txt": b"two\n", "c.txt": b"three\n"}, "first")
    shelf = alice.change_new("shelf")
    write_files(root, {"s.txt": b"shelved\n"})
    alice.add([str(root / "s.txt")], "", shelf)
    alice.shelve_add(shelf, ["//p/s.txt"])
    # What a root holds besides its data is copied; a content still being received is not.
    (server.root / "objects" / "tmp").mkdir(exist_ok=True)
    (server.root / "objects" / "tmp" / "upload-in-flight").write_bytes(b"partial")
    (server.root / "settings.conf").write_text("x = 1\n")
    (server.root / "settings.conf").chmod(0o600)
    (server.root / "keys").mkdir()
    (server.root / "keys" / "server.pem").write_text("not really a key\n")

    dest = tmp_path / "backup"
    code, stderr = backup(kxs_bin, server.root, dest)
    assert code == 0, stderr
    assert counts(stderr) == dict(referenced=4, new=4, linked=4, copied=0, present=0, removed=0)
    assert not (dest / "objects" / "tmp").exists()
    assert (dest / "settings.conf").read_text() == "x = 1\n"
    assert (dest / "settings.conf").stat().st_mode & 0o777 == 0o600
    assert (dest / "keys" / "server.pem").read_text() == "not really a key\n"
    assert check(kxs_bin, dest) == (0, "repository is clean\n")

    # One new content (d.txt holds what a.txt holds), one no longer referred to.
    submit(alice, root, {"d.txt": b"one\n", "e.txt": b"four\n"}, "second")
    alice.shelve_delete(shelf, ["//p/s.txt"])
    code, stderr = backup(kxs_bin, server.root, dest)
    assert code == 0, stderr
    assert counts(stderr) == dict(referenced=4, new=1, linked=1, copied=0, present=3, removed=1)
    assert check(kxs_bin, dest) == (0, "repository is clean\n")
    assert submitted_changes(dest) == submitted_changes(server.root, live=True) == {1, 3}


def test_copied_backup_recovers_from_an_interrupted_one(server, workspace, kxs_bin, tmp_path):
    alice = server.add_user("alice", {"//": "Write"})
    root = workspace(alice)
    submit(alice, root, {"a.txt": b"one\n" * 1000, "b.txt": b"two\n"}, "first")
    dest = tmp_path / "backup"
    code, stderr = backup(kxs_bin, server.root, dest, "--contents", "copy")
    assert code == 0, stderr
    assert counts(stderr) == dict(referenced=2, new=2, linked=0, copied=2, present=0, removed=0)
    contents = sorted(p for p in (dest / "objects").rglob("*") if p.is_file())
    source = server.root / "objects" / contents[0].relative_to(dest / "objects")
    assert contents[0].stat().st_ino != source.stat().st_ino

    # What a backup killed half-way leaves: a short content under its name,
    # temporary files, a metadata copy not yet in place.
    with open(contents[0], "r+b") as f:
        f.truncate(contents[0].stat().st_size // 2)
    (dest / "objects" / "tmp").mkdir()
    (dest / "objects" / "tmp" / contents[1].name).write_bytes(b"half")
    (dest / "meta.db.partial").write_bytes(b"half a database")
    code, stderr = backup(kxs_bin, server.root, dest, "--contents", "copy")
    assert code == 0, stderr
    assert counts(stderr) == dict(referenced=2, new=1, linked=0, copied=1, present=1, removed=0)
    assert contents[0].read_bytes() == source.read_bytes()
    assert not (dest / "meta.db.partial").exists() and not (dest / "objects" / "tmp").exists()
    assert check(kxs_bin, dest) == (0, "repository is clean\n")


@pytest.mark.parametrize("case", ["not empty", "inside the root", "the root", "not a repository", "a file"])
def test_refused_destinations(server, kxs_bin, tmp_path, case):
    root = server.root
    dest = {"not empty": tmp_path / "busy", "inside the root": root / "backup", "the root": root,
            "not a repository": tmp_path / "dest", "a file": tmp_path / "file"}[case]
    if case == "not empty":
        dest.mkdir()
        (dest / "notes.txt").write_text("mine\n")
    if case == "not a repository":
        root = tmp_path / "nothing"
        root.mkdir()
    if case == "a file":
        dest.write_text("mine\n")
    before = sorted(p.name for p in dest.iterdir()) if dest.is_dir() else None
    code, stderr = backup(kxs_bin, root, dest)
    assert code == 1, stderr
    expected = {"not empty": "it is not empty and holds no earlier backup",
                "inside the root": "one folder holds the other", "the root": "one folder holds the other",
                "not a repository": "is not a kxs repository root", "a file": "not a folder"}[case]
    assert expected in stderr
    if before is not None:
        assert sorted(p.name for p in dest.iterdir()) == before
    assert not (root / "backup").exists()


def test_a_backup_that_was_served_is_not_overwritten(server, kxs_bin, tmp_path):
    dest = tmp_path / "backup"
    code, stderr = backup(kxs_bin, server.root, dest)
    assert code == 0, stderr
    # Checking a backup leaves it a backup.
    assert check(kxs_bin, dest) == (0, "repository is clean\n")
    code, stderr = backup(kxs_bin, server.root, dest)
    assert code == 0, stderr

    with serving(kxs_bin, dest, tmp_path / "restored.log") as address:
        admin = kxm.KX(address, server.ADMIN, "", server.ADMIN_PASSWORD)
        admin.connect()
        admin.group_add("made_after_restore")
    code, stderr = backup(kxs_bin, server.root, dest)
    assert code == 1
    assert "its metadata changed since the backup that wrote it" in stderr
    with contextlib.closing(sqlite3.connect(f"file:{dest / 'meta.db'}?immutable=1", uri=True)) as db:
        assert db.execute("SELECT count(*) FROM groups_ WHERE name = 'made_after_restore'").fetchone() == (1,)


def test_backup_usage_errors(kxs_bin, tmp_path):
    for args in (["backup", "--root", str(tmp_path)], ["backup", str(tmp_path / "d")],
                 ["backup", "--root", str(tmp_path), "--contents", "move", str(tmp_path / "d")]):
        run = subprocess.run([kxs_bin, *args], capture_output=True, text=True, timeout=60)
        assert run.returncode == 2, run.stderr
        assert "usage: kxs init" in run.stderr


def test_a_content_missing_from_the_repository_is_reported(server, workspace, kxs_bin, tmp_path):
    alice = server.add_user("alice", {"//": "Write"})
    root = workspace(alice)
    submit(alice, root, {"a.txt": b"one\n", "b.txt": b"two\n"}, "first")
    lost = next(p for p in (server.root / "objects").rglob("*") if p.is_file())
    lost.unlink()
    dest = tmp_path / "backup"
    code, stderr = backup(kxs_bin, server.root, dest)
    assert code == 1
    assert f"content {lost.name} that the metadata refers to is missing from the repository" in stderr
    assert counts(stderr) == dict(referenced=2, new=1, linked=1, copied=0, present=0, removed=0)
    # The rest is backed up, and the backup tells what it lacks as the repository does.
    code, problems = check(kxs_bin, dest)
    assert code == 1 and lost.name in problems
    assert check(kxs_bin, server.root) == (code, problems.replace(str(dest), str(server.root)))
