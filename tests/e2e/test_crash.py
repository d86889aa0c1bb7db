"""Crashes leave nothing behind: a server killed at random moments under
clients that submit and sync keeps every acknowledged change whole and checks
clean after each restart; clients killed mid-upload leave the server clean and
their opened files as they were; `kxs check --repair` and the start-up sweep
remove leftovers, never what an upload in flight relies on."""

import hashlib
import json
import os
import pathlib
import random
import re
import signal
import socket
import sqlite3
import subprocess
import sys
import textwrap
import time

import pytest
import zstandard

import kxm

from .conftest import (PASSWORD, START_TIMEOUT, STOP_TIMEOUT, drop_database, init_args, meta_exec, meta_rows,
                       sqlite_only)

ADMIN = "admin"
ADMIN_PASSWORD = "admin-pw-1"
HOUR = 3600


class RootServer:
    """kxs on a fixed root that can be killed and started again on it, on the
    same port when it is still free. The current address is also kept in a
    file, for client processes that reconnect after a restart."""

    def __init__(self, binary, base: pathlib.Path, root=None):
        """A new repository under base, or another server on an existing root."""
        self.binary = binary
        self.root = root or base / "repo"
        self.address_file = base / "address"
        self.log_path = base / "kxs.log"
        self.proc = None
        self.port = 0
        self.starts = 0
        self.database = None
        base.mkdir(parents=True, exist_ok=True)
        if root:
            return
        backend = init_args(self.root)
        self.database = backend[-1] if backend else None
        init = subprocess.run([binary, "init", "--root", str(self.root), "--admin", ADMIN, *backend],
                              env=dict(os.environ, KXS_PASSWORD=ADMIN_PASSWORD),
                              capture_output=True, text=True, timeout=60)
        assert init.returncode == 0, init.stderr

    def start(self, port=None):
        assert self.proc is None
        port = self.port if port is None else port
        offset = self.log_path.stat().st_size if self.log_path.exists() else 0
        log = open(self.log_path, "ab")
        try:
            self.proc = subprocess.Popen(
                [self.binary, "serve", "--root", str(self.root), "--listen", f"127.0.0.1:{port}"],
                stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=log)
        finally:
            log.close()
        self.starts += 1
        marker = "kxs serving " + str(self.root) + " on "
        deadline = time.monotonic() + START_TIMEOUT
        while time.monotonic() < deadline:
            text = self.log_text()[offset:]
            if marker in text:
                self.address = text.split(marker, 1)[1].splitlines()[0].strip()
                self.port = int(self.address.rsplit(":", 1)[1])
                temp = self.address_file.with_suffix(".new")
                temp.write_text(self.address)
                temp.replace(self.address_file)
                return self
            if self.proc.poll() is not None:
                self.proc = None
                if port != 0 and "cannot listen" in text:
                    return self.start(0)  # someone took the port meanwhile
                raise AssertionError("kxs serve did not start:\n" + text)
            time.sleep(0.01)
        self.kill()
        raise AssertionError("kxs serve did not start in time:\n" + self.log_text()[offset:])

    def kill(self):
        if self.proc is not None:
            self.proc.send_signal(signal.SIGKILL)
            self.proc.wait()
            self.proc = None

    def stop(self):
        """SIGTERM; returns the exit code."""
        proc, self.proc = self.proc, None
        proc.send_signal(signal.SIGTERM)
        try:
            return proc.wait(STOP_TIMEOUT)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()
            return "timeout"

    def log_text(self):
        return self.log_path.read_text(errors="replace") if self.log_path.exists() else ""

    def check(self, *flags):
        run = subprocess.run([self.binary, "check", "--root", str(self.root), *flags],
                             capture_output=True, text=True, timeout=120)
        return run.returncode, run.stdout + run.stderr

    def kx(self, user, workspace="", password=PASSWORD):
        k = kxm.KX(self.address, user, workspace, password)
        k.connect()
        return k

    def admin(self):
        return self.kx(ADMIN, "", ADMIN_PASSWORD)

    def add_writer(self, name):
        a = self.admin()
        a.group_add(name + "_grp")
        a.privilege_add(name + "_grp", "Write", "//", "crash")
        a.user_add(name, None, PASSWORD, name + "_grp")
        return self.kx(name)

    def db(self, sql, args=()):
        return meta_rows(self.root, sql, args)

    def content(self, digest):
        """The bytes of a stored content."""
        path = self.root / "objects" / digest[:2] / digest
        return zstandard.ZstdDecompressor().decompressobj().decompress(path.read_bytes())

    def stored(self):
        objects = self.root / "objects"
        return sorted(p.name for d in objects.iterdir() if d.is_dir() and d.name not in ("tmp", "unsettled")
                      for p in d.iterdir())

    def notes(self):
        """The notes of contents not yet referred to or removed."""
        notes = self.root / "objects" / "unsettled"
        return sorted(p.name for p in notes.iterdir()) if notes.exists() else []

    def temporaries(self):
        tmp = self.root / "objects" / "tmp"
        return sorted(p.name for p in tmp.iterdir()) if tmp.exists() else []


