"""Pending lists and changes against a real kxs: change_new, change_edit,
change_delete, change_list, change_list_status, changelist_query and
pendinglist_query, with their refusals and who sees what."""
import socket

import pytest

from .conftest import raises, recent

HOST = socket.gethostname()


ROOTS = {}  # client root of each test user's workspace, by user name


@pytest.fixture
def alice(server, workspace):
    kx = server.add_user("alice", {"//p/": "Write"})
    ROOTS["alice"] = workspace(kx)
    return kx


def open_new(kx, name, pending):
    path = ROOTS[kx.user] / name
    path.parent.mkdir(parents=True, exist_ok=True)
    path.write_text(name)
    kx.add([str(path)], "", pending)


def test_pending_list_life_cycle(alice):
    n = alice.change_new("first")
    assert isinstance(n, int)
    (status,) = alice.change_list_status([n])
    assert list(status) == ["change", "status", "user", "host", "workspace", "desc", "time"]
    assert {k: v for k, v in status.items() if k != "time"} == {
        "change": n, "status": "pending", "user": "alice", "host": HOST, "workspace": alice.workspace,
        "desc": "first"}
    assert recent(status["time"])

    assert alice.change_edit([n, n], "second\nline") == {"updated_changes": [n], "desc": "second\nline"}
    assert alice.change_list(0) == {"change_list": [n]}
    assert alice.change_list() == {"change_list": []}
    (pending,) = alice.pendinglist_query([n])
    assert list(pending) == ["change", "user", "host", "workspace", "description", "time", "file_list"]
    assert pending["description"] == "second\nline" and pending["file_list"] == []

    assert alice.change_delete([n]) == {"deleted_pending_list": [n]}
    assert raises(alice.change_list_status, [n]) == f"change {n} does not exist."
    assert alice.change_delete([]) == {"deleted_pending_list": []}


def test_opened_files_show_in_both_queries_and_keep_their_list(alice):
    n = alice.change_new("work")
    open_new(alice, "a.c", n)
    open_new(alice, "sub/b.c", n)
    assert alice.pendinglist_query([n])[0]["file_list"] == ["//p/a.c", "//p/sub/b.c"]
    (info,) = alice.changelist_query([n])
    assert {k: info[k] for k in ("change", "user", "host", "workspace", "desc")} == {
        "change": n, "user": "alice", "host": HOST, "workspace": alice.workspace, "desc": "work"}
    assert isinstance(info["time"], int)
    assert info["change_file_list"] == [("//p/a.c", 0, "add"), ("//p/sub/b.c", 0, "add")]

    assert raises(alice.change_delete, [n]) == (
        f"pending list {n} still holds opened files; revert them or move them to another pending list first.")
    alice.revert(["//p/..."])
    assert alice.change_delete([n]) == {"deleted_pending_list": [n]}


def test_default_pending_list(alice):
    assert raises(alice.change_delete, [-1]) == (
        f"there is no default pending list of user alice in workspace {alice.workspace}.")
    open_new(alice, "a.c", -1)
    (default,) = alice.change_list(0)["change_list"]
    assert alice.change_edit([-1], "mine") == {"updated_changes": [default], "desc": "mine"}
    assert alice.change_list_status([-1])[0]["desc"] == "mine"
    alice.revert(["//p/a.c"])
    assert alice.change_delete([-1]) == {"deleted_pending_list": [default]}
    # The next use makes a fresh default list.
    open_new(alice, "a.c", -1)
    assert alice.change_list(0)["change_list"][0] > default


def test_a_refused_delete_deletes_nothing(alice):
    empty = alice.change_new("empty")
    busy = alice.change_new("busy")
    open_new(alice, "a.c", busy)
    assert "still holds opened files" in raises(alice.change_delete, [empty, busy])
    assert alice.change_list(0) == {"change_list": [empty, busy]}


def test_listing_filters_and_pages(server, alice, workspace):
    bob = server.add_user("bob", {"//p/": "Write"})
    workspace(bob)
    mine = [alice.change_new(str(i)) for i in range(3)]
    theirs = bob.change_new("bob's")
    a = server.admin()
    assert a.change_list(0) == {"change_list": mine + [theirs]}
    assert a.change_list(0, query_user="alice") == {"change_list": mine}
    assert a.change_list(0, query_workspace=bob.workspace) == {"change_list": [theirs]}
    assert a.change_list(0, query_host=HOST, max_number=2, offset=1) == {"change_list": mine[1:]}
    assert a.change_list(0, descending=True, max_number=2) == {"change_list": [theirs, mine[2]]}
    assert a.change_list(2) == {"change_list": mine + [theirs]}
    assert a.change_list(0, query_host="elsewhere") == {"change_list": []}
    assert raises(a.change_list, 0, max_number=-1) == "max_number must not be negative."
    assert raises(a.change_list, 0, offset=-1) == "offset must not be negative."


def test_who_sees_and_edits_a_pending_list(server, alice, workspace):
    n = alice.change_new("alice's")
    bob = server.add_user("bob", {"//p/": "Access", "//p/secret/": "NoAccess"})
    workspace(bob)
    # An empty list of someone else is not there for bob...
    assert raises(bob.change_list_status, [n]) == f"change {n} does not exist."
    assert bob.change_list(0) == {"change_list": []}
    # ...until it touches a file he may see; files he may not see stay hidden.
    open_new(alice, "a.c", n)
    open_new(alice, "secret/s.c", n)
    assert bob.change_list(0) == {"change_list": [n]}
    assert bob.pendinglist_query([n])[0]["file_list"] == ["//p/a.c"]
    assert [f[0] for f in bob.changelist_query([n])[0]["change_file_list"]] == ["//p/a.c"]
    assert alice.pendinglist_query([n])[0]["file_list"] == ["//p/a.c", "//p/secret/s.c"]

    assert raises(bob.change_edit, [n], "bob's") == (
        f"pending list {n} belongs to user alice; only its owner or an administrator can edit its description.")
    assert raises(bob.change_delete, [n]) == (
        f"pending list {n} belongs to user alice; only its owner or an administrator can delete it.")
    assert server.admin().change_edit([n], "by admin") == {"updated_changes": [n], "desc": "by admin"}
    assert alice.change_list_status([n])[0]["desc"] == "by admin"


@pytest.mark.parametrize("call", [
    lambda kx: kx.change_list_status([999]),
    lambda kx: kx.changelist_query([999]),
    lambda kx: kx.pendinglist_query([999]),
    lambda kx: kx.change_edit([999], "x"),
    lambda kx: kx.change_delete([999]),
])
def test_unknown_numbers(alice, call):
    assert raises(call, alice) == "change 999 does not exist."


def test_change_new_needs_a_workspace(server):
    carol = server.add_user("carol", {"//p/": "Write"})
    assert raises(carol.change_new) == "no workspace given: the request's workspace name is empty."
    carol.workspace = "nosuch"
    assert raises(carol.change_new) == "workspace nosuch does not exist."
