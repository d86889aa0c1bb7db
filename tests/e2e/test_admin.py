"""User, group, privilege and workspace administration against a real kxs."""
import pytest

from .conftest import PASSWORD, raises, recent

USER_KEYS = ["name", "fullname", "email", "description", "group", "user", "host", "time"]
GROUP_KEYS = ["name", "email", "description", "group", "user", "host", "time"]
PRIVILEGE_KEYS = ["id", "group_name", "permission", "path", "comment", "user", "host", "time"]
WORKSPACE_KEYS = ["name", "root", "mapping", "description", "lock", "user", "host", "time"]
DENIED = "permission denied: user {} needs Admin on //."


# ---------------------------------------------------------------- users


def test_user_life_cycle(server):
    a = server.admin()
    a.group_add("dev")
    a.group_add("qa")
    assert a.user_add("carol", "Carol C", PASSWORD, "qa; dev ,qa", "carol@example.org", "tester") == "user carol added."
    q = a.user_query("carol")
    assert list(q) == USER_KEYS
    assert {k: q[k] for k in USER_KEYS[:6]} == {
        "name": "carol", "fullname": "Carol C", "email": "carol@example.org", "description": "tester",
        "group": "dev,qa", "user": "admin"}
    assert q["host"] and recent(q["time"])
    assert [u["name"] for u in a.user_list()] == ["admin", "carol"]

    assert a.user_edit("carol", fullname="Carol D", groups="qa", desc="") == "user carol updated."
    q = a.user_query("carol")
    assert (q["fullname"], q["group"], q["description"], q["email"]) == ("Carol D", "qa", "", "carol@example.org")
    assert a.user_edit("carol") == "user carol: nothing to change."

    assert a.user_delete("carol") == "user carol deleted."
    assert raises(a.user_query, "carol") == "user carol does not exist."
    assert raises(a.user_delete, "carol") == "user carol does not exist."
    assert [u["name"] for u in a.user_list()] == ["admin"]


@pytest.mark.parametrize("args, error", [
    (("carol",), "user_add needs a password (passwd) of at least 6 characters."),
    (("carol", None, "five5"), "the password is too short: it needs at least 6 characters."),
    (("carol", None, PASSWORD, "dev,nosuch"), "group nosuch does not exist."),
    (("admin", None, PASSWORD), "user admin already exists."),
    (("", None, PASSWORD), "the user name is empty."),
    (("ca\trol", None, PASSWORD), "the user name holds control characters."),
])
def test_user_add_refusals(server, args, error):
    a = server.admin()
    a.group_add("dev")
    assert raises(a.user_add, *args) == error
    assert [u["name"] for u in a.user_list()] == ["admin"]


def test_password_length_counts_characters(start_server):
    server = start_server(password_min_length=4)
    a = server.admin()
    assert a.user_add("dora", None, "\u00e9\u00e9\u00e9\u00e9") == "user dora added."
    assert raises(a.user_add, "eve", None, "\u00e9\u00e9\u00e9") == (
        "the password is too short: it needs at least 4 characters.")


def test_a_user_edits_their_own_account_with_the_current_password(server):
    bob = server.add_user("bob", {"//": "Write"})
    other_session = server.kx("bob", "", PASSWORD)
    other_session.connect()
    assert raises(bob.user_edit, "bob", "Bob B") == "give your current password (passwd) to edit your own account."
    assert raises(bob.user_edit, "bob", "Bob B", "wrong-pw") == "the current password of user bob is wrong."
    assert bob.user_edit("bob", "Bob B", PASSWORD, email="b@example.org") == "user bob updated."
    assert bob.user_edit("", "Bob C", PASSWORD) == "user bob updated."  # "" is the caller's own account
    assert bob.user_query("")["fullname"] == "Bob C"
    assert raises(bob.user_edit, "bob", None, PASSWORD, groups="admin") == (
        "permission denied: changing the groups or the description of an account needs Admin on //.")
    assert raises(bob.user_edit, "bob", None, PASSWORD, "short") == (
        "the password is too short: it needs at least 6 characters.")
    assert bob.user_edit("bob", None, PASSWORD, "new-secret-2") == "user bob updated."
    # The session that changed the password goes on; the others end.
    assert bob.user_query("bob")["email"] == "b@example.org"
    assert raises(other_session.info).startswith("login required:")
    assert raises(server.kx("bob").login, PASSWORD) == "login failed: wrong user name or password."
    assert server.kx("bob").login("new-secret-2") == "ok: user bob login."