@pytest.fixture
def root_server(kxs_bin, tmp_path):
    made = []

    def make(name="a", root=None):
        s = RootServer(kxs_bin, tmp_path / ("server_" + name), root)
        made.append(s)
        return s

    yield make
    for s in made:
        s.kill()
    for s in made:
        if s.database:
            drop_database(s.database)


def object_digest(data):
    return hashlib.sha512(b"gq %d\0" % len(data) + data).hexdigest() + str(len(data))


def plant_content(server, data, age=0):
    """A content as an interrupted upload leaves it: stored, nothing refers to it."""
    digest = object_digest(data)
    path = server.root / "objects" / digest[:2] / digest
    path.parent.mkdir(exist_ok=True)
    path.write_bytes(zstandard.ZstdCompressor(level=1).compress(data))
    if age:
        os.utime(path, (time.time() - age, time.time() - age))
    return digest


def plant_temporary(server, name, age=0):
    tmp = server.root / "objects" / "tmp"
    tmp.mkdir(exist_ok=True)
    (tmp / name).write_bytes(b"\x28\xb5\x2f\xfd partial")
    if age:
        os.utime(tmp / name, (time.time() - age, time.time() - age))


def plant_note(server, digests):
    """The note a crash leaves of contents it published or dropped."""
    notes = server.root / "objects" / "unsettled"
    notes.mkdir(exist_ok=True)
    (notes / "1700000000000-0").write_text("".join(d + "\n" for d in digests) + "end\n")


def plant_row(server, digest):
    meta_exec(server.root, "INSERT INTO blobs (digest, size, stored_size, time) VALUES (?, 1, 1, 0)", (digest,))


def make_workspace(kx, base, name, mapping="//p/-->/"):
    root = base / "clients" / name
    root.mkdir(parents=True)
    kx.workspace_add(name, str(root), mapping, "crash", 0)
    kx.workspace = name
    return root


def write_file(path, data):
    path.parent.mkdir(parents=True, exist_ok=True)
    if path.exists():
        path.chmod(0o644)
    path.write_bytes(data)


# ---------------------------------------------------------------- check --repair and the start-up sweep


