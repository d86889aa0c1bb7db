"""add, edit, delete, pending, erase, revert, lock, unlock and status against a real kxs.

Submitted revisions come from `seed`, a test-only writer into the server's
metadata store, until submit serves them over the wire.
"""
import os
import stat
import time

import kxm
import pytest

from .conftest import meta_exec, meta_rows
from .test_admin import raises


def seed(server, arc, body_file=None, rev=1, action="add", have_ws=None, user="admin"):
    """Records a submitted revision of `arc` (content: body_file's digest) and,
    with have_ws, that the workspace holds it with the file's current mtime."""
    root = server.root
    now = int(time.time() * 1000)
    uid = meta_rows(root, "SELECT id FROM users WHERE name = ?", (user,))[0][0]
    rows = meta_rows(root, "SELECT id FROM files WHERE path = ?", (arc,))
    if rows:
        fid = rows[0][0]
    else:
        fid = meta_rows(root, "INSERT INTO files (path, head_rev) VALUES (?, 0) RETURNING id", (arc,))[0][0]
        meta_exec(root, "INSERT INTO file_leaves (leaf, path) VALUES (?, ?)", (arc.rsplit("/", 1)[1], arc))
    change = meta_rows(root, "INSERT INTO changes (status, description, user_id, time, submit_time) "
                             "VALUES (1, 'seed', ?, ?, ?) RETURNING id", (uid, now, now))[0][0]
    digest, size = None, 0
    if action != "delete":
        digest, size = kxm.hash(str(body_file), "hash"), os.path.getsize(body_file)
        meta_exec(root, "INSERT INTO blobs (digest, size, stored_size, time) VALUES (?, ?, ?, ?) "
                        "ON CONFLICT (digest) DO NOTHING", (digest, size, size, now))
    meta_exec(root, "INSERT INTO revisions (file_id, rev, change_id, action, digest, size, time, user_id) "
                    "VALUES (?, ?, ?, ?, ?, ?, ?, ?)", (fid, rev, change, action, digest, size, now, uid))
    meta_exec(root, "UPDATE files SET head_rev = ? WHERE id = ?", (rev, fid))
    if have_ws:
        wid = meta_rows(root, "SELECT id FROM workspaces WHERE name = ?", (have_ws,))[0][0]
        mtime = os.stat(body_file).st_mtime_ns // 1_000_000
        meta_exec(root, "INSERT INTO have (workspace_id, file_id, rev, mod_time) VALUES (?, ?, ?, ?) "
                        "ON CONFLICT (workspace_id, file_id) DO UPDATE SET rev = excluded.rev, "
                        "mod_time = excluded.mod_time", (wid, fid, rev, mtime))
    return change


def new_pending(server, user, ws):
    """A fresh pending list of the user in the workspace (change_new stands in)."""
    uid = meta_rows(server.root, "SELECT id FROM users WHERE name = ?", (user,))[0][0]
    wid = meta_rows(server.root, "SELECT id FROM workspaces WHERE name = ?", (ws,))[0][0]
    return meta_rows(server.root, "INSERT INTO changes (status, description, user_id, workspace_id, workspace_name, "
                                  "time) VALUES (0, 'other', ?, ?, ?, 0) RETURNING id", (uid, wid, ws))[0][0]


def writable(p):
    return bool(p.stat().st_mode & stat.S_IWUSR)


def synced(root, rel, body="v1\n"):
    """A read-only local copy, as sync leaves it."""
    p = root / rel
    p.parent.mkdir(parents=True, exist_ok=True)
    p.write_text(body)
    p.chmod(stat.S_IRUSR | stat.S_IRGRP)
    return p


@pytest.fixture
def alice(server, workspace):
    kx = server.add_user("alice", {"//p/": "Edit"})
    root = workspace(kx)
    return kx, root


def test_add_then_status_pending_and_revert(server, alice):
    kx, root = alice
    (root / "a.c").write_text("new\n")
    (root / "sub").mkdir()
    (root / "sub" / "b.c").write_text("new\n")
    added = kx.add([str(root) + "/"])
    assert added["files"] == ["//p/a.c", "//p/sub/b.c"]
    first = added["pending"]
    assert kx.add(["//p/a.c"]) == {"pending": first, "files": ["//p/a.c"]}  # opening again changes nothing

    [item] = kx.status(["//p/a.c"])
    assert item == {"arc_file": "//p/a.c", "client_file": str(root / "a.c"), "self_edit_pending": first,
                    "self_edit_op": "add", "version count": 0}

    target = new_pending(server, "alice", kx.workspace)
    assert kx.pending(["//p/sub/..."], [], target) == {"pending": target, "file_list": ["//p/sub/b.c"]}
    assert kx.status(["//p/sub/b.c"])[0]["self_edit_pending"] == target

    assert kx.revert([], [first]) == [("//p/a.c", "add")]
    assert kx.revert(["//p/..."]) == [("//p/sub/b.c", "add")]
    assert raises(kx.status, ["//p/..."]) == "//p/... -- no such file in the depot."
    assert (root / "a.c").read_text() == "new\n"  # revert leaves local contents alone