def test_only_an_admin_edits_other_accounts(server):
    bob = server.add_user("bob", {"//": "Write"})
    server.admin().user_add("carol", None, PASSWORD)
    assert raises(bob.user_edit, "carol", "C", PASSWORD) == DENIED.format("bob")
    # An admin sets another user's password without the old one.
    assert server.admin().user_edit("carol", new_passwd="reset-pw-3") == "user carol updated."
    assert server.kx("carol").login("reset-pw-3") == "ok: user carol login."
    # Changing one's own password needs the current one, also for an admin.
    assert raises(server.admin().user_edit, "admin", new_passwd="other-pw-4") == (
        "give your current password (passwd) to change your password.")


def test_user_delete_rules(server, workspace):
    a = server.admin()
    assert raises(a.user_delete, "admin") == "user admin cannot delete their own account."
    bob = server.add_user("bob")
    workspace(bob, name="bobs")
    assert raises(a.user_delete, "bob") == (
        "user bob cannot be deleted while the depot refers to it (workspaces: 1, changes and pending lists: 0, "
        "open files: 0, locks: 0); to shut the account out, give it a new password with user_edit.")
    assert bob.workspace_delete("bobs") == "workspace bobs deleted."
    assert a.user_delete("bob") == "user bob deleted."
    assert raises(bob.info).startswith("login required:")


def test_another_admin_cannot_delete_the_last_super_user(server):
    ann = server.add_user("ann", {"//": "Admin"})
    assert raises(ann.user_delete, "admin") == "user admin is the last super user and cannot be deleted."


# ---------------------------------------------------------------- groups


def test_group_life_cycle(server):
    a = server.admin()
    assert a.group_add("base") == "group base added."
    assert a.group_add("dev", "dev@example.org", "developers", "base") == "group dev added."
    g = a.group_query("dev")
    assert list(g) == GROUP_KEYS
    assert {k: g[k] for k in GROUP_KEYS[:5]} == {
        "name": "dev", "email": "dev@example.org", "description": "developers", "group": "base", "user": "admin"}
    assert g["host"] and recent(g["time"])
    assert [x["name"] for x in a.group_list()] == ["admin", "base", "dev"]

    assert a.group_edit("dev", desc="devs", groups="") == "group dev updated."
    g = a.group_query("dev")
    assert (g["email"], g["description"], g["group"]) == ("dev@example.org", "devs", "")
    assert a.group_edit("dev") == ""  # a warning: nothing to change

    a.user_add("carol", None, PASSWORD, "dev,base")
    a.privilege_add("dev", "Read", "//p/", "")
    assert a.group_delete("dev") == "group dev deleted."
    assert a.user_query("carol")["group"] == "base"
    assert [p["group_name"] for p in a.privilege_list()] == ["admin"]
    assert raises(a.group_query, "dev") == "group dev does not exist."
    assert raises(a.group_delete, "dev") == "group dev does not exist."