def test_repair_removes_leftovers_of_a_crash_and_a_restart_sweeps_them(root_server, tmp_path):
    s = root_server().start()
    kx = s.add_writer("alice")
    ws = make_workspace(kx, tmp_path, "ws")
    write_file(ws / "kept.txt", b"kept\n")
    kx.add([str(ws / "kept.txt")])
    kx.submit([], "kept")
    s.kill()

    def plant():
        plant_temporary(s, "1700000000000-0")
        orphan = plant_content(s, b"renamed into place, never committed\n")
        row = object_digest(b"a row and no content\n")
        plant_row(s, row)
        return orphan, row

    orphan, row = plant()
    tmp_file = s.root / "objects" / "tmp" / "1700000000000-0"
    code, out = s.check()
    assert code == 1
    assert sorted(out.splitlines()) == sorted([
        f"leftover temporary content: {tmp_file}",
        f"unreferenced content: {orphan}",
        f"content row without a stored content: {row}",
    ])
    assert s.check("--repair") == (0, "\n".join([
        f"removed leftover temporary content: {tmp_file}",
        f"removed unreferenced content: {orphan}",
        f"removed content row without a stored content: {row}",
        "repository is clean",
    ]) + "\n")
    assert s.check() == (0, "repository is clean\n")
    assert s.check("--repair") == (0, "repository is clean\n")

    # Served by this process alone, start-up removes the same before serving,
    # as the notes of the crash name them; a content no note names is for the
    # repair, start-up reads no more than the notes.
    plant_note(s, plant())
    unnoted = plant_content(s, b"no note names it\n", age=HOUR)
    s.start()
    assert "start-up clean-up: removed 3 leftovers of interrupted work" in s.log_text()
    assert s.check() == (1, f"unreferenced content: {unnoted}\n")
    assert s.check("--repair") == (0, f"removed unreferenced content: {unnoted}\nrepository is clean\n")
    assert s.temporaries() == [] and s.notes() == []
    assert s.kx("alice", "ws").sync(["//p/..."], [], True)[0]["arc"] == "//p/kept.txt"
    assert s.stop() == 0


def test_check_usage(root_server):
    s = root_server()
    code, out = s.check("--repair", "yes")
    assert code == 2 and "kxs check --root DIR [--db postgresql://...] [--repair]" in out


def test_repair_beside_a_server_removes_only_what_is_older_than_it(root_server):
    s = root_server().start()
    old = plant_content(s, b"left long before the server started\n", age=HOUR)
    fresh = plant_content(s, b"maybe an upload in flight\n")
    plant_temporary(s, "old", age=HOUR)
    plant_temporary(s, "fresh")
    tmp = s.root / "objects" / "tmp"

    code, out = s.check()
    assert code == 1
    assert sorted(out.splitlines()) == sorted([f"leftover temporary content: {tmp / 'old'}",
                                               f"unreferenced content: {old}"])
    code, out = s.check("--repair")
    assert code == 0
    assert sorted(out.splitlines()) == sorted([f"removed leftover temporary content: {tmp / 'old'}",
                                               f"removed unreferenced content: {old}",
                                               "repository is clean"])
    assert s.stored() == [fresh] and s.temporaries() == ["fresh"]
    assert s.check() == (0, "repository is clean\n")
    # once nobody serves the root, nothing can be in flight
    assert s.stop() == 0
    code, out = s.check("--repair")
    assert code == 0 and f"removed unreferenced content: {fresh}" in out


def test_a_second_server_leaves_the_contents_to_repair(root_server):
    first = root_server("first").start()
    orphan = plant_content(first, b"left by a server that died\n", age=HOUR)
    plant_temporary(first, "old", age=HOUR)
    plant_temporary(first, "fresh")
    second = root_server("second", first.root).start()
    assert first.temporaries() == ["fresh"]  # the first may be writing it
    assert first.stored() == [orphan]  # not alone: contents are for check --repair
    assert first.check("--repair") == (0, f"removed unreferenced content: {orphan}\nrepository is clean\n")
    assert second.stop() == 0
    assert first.stop() == 0


# ---------------------------------------------------------------- uploads in flight


