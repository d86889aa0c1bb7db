"""A repository made with schema version 2 (the frozen statements of
tests/fixtures/schema_v2.sql, holding what a real server wrote) is refused by
`kxs serve` and `kxs check` with a text naming `kxs upgrade`; upgraded, it
checks clean and serves everything it held."""

import pathlib
import sqlite3
import subprocess

from .conftest import PASSWORD, meta_exec, raises, sqlite_only
from .test_crash import make_workspace, root_server, write_file  # noqa: F401

SCHEMA_V2 = pathlib.Path(__file__).resolve().parent.parent / "fixtures" / "schema_v2.sql"
TREE = {"a.txt": b"alpha\n", "src/Main.c": b"int main(void) { return 0; }\n" * 20, "docs/readme.md": b"read me\n"}


def as_version_two(root: pathlib.Path):
    """Rebuilds meta.db with the version-2 statements and the rows it held."""
    meta, old = root / "meta.db", root / "meta.db.old"
    meta.rename(old)
    for suffix in ("-wal", "-shm"):
        assert not (root / ("meta.db" + suffix)).exists()
    db = sqlite3.connect(meta)
    db.executescript(SCHEMA_V2.read_text())
    db.execute("ATTACH DATABASE ? AS old", (str(old),))
    tables = [r[0] for r in db.execute("SELECT name FROM main.sqlite_master WHERE type = 'table' "
                                       "AND name NOT LIKE 'sqlite_%'")]
    for table in tables:
        db.execute(f"INSERT INTO main.{table} SELECT * FROM old.{table}")
    db.execute("UPDATE main.meta SET value = '2' WHERE key = 'schema_version'")
    db.commit()
    db.execute("DETACH DATABASE old")
    db.close()
    old.unlink()


def kxs(server, *args):
    return subprocess.run([server.binary, *args], capture_output=True, text=True, timeout=120)


@sqlite_only
def test_a_version_two_repository_is_upgraded_and_serves_what_it_held(root_server, tmp_path):
    s = root_server().start()
    alice = s.add_writer("alice")
    ws = make_workspace(alice, tmp_path, "ws_alice")
    for rel, data in TREE.items():
        write_file(ws / rel, data)
    alice.add([str(ws) + "/"])
    first = alice.submit([], "first files")["change"]
    alice.edit(["//p/a.txt"])
    write_file(ws / "a.txt", b"alpha, second revision\n")
    alice.submit(["//p/a.txt"], "edit a")
    alice.delete(["//p/docs/readme.md"])
    alice.submit(["//p/docs/readme.md"], "delete readme")
    shelf = alice.change_new("shelf")
    alice.edit(["//p/src/Main.c"], "", shelf)
    write_file(ws / "src/Main.c", b"int main(void) { return 1; }\n")
    alice.shelve_add(shelf, ["//p/src/Main.c"])
    assert s.stop() == 0
    as_version_two(s.root)

    root = str(s.root)
    refusal = f"kxs: {root} has schema version 2 and this kxs needs version 5: run kxs upgrade --root {root} first\n"
    for command in ("serve", "check"):
        run = kxs(s, command, "--root", root)
        assert (run.returncode, run.stderr[-len(refusal):]) == (1, refusal), run.stderr

    run = kxs(s, "upgrade", "--root", root)
    assert (run.returncode, run.stderr) == (
        0, f"kxs: schema version 3: leases\nkxs: schema version 4: the index of file names\n"
           f"kxs: schema version 5: the indexes of contents referred to\n"
           f"kxs: {root} upgraded from schema version 2 to 5\n")
    run = kxs(s, "upgrade", "--root", root)
    assert (run.returncode, run.stderr) == (0, f"kxs: {root} is up to date (schema version 5)\n")
    assert s.check() == (0, "repository is clean\n")

    s.start()
    bob = s.add_writer("bob")
    bob_ws = make_workspace(bob, tmp_path, "ws_bob")
    assert sorted(f["arc"] for f in bob.sync(["//p/..."])) == ["//p/a.txt", "//p/src/Main.c"]
    assert (bob_ws / "a.txt").read_bytes() == b"alpha, second revision\n"
    assert (bob_ws / "src/Main.c").read_bytes() == TREE["src/Main.c"]
    assert bob.sync([], [first], True)[0]["version"] == "1"
    assert [f["file"] for f in bob.find(name="Main.c")] == ["//p/src/Main.c"]
    assert (bob_ws / "a.txt").read_bytes() == b"alpha\n"
    # The shelved file, the pending change and the name index came along.
    assert bob.shelve_get(shelf, ["//p/..."], "", True)[0]["arc"] == "//p/src/Main.c"
    assert (bob_ws / "src/Main.c").read_bytes() == b"int main(void) { return 1; }\n"
    alice = s.kx("alice", "ws_alice", PASSWORD)
    alice.submit([], "after the upgrade", "", shelf)
    bob.sync(["//p/..."], [], True)
    assert (bob_ws / "src/Main.c").read_bytes() == b"int main(void) { return 1; }\n"
    assert raises(bob.add, ["//p/src/MAIN.c"]) == (
        '//p/src/MAIN.c -- "MAIN.c" differs only in letter case from a name already in //p/src/; '
        'on Windows the two are one name.')
    assert s.stop() == 0
    assert s.check() == (0, "repository is clean\n")


def test_a_repository_of_a_newer_kxs_is_refused(root_server):
    s = root_server()
    meta_exec(s.root, "UPDATE meta SET value = '99' WHERE key = 'schema_version'")
    root = str(s.root)
    refusal = f"kxs: {root} has schema version 99, made by a newer kxs; this kxs knows versions up to 5\n"
    for command in ("serve", "check", "upgrade"):
        run = kxs(s, command, "--root", root)
        assert (run.returncode, run.stderr[-len(refusal):]) == (1, refusal), run.stderr