@pytest.mark.parametrize("call, error", [
    (lambda a: a.group_add("base"), "group base already exists."),
    (lambda a: a.group_add(""), "the group name is empty."),
    (lambda a: a.group_add("a,b"), 'the group name a,b holds "," or ";", which separate group names.'),
    (lambda a: a.group_add("x", groups="nosuch"), "group nosuch does not exist."),
    (lambda a: a.group_edit("base", groups="base"), "group base cannot belong to itself."),
    (lambda a: a.group_edit("base", groups="top"), "group base cannot belong to group top: top already belongs to base."),
    (lambda a: a.group_edit("nosuch", desc="d"), "group nosuch does not exist."),
])
def test_group_refusals(server, call, error):
    a = server.admin()
    a.group_add("base")
    a.group_add("mid", groups="base")
    a.group_add("top", groups="mid")
    assert raises(call, a) == error
    assert [(g["name"], g["group"]) for g in a.group_list()] == [
        ("admin", ""), ("base", ""), ("mid", "base"), ("top", "mid")]


def test_a_group_inherits_the_privileges_of_its_parent_groups(server):
    a = server.admin()
    a.group_add("admins2")
    a.privilege_add("admins2", "Admin", "//", "")
    a.group_add("leads", groups="admins2")
    a.user_add("lee", None, PASSWORD, "leads")
    lee = server.kx("lee", "", PASSWORD)
    lee.connect()
    assert lee.group_add("from_lee") == "group from_lee added."
    a.group_edit("leads", groups="")
    assert raises(lee.group_add, "again") == DENIED.format("lee")


# ---------------------------------------------------------------- privileges


def test_privilege_life_cycle(server):
    a = server.admin()
    a.group_add("dev")
    a.group_add("qa")
    assert a.privilege_add("dev", "read", "//p/", " c\\1 ") == "privilege 2 added."
    p = a.privilege_query_by_id(2)
    assert list(p) == PRIVILEGE_KEYS
    assert {k: p[k] for k in PRIVILEGE_KEYS[:6]} == {
        "id": 2, "group_name": "dev", "permission": "Read", "path": "//p/", "comment": " c\\1 ", "user": "admin"}
    assert p["host"] and recent(p["time"])
    assert a.privilege_add("qa", "NoAcess", "//p/secret/", "") == "privilege 3 added."
    assert [(x["id"], x["group_name"], x["permission"], x["path"]) for x in a.privilege_list()] == [
        (1, "admin", "Admin", "//"), (2, "dev", "Read", "//p/"), (3, "qa", "NoAccess", "//p/secret/")]

    assert a.privilege_edit(2, "qa", "WRITE", "//q/", "moved") == "privilege 2 updated."
    assert {k: a.privilege_query_by_id(2)[k] for k in PRIVILEGE_KEYS[1:5]} == {
        "group_name": "qa", "permission": "Write", "path": "//q/", "comment": "moved"}
    assert a.privilege_delete_by_id(2) == "privilege 2 deleted."
    assert raises(a.privilege_query_by_id, 2) == "privilege 2 does not exist."
    assert raises(a.privilege_delete_by_id, 2) == "privilege 2 does not exist."
    assert raises(a.privilege_edit, 2, "qa", "Read", "//q/", "") == "privilege 2 does not exist."


@pytest.mark.parametrize("args, error", [
    (("dev", "Sudo", "//p/", ""), "unknown permission Sudo; use one of NoAccess, Access, Read, Edit, Write, Admin."),
    (("dev", "", "//p/", ""), "unknown permission ; use one of NoAccess, Access, Read, Edit, Write, Admin."),
    (("dev", "Read", "/p/", ""), "privilege path /p/ is not an archive path (one that begins with //)."),
    (("nosuch", "Read", "//p/", ""), "group nosuch does not exist."),
    (("dev", "Write", "//p/", ""), "group dev already has privilege 2 on //p/; edit that one."),
])
def test_privilege_refusals(server, args, error):
    a = server.admin()
    a.group_add("dev")
    a.privilege_add("dev", "Read", "//p/", "")
    a.privilege_add("dev", "Read", "//q/", "")
    before = a.privilege_list()
    assert raises(a.privilege_add, *args) == error
    assert raises(a.privilege_edit, 3, *args) == error
    assert a.privilege_list() == before