def test_repair_spares_what_an_upload_in_flight_relies_on(root_server, tmp_path):
    """An old leftover that an upload finds present, and a content still being
    received, both survive a repair run in the middle of the upload."""
    from peer import FILE, MESSAGE, envelope, frame_content, read_content

    s = root_server().start()
    kx = s.add_writer("alice")
    ws = make_workspace(kx, tmp_path, "ws")
    reused, sent = b"found present on the server\n", os.urandom(3 << 20)
    write_file(ws / "a_sent.bin", sent)
    write_file(ws / "b_reused.txt", reused)
    kx.add([str(ws) + "/"])
    reused_digest = plant_content(s, reused, age=HOUR)

    def call(sock, payload):
        sock.sendall(frame_content(payload, MESSAGE))

    def receive(sock):
        return json.loads(read_content(sock, MESSAGE)[1])

    with socket.create_connection(("127.0.0.1", s.port), timeout=60) as c:
        call(c, bytes([3, 0x15]) + json.dumps({"user": "alice", "host": "h", "uid": "", "passwd": PASSWORD}).encode())
        ticket = receive(c)["detail"]
    with socket.create_connection(("127.0.0.1", s.port), timeout=60) as c:
        call(c, bytes([3, 0x25]) + json.dumps({
            "user": "alice", "host": "h", "uid": ticket, "workspace": "ws", "path_list": [], "desc": "in flight",
            "rgx": "", "pending": -1, "ignore_version": False}).encode())
        files = json.loads(receive(c)["detail"])
        assert [f["file"] for f in files] == ["//p/a_sent.bin", "//p/b_reused.txt"]
        digests = [object_digest(sent), reused_digest]
        call(c, envelope("Send", json.dumps(digests)))
        assert [receive(c)["mf"], receive(c)] == ["Ok", {"mf": "Recv", "detail": "[false,true]"}]
        call(c, envelope("Send", json.dumps({"id": files[0]["id"], "hash": digests[0], "modified": 0})))
        stream = zstandard.ZstdCompressor(level=1).compress(sent)
        c.sendall(frame_content(stream, FILE) + frame_content(b"\x00", MESSAGE))
        # the sent content waits in the temporary folder for the last file
        deadline = time.monotonic() + 30
        while not s.temporaries():
            assert time.monotonic() < deadline
            time.sleep(0.01)
        assert s.check("--repair") == (0, "repository is clean\n")
        call(c, envelope("Send", json.dumps({"id": files[1]["id"], "hash": digests[1], "modified": 0})))
        reply = receive(c)
        assert reply["mf"] == "Recv", reply
    assert sorted(s.stored()) == sorted(digests)
    assert s.check() == (0, "repository is clean\n")
    assert s.stop() == 0


@sqlite_only
def test_a_server_killed_between_publishing_and_committing_leaves_nothing_after_a_restart(root_server, tmp_path):
    """The contents of a submit are in place and its transaction waits for
    another writer when the server dies: the restart removes them."""
    from peer import FILE, MESSAGE, envelope, frame_content, read_content

    s = root_server().start()
    kx = s.add_writer("alice")
    ws = make_workspace(kx, tmp_path, "ws")
    files = {"a.bin": os.urandom(1 << 20), "b.txt": b"second\n"}
    for name, data in files.items():
        write_file(ws / name, data)
    kx.add([str(ws) + "/"])
    digests = [object_digest(data) for data in files.values()]

    def call(sock, payload):
        sock.sendall(frame_content(payload, MESSAGE))

    def receive(sock):
        return json.loads(read_content(sock, MESSAGE)[1])

    def send_file(sock, index, entry):
        call(sock, envelope("Send", json.dumps({"id": entry["id"], "hash": digests[index], "modified": 0})))
        stream = zstandard.ZstdCompressor(level=1).compress(list(files.values())[index])
        sock.sendall(frame_content(stream, FILE) + frame_content(b"\x00", MESSAGE))

    def wait_for(condition):
        deadline = time.monotonic() + 60
        while not condition():
            assert time.monotonic() < deadline
            time.sleep(0.01)

    with socket.create_connection(("127.0.0.1", s.port), timeout=60) as c:
        call(c, bytes([3, 0x15]) + json.dumps({"user": "alice", "host": "h", "uid": "", "passwd": PASSWORD}).encode())
        ticket = receive(c)["detail"]
    writer = sqlite3.connect(s.root / "meta.db", timeout=30, isolation_level=None)
    try:
        with socket.create_connection(("127.0.0.1", s.port), timeout=60) as c:
            call(c, bytes([3, 0x25]) + json.dumps({
                "user": "alice", "host": "h", "uid": ticket, "workspace": "ws", "path_list": [], "desc": "cut",
                "rgx": "", "pending": -1, "ignore_version": False}).encode())
            entries = json.loads(receive(c)["detail"])
            call(c, envelope("Send", json.dumps(digests)))
            assert [receive(c)["mf"], receive(c)] == ["Ok", {"mf": "Recv", "detail": "[false,false]"}]
            send_file(c, 0, entries[0])
            wait_for(s.temporaries)  # received; its upload's pins are written
            writer.execute("BEGIN IMMEDIATE")
            send_file(c, 1, entries[1])
            wait_for(lambda: s.stored() == sorted(digests) and s.notes())
            s.kill()
    finally:
        writer.close()
    assert s.db("SELECT COUNT(*) FROM revisions") == [(0,)]

    s.start()
    assert "start-up clean-up: removed 2 leftovers of interrupted work" in s.log_text()
    assert s.stored() == [] and s.notes() == [] and s.temporaries() == []
    assert s.check() == (0, "repository is clean\n")
    assert sorted(s.kx("alice", "ws").submit([], "again")["file_list"]) == ["//p/a.bin", "//p/b.txt"]
    assert s.stored() == sorted(digests) and s.notes() == []
    assert s.stop() == 0