def test_edit_delete_status_and_unchanged_revert(server, alice):
    kx, root = alice
    a = synced(root, "a.c")
    b = synced(root, "b.c")
    seed(server, "//p/a.c", a, have_ws=kx.workspace)
    seed(server, "//p/b.c", b, have_ws=kx.workspace)

    opened = kx.edit(["//p/a.c", str(root / "b.c")])
    assert opened["files"] == ["//p/a.c", "//p/b.c"]
    assert writable(a) and writable(b)
    b.write_text("v2, changed\n")

    items = {i["arc_file"]: i for i in kx.status(["//p/..."])}
    st = items["//p/a.c"]
    assert st["self_edit_op"] == "edit" and st["self_edit_pending"] == opened["pending"]
    assert (st["current version"], st["version count"], st["size"]) == (1, 1, 3)
    assert st["hash"] == kxm.hash(str(a), "hash") and st["last_is_deleted"] is False
    assert {"sync time", "submit_time", "current_change"} <= set(st)

    # Only the file whose local copy still matches the archive is reverted
    # (the client chooses through pendinglist_query and status).
    try:
        assert kx.revert([], [opened["pending"]], unchanged=True) == [("//p/a.c", "edit")]
    except Exception as e:
        if "not supported by this server: pendinglist_query" not in str(e):
            raise
        assert kx.revert(["//p/a.c"]) == [("//p/a.c", "edit")]
    assert not writable(a)
    assert [i["arc_file"] for i in kx.status(["//p/..."]) if "self_edit_op" in i] == ["//p/b.c"]

    c = synced(root, "c.c")
    seed(server, "//p/c.c", c, have_ws=kx.workspace)
    deleted = kx.delete(["//p/c.c"])
    assert deleted["deleted_items"] == [("//p/c.c", str(c))]
    assert not c.exists()  # unmodified since sync: the client removed it
    assert kx.status(["//p/c.c"])[0]["self_edit_op"] == "delete"


def test_lock_unlock_between_users(server, alice, workspace):
    kx, root = alice
    a = synced(root, "a.c")
    seed(server, "//p/a.c", a, have_ws=kx.workspace)
    bob = server.add_user("bob", {"//p/": "Edit"})
    workspace(bob)
    kx.edit(["//p/a.c"])
    assert kx.lock(["//p/a.c"]) == ["//p/a.c"]
    assert kx.lock(["//p/a.c"]) == ["//p/a.c"]  # already ours

    bob.edit(["//p/a.c"])
    [st] = bob.status(["//p/a.c"])
    assert st["other_lock_pending"] > 0 and st["other_edit_op_list"] == ["edit"]
    assert "self_lock_pending" not in st
    assert raises(bob.lock, ["//p/a.c"]).startswith(f"//p/a.c -- locked by alice@{kx.workspace} (pending list ")
    assert raises(bob.unlock, ["//p/a.c"], force=True) == (
        f"permission denied: user bob needs Admin on //p/a.c to remove the lock of alice@{kx.workspace}.")

    admin = server.admin()
    workspace(admin)
    assert admin.unlock(["//p/a.c"], force=True) == ["//p/a.c"]
    assert bob.lock(["//p/a.c"]) == ["//p/a.c"]
    assert bob.unlock(["//p/a.c"]) == ["//p/a.c"]


def test_refusals(server, alice, workspace):
    kx, root = alice
    live = synced(root, "live.c")
    seed(server, "//p/live.c", live, have_ws=kx.workspace)
    gone = synced(root, "gone.c")
    seed(server, "//p/gone.c", gone)
    seed(server, "//p/gone.c", rev=2, action="delete")
    reader = server.add_user("rita", {"//p/": "Read"})
    workspace(reader)
    cases = [
        (reader.edit, (["//p/live.c"],), "permission denied: user rita needs Edit on //p/live.c."),
        (kx.add, (["//p/live.c"],), "//p/live.c -- already in the depot at revision 1; open it for edit instead."),
        (kx.edit, (["//p/none.c"],), "//p/none.c -- no such file in the depot."),
        (kx.edit, (["//p/gone.c"],), "//p/gone.c -- deleted at revision 2; open it for add instead."),
        (kx.edit, (["/elsewhere/x.c"],), "/elsewhere/x.c -- not mapped in workspace."),
        (kx.edit, (["//p/live.c"], "", 999), "pending list 999 does not exist."),
        (kx.lock, (["//p/live.c"],), f"//p/live.c -- not opened in workspace {kx.workspace}."),
        (kx.revert, ([], [999]), "pending list 999 does not exist."),
        (kx.unlock, (["//p/live.c"],), "//p/live.c -- not locked."),
        (kx.erase, (["//p/live.c"],), "permission denied: user alice needs Admin on //p/live.c to erase it."),
        (kx.status, (["//p/x"], "("), "invalid rgx: missing ): ("),
    ]
    for call, args, text in cases:
        assert raises(call, *args) == text, (call, args)
    # A file deleted at head can be added again.
    assert kx.add(["//p/gone.c"])["files"] == ["//p/gone.c"]


def test_erase_removes_history_and_keeps_files_in_use(server, alice):
    kx, root = alice
    a = synced(root, "a.c")
    b = synced(root, "b.c")
    seed(server, "//p/a.c", a)
    seed(server, "//p/b.c", b, have_ws=kx.workspace)
    kx.edit(["//p/b.c"])
    admin = server.admin()
    assert admin.erase(["//p/..."]) == {"erase_paths": ["//p/a.c"], "unable_to_delete_files": ["//p/b.c"]}
    assert raises(kx.status, ["//p/a.c"]) == "//p/a.c -- no such file in the depot."
    assert raises(admin.erase, ["p/a.c"]) == "p/a.c -- not an archive path; erase takes archive paths only."