@pytest.mark.parametrize("call", [
    lambda ann, own: ann.privilege_delete_by_id(own),
    lambda ann, own: ann.privilege_edit(own, "admins2", "Write", "//", ""),
    lambda ann, own: ann.privilege_edit(own, "admins2", "Admin", "//p/", ""),
    lambda ann, own: ann.group_delete("admins2"),
    lambda ann, own: ann.user_edit("ann", groups=""),
])
def test_an_admin_cannot_take_admin_from_themselves(server, call):
    ann = server.add_user("ann", {})
    a = server.admin()
    a.group_add("admins2")
    own = int(a.privilege_add("admins2", "Admin", "//", "").split()[1])
    a.user_edit("ann", groups="admins2")
    assert raises(call, ann, own) == (
        "refused: the change would take Admin on // from user ann, who makes it; let another administrator make it.")
    assert ann.group_add("still_admin") == "group still_admin added."


# ---------------------------------------------------------------- workspaces


def test_workspace_life_cycle(server, tmp_path):
    bob = server.add_user("bob")
    root = tmp_path / "w1"
    assert bob.workspace_add("w1", str(root) + "\\", "//p/-->/\n", "mine", 0) == "workspace w1 added."
    w = bob.workspace_query("w1")
    assert list(w) == WORKSPACE_KEYS
    assert {k: w[k] for k in WORKSPACE_KEYS[:6]} == {
        "name": "w1", "root": str(root), "mapping": "//p/-->/\n", "description": "mine", "lock": False,
        "user": "bob"}
    assert w["host"] and recent(w["time"])

    assert bob.workspace_edit("w1", lock=1) == "workspace w1 updated."
    assert bob.workspace_query("w1")["lock"] is True
    assert bob.workspace_edit("w1") == "workspace w1: nothing to change."
    assert bob.workspace_edit("w1", "w2", "/r", "//q/-->/", "ours", 0) == "workspace w1 updated; it is now w2."
    w = bob.workspace_query("w2")
    assert (w["root"], w["mapping"], w["description"], w["lock"]) == ("/r", "//q/-->/", "ours", False)
    assert raises(bob.workspace_query, "w1") == "workspace w1 does not exist."
    assert bob.workspace_delete("w2") == "workspace w2 deleted."
    assert raises(bob.workspace_delete, "w2") == "workspace w2 does not exist."
    assert bob.workspace_list() == []


@pytest.mark.parametrize("call, error", [
    (lambda k: k.workspace_add("w1", "/r", "", "", 0), "workspace w1 already exists."),
    (lambda k: k.workspace_add("", "/r", "", "", 0), "the workspace name is empty."),
    (lambda k: k.workspace_add("w9", "/r", "", "", 2), "lock must be 0 (unlocked) or 1 (locked), not 2."),
    (lambda k: k.workspace_add("w9", "/r", "", "", -1), "lock must be 0 (unlocked) or 1 (locked), not -1."),
    (lambda k: k.workspace_edit("w1", lock=5), "lock must be 0 (unlocked) or 1 (locked) or -1 (unchanged), not 5."),
    (lambda k: k.workspace_edit("w1", "w2"), "workspace w2 already exists."),
    (lambda k: k.workspace_edit("", desc="x"), "the workspace name is empty."),
    (lambda k: k.workspace_list(-1), "max_number must not be negative."),
    (lambda k: k.workspace_list(5, -1), "offset must not be negative."),
])
def test_workspace_refusals(server, call, error):
    bob = server.add_user("bob")
    bob.workspace_add("w1", "/r", "", "", 0)
    bob.workspace_add("w2", "/r", "", "", 0)
    assert raises(call, bob) == error
    assert [(w["name"], w["lock"]) for w in bob.workspace_list()] == [("w1", False), ("w2", False)]