CLIENT_KILLED = textwrap.dedent("""
    import sys, kxm
    address, command = sys.argv[1:3]
    kx = kxm.KX(address, "alice", "ws", sys.argv[3])
    kx.connect()
    if command == "submit":
        kx.submit([], "interrupted")
    else:
        kx.shelve_add(-1, ["//p/..."])
""")


@pytest.mark.parametrize("command", ["submit", "shelve"])
@pytest.mark.parametrize("server_killed", [False, True], ids=["server_lives", "server_killed"])
def test_client_killed_mid_upload(root_server, tmp_path, command, server_killed):
    s = root_server().start()
    kx = s.add_writer("alice")
    ws = make_workspace(kx, tmp_path, "ws")
    big = os.urandom(32 << 20)
    files = {"big.bin": big, "small.txt": b"small\n"}
    for name, data in files.items():
        write_file(ws / name, data)
    kx.add([str(ws) + "/"])
    opened_before = kx.status(["//p/..."], "")

    client = subprocess.Popen([sys.executable, "-c", CLIENT_KILLED, s.address, command, PASSWORD],
                              env=dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path)),
                              stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        deadline = time.monotonic() + 120
        while not s.temporaries():
            assert client.poll() is None, f"the {command} ended before its upload could be interrupted"
            assert time.monotonic() < deadline
            time.sleep(0.002)
    finally:
        client.send_signal(signal.SIGKILL)
        client.wait()
    if server_killed:
        s.kill()
        s.start()
    else:
        # the server ends the request once it sees the connection go
        deadline = time.monotonic() + 60
        while f" alice {'submit' if command == 'submit' else 'shelve_add'} " not in s.log_text():
            assert time.monotonic() < deadline
            time.sleep(0.01)
    assert s.check() == (0, "repository is clean\n")
    assert s.temporaries() == [] and s.stored() == []

    kx = s.kx("alice", "ws")
    assert kx.status(["//p/..."], "") == opened_before
    if command == "submit":
        assert sorted(kx.submit([], "again")["file_list"]) == ["//p/big.bin", "//p/small.txt"]
        heads = dict(s.db("SELECT f.path, r.digest FROM revisions r JOIN files f ON f.id = r.file_id"))
    else:
        assert sorted(kx.shelve_add(-1, ["//p/..."])) == ["//p/big.bin", "//p/small.txt"]
        heads = dict(s.db("SELECT f.path, s.digest FROM shelved s JOIN files f ON f.id = s.file_id"))
    assert {path: s.content(d) for path, d in heads.items()} == {"//p/" + n: d for n, d in files.items()}
    assert s.check() == (0, "repository is clean\n")
    assert s.stop() == 0


# ---------------------------------------------------------------- the crash loop

KILLS = 24
CLIENTS = 4
SEED = int(os.environ.get("KX_CRASH_SEED", "2718"))  # another seed explores other kill moments

