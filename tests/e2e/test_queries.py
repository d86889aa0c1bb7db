"""ls, find and history against a real kxs: what they list, with include_deleted,
rgx, paging, and only what the caller may see."""
import socket
import time
import types

import pytest

from .conftest import raises

HOST = socket.gethostname()


@pytest.fixture
def depot(server, workspace):
    """alice's submitted history: 1 adds four files, 2 edits a.c, 3 deletes b.c."""
    alice = server.add_user("alice", {"//p/": "Write"})
    root = workspace(alice)
    names = ["a.c", "b.c", "sub/c.c", "sub/deep/d.c"]
    for name in names:
        (root / name).parent.mkdir(parents=True, exist_ok=True)
        (root / name).write_text("first " + name)
    alice.add([str(root / n) for n in names])
    changes = [alice.submit(desc="add four")["change"]]
    alice.edit(["//p/a.c"])
    (root / "a.c").write_text("second, longer")
    changes.append(alice.submit(desc="edit a")["change"])
    alice.delete(["//p/b.c"])
    changes.append(alice.submit(desc="drop b")["change"])
    return types.SimpleNamespace(kx=alice, root=root, changes=changes)


@pytest.fixture
def bob(server, workspace, depot):
    kx = server.add_user("bob", {"//p/": "Access", "//p/sub/deep/": "NoAccess"})
    workspace(kx)
    return kx


LS_CASES = [
    # (paths, ls_dir, recur, include_deleted, rgx, expected)
    (["//p/"], False, False, False, "", ["//p/a.c"]),
    (["//p/..."], False, False, True, "", ["//p/a.c", "//p/b.c"]),
    (["//p"], False, False, False, "", ["//p/a.c"]),
    (["//p/"], True, False, False, "", ["//p/sub/"]),
    ([], True, False, False, "", ["//p/"]),
    (["//p/"], False, True, False, "", ["//p/a.c", "//p/sub/c.c", "//p/sub/deep/d.c"]),
    (["//p/"], False, True, True, r"\.c$", ["//p/a.c", "//p/b.c", "//p/sub/c.c", "//p/sub/deep/d.c"]),
    (["//p/"], False, True, False, "sub/", ["//p/sub/c.c", "//p/sub/deep/d.c"]),
    (["//p/"], True, True, False, "", ["//p/sub/", "//p/sub/deep/"]),
    (["//p/sub/c.c", "//p/a.c"], False, False, False, "", ["//p/sub/c.c", "//p/a.c"]),
    (["//p/sub/", "//p/"], False, True, False, "", ["//p/sub/c.c", "//p/sub/deep/d.c", "//p/a.c"]),
]


@pytest.mark.parametrize("paths, ls_dir, recur, indel, rgx, expected", LS_CASES)
def test_ls(depot, paths, ls_dir, recur, indel, rgx, expected):
    assert depot.kx.ls(paths, ls_dir, recur, indel, rgx) == expected


def test_ls_of_client_paths(depot):
    assert depot.kx.ls([str(depot.root / "sub") + "/"]) == ["//p/sub/c.c"]
    assert depot.kx.ls([str(depot.root / "a.c")]) == ["//p/a.c"]


def test_ls_warns_of_paths_that_select_nothing(depot, clean_stores):
    assert depot.kx.ls(["//q/", "//p/a.c", "//p/b.c"]) == ["//p/a.c"]
    log = (clean_stores / "kxm.log").read_text()
    assert "WARN //q/ -- no such file or directory." in log
    assert "WARN //p/b.c -- no such file or directory." in log


def test_ls_shows_only_what_the_caller_may_see(bob):
    assert bob.ls(["//p/"], recur=True) == ["//p/a.c", "//p/sub/c.c"]
    assert bob.ls(["//p/sub/"], ls_dir=True) == []


FIND_CASES = [
    # (kwargs, expected (file, latest_is_deleted) pairs)
    ({}, [("//p/a.c", False), ("//p/sub/c.c", False), ("//p/sub/deep/d.c", False)]),
    ({"include_deleted": True}, [("//p/a.c", False), ("//p/b.c", True), ("//p/sub/c.c", False),
                                 ("//p/sub/deep/d.c", False)]),
    ({"name": "?.c", "path": "//p/sub/"}, [("//p/sub/c.c", False), ("//p/sub/deep/d.c", False)]),
    ({"name": "deep/*"}, [("//p/sub/deep/d.c", False)]),
    ({"name": "b.c"}, []),
    ({"path": "//p/a.c"}, [("//p/a.c", False)]),
    ({"path": "//p/sub"}, [("//p/sub/c.c", False), ("//p/sub/deep/d.c", False)]),
    ({"rgx": "^//p/[ab]", "include_deleted": True}, [("//p/a.c", False), ("//p/b.c", True)]),
    ({"max_number": 2, "descending": True}, [("//p/sub/deep/d.c", False), ("//p/sub/c.c", False)]),
    ({"max_number": 0}, []),
    # A name that begins with a literal text is looked up by the file's last name.
    ({"name": "c.c"}, [("//p/sub/c.c", False)]),
    ({"name": "b*", "include_deleted": True}, [("//p/b.c", True)]),
    ({"name": "sub/c.?", "path": "//p/sub"}, [("//p/sub/c.c", False)]),
    ({"name": "?ub/c.c", "path": "//p/sub/"}, [("//p/sub/c.c", False)]),
    ({"name": "d*", "path": "//p/sub/deep/d.c"}, [("//p/sub/deep/d.c", False)]),
    ({"name": "a.c", "path": "//p/sub/"}, []),
    ({"name": "x/y/a.c"}, []),
    ({"name": "[a-d]*", "rgx": "sub"}, []),
    ({"name": "?.c", "max_number": 1, "descending": True}, [("//p/sub/deep/d.c", False)]),
    ({"name": "d.c", "descending": True, "include_deleted": True}, [("//p/sub/deep/d.c", False)]),
]