def test_workspace_list_pages(server):
    bob = server.add_user("bob")
    for name in ("b", "c", "a"):
        bob.workspace_add(name, "/r", "", "", 0)
    names = lambda items: [w["name"] for w in items]  # noqa: E731
    assert names(bob.workspace_list()) == ["b", "c", "a"]
    assert names(bob.workspace_list(descending=True)) == ["a", "c", "b"]
    assert names(bob.workspace_list(2, 1)) == ["c", "a"]
    assert names(bob.workspace_list(1, 1, True)) == ["c"]
    assert names(bob.workspace_list(0)) == []
    assert names(server.admin().workspace_list()) == ["b", "c", "a"]  # everybody's workspaces


def test_other_users_workspaces(server):
    bob = server.add_user("bob")
    eve = server.add_user("eve")
    a = server.admin()
    bob.workspace_add("open_ws", "/r", "", "", 0)
    bob.workspace_add("locked_ws", "/r", "", "", 1)
    assert eve.workspace_query("open_ws")["user"] == "bob"
    locked = "workspace locked_ws is locked by its owner bob; only the owner can use it."
    assert raises(eve.workspace_query, "locked_ws") == locked
    for name in ("open_ws", "locked_ws"):
        assert raises(eve.workspace_edit, name, desc="x") == (
            f"permission denied: workspace {name} belongs to user bob; editing it needs Admin on //.")
        assert raises(eve.workspace_delete, name) == (
            f"permission denied: workspace {name} belongs to user bob; deleting it needs Admin on //.")
    # An administrator may look at, change and delete anybody's workspace.
    assert a.workspace_query("locked_ws")["lock"] is True
    assert a.workspace_edit("locked_ws", desc="seen") == "workspace locked_ws updated."
    assert a.workspace_delete("open_ws") == "workspace open_ws deleted."


# ---------------------------------------------------------------- refusals


ADMIN_ONLY = {
    "user_add": lambda k: k.user_add("zed", None, PASSWORD),
    "user_delete": lambda k: k.user_delete("admin"),
    "user_edit": lambda k: k.user_edit("admin", "X"),
    "group_add": lambda k: k.group_add("g2"),
    "group_delete": lambda k: k.group_delete("admin"),
    "group_edit": lambda k: k.group_edit("admin", desc="x"),
    "privilege_add": lambda k: k.privilege_add("admin", "Read", "//p/", ""),
    "privilege_edit": lambda k: k.privilege_edit(1, "admin", "Read", "//", ""),
    "privilege_delete_by_id": lambda k: k.privilege_delete_by_id(1),
    "privilege_query_by_id": lambda k: k.privilege_query_by_id(1),
    "privilege_list": lambda k: k.privilege_list(),
    "unlock_login": lambda k: k.unlock_login("admin"),
}


@pytest.mark.parametrize("command", list(ADMIN_ONLY))
def test_admin_commands_refuse_less_than_admin_on_the_root(server, command):
    # Write on "//" and Admin below it are not enough.
    bob = server.add_user("bob", {"//": "Write", "//p/": "Admin"})
    before = (server.admin().user_list(), server.admin().group_list(), server.admin().privilege_list())
    assert raises(ADMIN_ONLY[command], bob) == DENIED.format("bob")
    assert (server.admin().user_list(), server.admin().group_list(), server.admin().privilege_list()) == before


@pytest.mark.parametrize("level", ["NoAccess", "Access", "Read", "Edit", "Write"])
def test_every_level_below_admin_is_refused(server, level):
    bob = server.add_user("bob", {"//": level})
    assert raises(bob.user_add, "zed", None, PASSWORD) == DENIED.format("bob")
    assert raises(bob.privilege_list) == DENIED.format("bob")


def test_every_user_may_read_the_account_directory(server):
    bob = server.add_user("bob", {"//": "NoAccess"})
    assert bob.user_query("admin")["name"] == "admin"
    assert [u["name"] for u in bob.user_list()] == ["admin", "bob"]
    assert bob.group_query("bob_grp")["name"] == "bob_grp"
    assert [g["name"] for g in bob.group_list()] == ["admin", "bob_grp"]