# A client process: adds and edits files under its own folder and submits
# them, syncs the others' files, and starts again wherever a failure left it
# (the server may vanish at any moment). Each acknowledged submit is appended
# to its journal with the digests of the files it named.
CLIENT = textwrap.dedent("""
    import hashlib, json, os, random, sys, time
    import kxm

    address_file, user, workspace, password, root, journal, seed, stop_file = sys.argv[1:9]
    rng = random.Random(int(seed))
    mine = user

    def content(name, version):
        size = rng.choice([0, 1, 100, 5000, 60000]) if rng.random() < 0.85 else rng.randrange(1 << 19, 2 << 20)
        header = f"{mine}/{name}#{version} {size}\\n".encode()
        return header + random.Random(f"{mine}/{name}#{version}").randbytes(size)

    def write(path, data):
        os.makedirs(os.path.dirname(path), exist_ok=True)
        if os.path.exists(path):
            os.chmod(path, 0o644)
        with open(path, "wb") as fh:
            fh.write(data)

    errors = {}
    versions = {}      # my file name -> last version written
    submitted = []     # my file names in the depot
    work = None        # [opening (add/edit lists), submitting] of the round in progress
    kx = None
    acks = syncs = 0
    while not os.path.exists(stop_file):
        try:
            if kx is None:
                kx = kxm.KX(open(address_file).read().strip(), user, workspace, password)
                kx.connect()
            if work is None:
                if submitted and rng.random() < 0.15:
                    kx.sync(["//p/..."])
                    syncs += 1
                    continue
                adds = [f"f{len(versions) + i}.bin" for i in range(rng.choice([1, 1, 2, 3]))]
                edits = rng.sample(submitted, min(len(submitted), rng.choice([0, 1, 2])))
                for name in adds:
                    versions[name] = 1
                    write(os.path.join(root, mine, name), content(name, 1))
                work = {"add": adds, "edit": edits, "opened": False, "written": False}
            if not work["opened"]:
                if work["add"]:
                    kx.add([os.path.join(root, mine, n) for n in work["add"]])
                if work["edit"]:
                    kx.edit([os.path.join(root, mine, n) for n in work["edit"]])
                work["opened"] = True
            if not work["written"]:
                for name in work["edit"]:
                    versions[name] += 1
                    write(os.path.join(root, mine, name), content(name, versions[name]))
                work["written"] = True
            try:
                result = kx.submit([], "round")
            except Exception as e:
                if str(e) == "no opened files to submit.":  # an earlier try went in, unacknowledged
                    submitted += work["add"]
                    work = None
                    continue
                raise
            files = {}
            for arc in result["file_list"]:
                with open(os.path.join(root, arc[len("//p/"):]), "rb") as fh:
                    files[arc] = hashlib.sha256(fh.read()).hexdigest()
            with open(journal, "a") as fh:
                fh.write(json.dumps({"change": result["change"], "files": files}) + "\\n")
            acks += 1
            submitted += work["add"]
            work = None
        except Exception as e:
            errors[str(e)] = errors.get(str(e), 0) + 1
            kx = None
            time.sleep(0.02)
    with open(journal + ".summary", "w") as fh:
        json.dump({"acks": acks, "syncs": syncs, "errors": errors}, fh)
""")

# What a client may see when the server vanishes under it or is not back yet
# (a command that reports its last error on a closed connection may have none).
TRANSIENT = re.compile(r"(failed to send file, err: )?(Connection refused \(os error 111\)|"
                       r"Connection reset by peer \(os error 104\)|Broken pipe \(os error 32\)|"
                       r"failed to fill whole buffer)|")


def generated_ok(data):
    """A client's content: its header names who wrote it, and the rest follows from that."""
    header, _, body = data.partition(b"\n")
    who, size = header.decode().rsplit(" ", 1)
    return len(body) == int(size) and body == random.Random(who).randbytes(int(size))