@pytest.mark.parametrize("kwargs, expected", FIND_CASES)
def test_find(depot, kwargs, expected):
    found = depot.kx.find(**kwargs)
    assert all(list(f) == ["file", "latest_is_deleted"] for f in found)
    assert [(f["file"], f["latest_is_deleted"]) for f in found] == expected


def test_find_refusals_and_visibility(depot, bob):
    assert raises(depot.kx.find, path="p/") == "p/ -- find takes an archive path (starting with //)."
    assert raises(depot.kx.find, max_number=-1) == "max_number must not be negative."
    assert raises(depot.kx.find, rgx="(") .startswith("invalid rgx: ")
    assert [f["file"] for f in bob.find()] == ["//p/a.c", "//p/sub/c.c"]


def test_find_reads_a_large_folder_in_pages(server, workspace):
    """More files than one page of the server's walk, a folder of them hidden from bob."""
    alice = server.add_user("alice", {"//p/": "Write"})
    root = workspace(alice)
    names = ["d%d/f%04d.txt" % (i // 400, i) for i in range(1200)]
    for name in names:
        (root / name).parent.mkdir(parents=True, exist_ok=True)
        (root / name).write_text(name)
    alice.add([str(root) + "/"])
    alice.submit([], "many")
    bob = server.add_user("bob", {"//p/": "Access", "//p/d1/": "NoAccess"})
    visible = ["//p/" + n for n in names if not n.startswith("d1/")]
    assert len(alice.find(max_number=5000)) == 1200
    assert [f["file"] for f in bob.find(max_number=700)] == visible[:700]
    assert [f["file"] for f in bob.find(max_number=700, descending=True)] == visible[::-1][:700]
    assert [f["file"] for f in bob.find(name="f11*", path="//p/d2")] == visible[-100:]
    assert [f["file"] for f in bob.find(name="?0401.txt")] == []


def test_history(depot):
    first, second, _ = depot.changes
    versions = depot.kx.history("//p/a.c")
    assert [list(v) for v in versions] == [["file", "version", "action", "change", "time", "submitted_user", "size",
                                            "description"]] * 2
    assert [(v["file"], v["version"], v["action"], v["change"], v["submitted_user"], v["size"], v["description"])
            for v in versions] == [("//p/a.c", 1, "add", first, "alice", len("first a.c"), "add four"),
                                   ("//p/a.c", 2, "edit", second, "alice", len("second, longer"), "edit a")]
    stamp = time.mktime(time.strptime(versions[1]["time"].split(".")[0], "%Y-%m-%d %H:%M:%S"))
    assert abs(time.time() - stamp) < 60
    # Paging, newest first, and a client path.
    assert [v["version"] for v in depot.kx.history(str(depot.root / "a.c"), 1, 0, True)] == [2]
    assert [v["version"] for v in depot.kx.history("//p/a.c", 5, 1)] == [2]
    deleted = depot.kx.history("//p/b.c", descending=True)
    assert [(v["version"], v["action"], v["size"]) for v in deleted] == [(2, "delete", None), (1, "add", 9)]


def test_history_refusals(depot, bob):
    assert raises(depot.kx.history, "//p/nosuch.c") == "//p/nosuch.c -- no such file in the depot."
    assert raises(depot.kx.history, "//p/sub/") == "//p/sub/ -- not a valid archive file path."
    # A file bob may not see is not in the depot for him.
    assert raises(bob.history, "//p/sub/deep/d.c") == "//p/sub/deep/d.c -- no such file in the depot."
    assert [v["version"] for v in bob.history("//p/a.c")] == [1, 2]


def test_submitted_changes_in_the_change_queries(depot, bob):
    first, second, third = depot.changes
    assert depot.kx.change_list() == {"change_list": [first, second, third]}
    assert raises(depot.kx.change_delete, [first]) == f"change {first} is submitted and cannot be deleted."
    assert depot.kx.change_edit([second], "edit a, again") == {"updated_changes": [second], "desc": "edit a, again"}
    (status,) = depot.kx.change_list_status([second])
    assert (status["status"], status["desc"]) == ("submit", "edit a, again")
    (info,) = bob.changelist_query([first])
    assert info["change_file_list"] == [("//p/a.c", 1, "add"), ("//p/b.c", 1, "add"), ("//p/sub/c.c", 1, "add")]
    assert raises(depot.kx.pendinglist_query, [first]) == f"change {first} is submitted; it is not a pending list."
