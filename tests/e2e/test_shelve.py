"""shelve_add, shelve_query, shelve_delete and shelve_get against a real kxs."""
import os

from .conftest import raises


def write(path, text):
    path.parent.mkdir(parents=True, exist_ok=True)
    path.write_text(text)
    return path


def test_shelve_round_trip(server, workspace, clean_stores):
    alice = server.add_user("alice", {"//p/": "Write"})
    root = workspace(alice)
    write(root / "a.c", "one")
    write(root / "notes.txt", "never opened")
    alice.add([str(root / "a.c")])
    alice.submit(desc="a")
    n = alice.change_new("shelf")
    alice.edit(["//p/a.c"], "", n)
    write(root / "a.c", "two")
    write(root / "sub/new.c", "new")
    alice.add([str(root / "sub/new.c")], "", n)

    # A folder names every file in it; only the opened ones are shelved.
    assert alice.shelve_add(n, [str(root) + "/"]) == ["//p/a.c", "//p/sub/new.c"]
    assert alice.shelve_query([n]) == [{"pending": n, "shelved_files": ["//p/a.c", "//p/sub/new.c"]}]
    assert alice.shelve_query([n], r"\.txt$") == [{"pending": n, "shelved_files": []}]

    # The shelf outlives a revert of the opened files.
    alice.revert(["//p/..."])
    assert alice.pendinglist_query([n])[0]["file_list"] == []
    assert alice.shelve_query([n]) == [{"pending": n, "shelved_files": ["//p/a.c", "//p/sub/new.c"]}]
    assert raises(alice.change_delete, [n]) == (
        f"pending list {n} still holds shelved files; delete them with shelve_delete first.")

    # Someone else fetches it into a workspace of their own.
    bob = server.add_user("bob", {"//p/": "Read"})
    bob_root = workspace(bob)
    bob.sync(["//p/..."])
    assert (bob_root / "a.c").read_text() == "one"
    assert raises(bob.shelve_get, n, ["//p/..."]) == (
        str(bob_root / "a.c") + " -- local file exists, use 'override' to override local files.")
    placed = bob.shelve_get(n, ["//p/..."], "", True)
    assert placed == [{"arc": "//p/a.c", "local": str(bob_root / "a.c")},
                      {"arc": "//p/sub/new.c", "local": str(bob_root / "sub/new.c")}]
    assert (bob_root / "a.c").read_text() == "two" and (bob_root / "sub/new.c").read_text() == "new"
    assert [p["arc"] for p in bob.shelve_get(n, [], "new", True)] == ["//p/sub/new.c"]


def test_shelve_get_selects_by_path_and_rgx(server, workspace):
    alice = server.add_user("alice", {"//p/": "Write"})
    root = workspace(alice)
    n = alice.change_new("shelf")
    for name in ["a.c", "b.h", "sub/c.c"]:
        write(root / name, name)
    alice.add([str(root / name) for name in ["a.c", "b.h", "sub/c.c"]], "", n)
    alice.shelve_add(n, ["//p/a.c", "//p/b.h", "//p/sub/c.c"])
    other = workspace(alice, name="other_ws")
    assert [p["arc"] for p in alice.shelve_get(n, ["//p/sub/"])] == ["//p/sub/c.c"]
    assert [p["arc"] for p in alice.shelve_get(n, [], r"\.h$")] == ["//p/b.h"]
    assert (other / "b.h").read_text() == "b.h"


def test_shelving_again_replaces_and_delete_removes(server, workspace):
    alice = server.add_user("alice", {"//p/": "Write"})
    root = workspace(alice)
    n = alice.change_new("shelf")
    a, b = write(root / "a.c", "first"), write(root / "b.c", "b")
    alice.add([str(a), str(b)], "", n)
    assert alice.shelve_add(n, [str(a), str(b)]) == ["//p/a.c", "//p/b.c"]
    write(a, "second")
    assert alice.shelve_add(n, ["//p/a.c"]) == ["//p/a.c"]
    os.remove(a)
    assert alice.shelve_get(n, ["//p/a.c"]) == [{"arc": "//p/a.c", "local": str(a)}]
    assert a.read_text() == "second"

    assert alice.shelve_delete(n, ["//q/unmapped"]) == []
    assert alice.shelve_delete(n, ["//p/b.c"]) == ["//p/b.c"]
    assert alice.shelve_query([n]) == [{"pending": n, "shelved_files": ["//p/a.c"]}]
    assert alice.shelve_delete(n, ["//p/..."]) == ["//p/a.c"]
    alice.revert(["//p/..."])
    assert alice.change_delete([n]) == {"deleted_pending_list": [n]}


def test_a_file_opened_for_delete_is_shelved_without_content(server, workspace):
    alice = server.add_user("alice", {"//p/": "Write"})
    root = workspace(alice)
    write(root / "a.c", "a")
    alice.add([str(root / "a.c")])
    alice.submit(desc="a")
    n = alice.change_new("shelf")
    alice.delete(["//p/a.c"], "", n)
    assert alice.shelve_add(n, ["//p/a.c"]) == ["//p/a.c"]
    assert alice.shelve_query([n]) == [{"pending": n, "shelved_files": ["//p/a.c"]}]
    assert alice.shelve_get(n, ["//p/a.c"]) == []
    assert not (root / "a.c").exists()


def test_shelve_refusals(server, workspace, clean_stores):
    alice = server.add_user("alice", {"//p/": "Write"})
    root = workspace(alice)
    n = alice.change_new("shelf")
    write(root / "a.c", "a")
    write(root / "locked/x.c", "x")
    assert raises(alice.shelve_add, n, [str(root / "a.c")]) == f"no opened files to shelve in pending list {n}."
    alice.add([str(root / "a.c"), str(root / "locked/x.c")], "", n)
    # Rights taken away after the open: the file is reported and left out.
    server.admin().privilege_add("alice_grp", "Read", "//p/locked/", "e2e")
    assert alice.shelve_add(n, ["//p/a.c", "//p/locked/x.c"]) == ["//p/a.c"]
    assert "WARN //p/locked/x.c -- no permission" in (clean_stores / "kxm.log").read_text()

    bob = server.add_user("bob", {"//q/": "Read"})
    workspace(bob, "//q/-->/")
    assert raises(bob.shelve_get, n) == f"change {n} does not exist."
    assert raises(bob.shelve_query, [n]) == f"change {n} does not exist."
    assert raises(bob.shelve_delete, n, ["//p/a.c"]) == (
        f"pending list {n} belongs to another user or workspace.")