def test_crash_loop(root_server, tmp_path):
    s = root_server().start()
    users = [f"c{i}" for i in range(CLIENTS)]
    for u in users:
        make_workspace(s.add_writer(u), tmp_path, "ws_" + u)
    stop_file = tmp_path / "stop"
    clients = []
    for i, u in enumerate(users):
        home = tmp_path / ("home_" + u)
        home.mkdir()
        env = dict(os.environ, HOME=str(home), XDG_CONFIG_HOME=str(home),
                   PYTHONPATH=os.pathsep.join(sys.path))
        with open(tmp_path / f"stderr_{u}", "wb") as err:
            clients.append(subprocess.Popen(
                [sys.executable, "-c", CLIENT, str(s.address_file), u, "ws_" + u, PASSWORD,
                 str(tmp_path / "clients" / ("ws_" + u)), str(tmp_path / f"journal_{u}"), str(SEED + i),
                 str(stop_file)],
                env=env, stdout=subprocess.DEVNULL, stderr=err))
    rng = random.Random(SEED)
    try:
        for _ in range(KILLS):
            time.sleep(rng.uniform(0.1, 1.2))
            s.kill()
            s.start()
            code, out = s.check()  # while the clients carry on
            assert code == 0, out
        time.sleep(1.0)
    finally:
        stop_file.touch()
        for c in clients:
            try:
                c.wait(timeout=120)
            except subprocess.TimeoutExpired:
                c.kill()
                c.wait()
    for u, c in zip(users, clients):
        assert c.returncode == 0, (tmp_path / f"stderr_{u}").read_text()
    reports = [json.loads((tmp_path / f"journal_{u}.summary").read_text()) for u in users]
    assert s.stop() == 0
    assert s.check() == (0, "repository is clean\n")
    s.start()

    # Every acknowledged change is there, whole, with the bytes submitted.
    acked = [json.loads(line) for u in users for line in (tmp_path / f"journal_{u}").read_text().splitlines()]
    for ack in acked:
        rows = s.db("SELECT f.path, r.digest FROM revisions r JOIN files f ON f.id = r.file_id "
                    "WHERE r.change_id = ?", (ack["change"],))
        assert {path: hashlib.sha256(s.content(d)).hexdigest() for path, d in rows} == ack["files"]
    # No change is partial: every revision is a whole content its client wrote,
    # and every change holds the files of one client.
    revisions = s.db("SELECT r.change_id, f.path, r.digest FROM revisions r JOIN files f ON f.id = r.file_id")
    owners = {}
    for change, path, digest in revisions:
        assert generated_ok(s.content(digest)), path
        owners.setdefault(change, set()).add(path.split("/")[3])
    assert all(len(o) == 1 for o in owners.values())

    # A fresh workspace syncs exactly the depot's head bytes.
    admin = s.admin()
    fresh = make_workspace(admin, tmp_path, "fresh")
    admin.sync(["//p/..."])
    heads = s.db("SELECT f.path, r.digest FROM files f JOIN revisions r ON r.file_id = f.id AND r.rev = f.head_rev")
    local = {os.path.relpath(os.path.join(d, n), fresh): open(os.path.join(d, n), "rb").read()
             for d, _, names in os.walk(fresh) for n in names}
    assert local == {path[len("//p/"):]: s.content(d) for path, d in heads}
    assert s.stop() == 0

    errors = {}
    for r in reports:
        for text, n in r["errors"].items():
            errors[text] = errors.get(text, 0) + n
    unexpected = {t: n for t, n in errors.items() if not TRANSIENT.fullmatch(t)}
    sweeps = [int(n) for n in re.findall(r"start-up clean-up: removed (\d+) leftovers", s.log_text())]
    print(f"\ncrash loop: {KILLS} kills survived, {s.starts} starts, {len(acked)} acknowledged changes "
          f"checked ({sum(len(a['files']) for a in acked)} files), {len(owners)} changes and "
          f"{len(revisions)} revisions in the depot, {len(heads)} files synced fresh, "
          f"{sum(r['syncs'] for r in reports)} client syncs, {sum(errors.values())} client errors; "
          f"{len(sweeps)} restarts removed {sum(sweeps)} leftovers")
    assert not unexpected, unexpected
    assert all(r["acks"] > 0 for r in reports), reports
