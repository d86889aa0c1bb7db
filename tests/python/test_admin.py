"""Users, groups, privileges and workspaces: request bytes, reply shaping, failures."""

import json

import pytest

from peer import err, info, ok, warning
from wire import HEAD, local_text, check_undecodable_reply, request_of_refused_call



def body(**members):
    """The request JSON after the header, members in the given order."""
    return HEAD + "".join(",%s:%s" % (json.dumps(k), json.dumps(v, ensure_ascii=False, separators=(",", ":")))
                          for k, v in members.items()) + "}"


def group(grp_name, email=None, desc=None, groups=None):
    return body(grp_name=grp_name, email=email, desc=desc, groups=groups)


def user(username, fullname=None, passwd=None, new_passwd=None, groups=None, email=None, desc=None):
    return body(username=username, fullname=fullname, passwd=passwd, new_passwd=new_passwd, groups=groups,
                email=email, desc=desc)


def privilege(id, group_name="", permission="", path="", comment=""):
    return body(id=id, group_name=group_name, permission=permission, path=path, comment=comment)


def workspace(name="", new_name="", root="", mapping="", desc="", lock=0, max_number=500, offset=0,
              descending=False):
    return body(name=name, new_name=new_name, root=root, mapping=mapping, desc=desc, lock=lock,
                max_number=max_number, offset=offset, descending=descending)


ODD = " d\\ev "  # blanks around, a backslash inside: kept in free texts, normalised in names

REQUESTS = [
    ("group_add(name)", lambda kx: kx.group_add("dev"), 0x0C, group("dev")),
    ("group_add()", lambda kx: kx.group_add(), 0x0C, group("")),
    ("group_add(all)", lambda kx: kx.group_add(ODD, ODD, ODD, ODD), 0x0C, group("d/ev", "d/ev", ODD, "d/ev")),
    ("group_add(email=None)", lambda kx: kx.group_add("g", email=None, groups="a,b"), 0x0C,
     group("g", groups="a,b")),
    ("group_delete", lambda kx: kx.group_delete(ODD), 0x0D, group("d/ev")),
    ("group_edit()", lambda kx: kx.group_edit(), 0x0E, group("")),
    ("group_edit(all)", lambda kx: kx.group_edit("g", "e", ODD, ODD), 0x0E, group("g", "e", ODD, "d/ev")),
    ("group_query", lambda kx: kx.group_query("g"), 0x0F, group("g")),
    ("group_list", lambda kx: kx.group_list(), 0x10, group("")),
    ("user_add(name)", lambda kx: kx.user_add("ann"), 0x29, user("ann")),
    ("user_add(all)", lambda kx: kx.user_add(ODD, ODD, ODD, ODD, ODD, ODD), 0x29,
     user("d/ev", "d/ev", ODD, None, "d/ev", "d/ev", ODD)),
    ("user_delete", lambda kx: kx.user_delete(" ann "), 0x2A, user("ann")),
    ("user_edit()", lambda kx: kx.user_edit(), 0x2B, user("")),
    ("user_edit(all)", lambda kx: kx.user_edit(ODD, ODD, ODD, ODD, ODD, ODD, ODD), 0x2B,
     user("d/ev", "d/ev", ODD, ODD, "d/ev", "d/ev", ODD)),
    ("user_edit(new_passwd=)", lambda kx: kx.user_edit("ann", new_passwd="p2"), 0x2B, user("ann", new_passwd="p2")),
    ("user_query", lambda kx: kx.user_query("ann"), 0x2C, user("ann")),
    ("user_list", lambda kx: kx.user_list(), 0x2D, user("")),
    ("privilege_add", lambda kx: kx.privilege_add("dev", "Read", "//p/", "c"), 0x1A,
     privilege(-1, "dev", "Read", "//p/", "c")),
    ("privilege_add(odd)", lambda kx: kx.privilege_add(ODD, " read ", " \\\\p\\ ", ODD), 0x1A,
     privilege(-1, "d/ev", "read", "//p/", ODD)),
    ("privilege_edit", lambda kx: kx.privilege_edit(7, "g", "Admin", "//p/a", ""), 0x1C,
     privilege(7, "g", "Admin", "//p/a")),
    ("privilege_delete_by_id", lambda kx: kx.privilege_delete_by_id(7), 0x1B, privilege(7)),
    ("privilege_query_by_id", lambda kx: kx.privilege_query_by_id(-5), 0x1D, privilege(-5)),
    ("privilege_list", lambda kx: kx.privilege_list(), 0x1E, privilege(-1)),
    ("workspace_add", lambda kx: kx.workspace_add(" w\\1 ", "C:\\ws\\", "//p/-->/ ", " d\\ ", 1), 0x2E,
     workspace("w/1", root="C:/ws", mapping="//p/-->/ ", desc=" d\\ ", lock=1)),
    ("workspace_add(root /)", lambda kx: kx.workspace_add("w", "/", "", "", 0), 0x2E, workspace("w")),
    ("workspace_add(root ///)", lambda kx: kx.workspace_add("w", " /a// ", "", "", 0), 0x2E,
     workspace("w", root="/a")),
    ("workspace_edit(name, lock)", lambda kx: kx.workspace_edit("w", lock=1), 0x30, workspace("w", lock=1)),
    ("workspace_edit(name)", lambda kx: kx.workspace_edit("w"), 0x30, workspace("w", lock=-1)),
    ("workspace_edit(all)", lambda kx: kx.workspace_edit("w", " n\\2 ", "/r/", "m", "d", 0), 0x30,
     workspace("w", "n/2", "/r", "m", "d", 0)),
    ("workspace_delete", lambda kx: kx.workspace_delete("w"), 0x2F, workspace("w")),
    ("workspace_query", lambda kx: kx.workspace_query("w"), 0x31, workspace("w")),
    ("workspace_list()", lambda kx: kx.workspace_list(), 0x32, workspace()),
    ("workspace_list(all)", lambda kx: kx.workspace_list(10, 20, True), 0x32,
     workspace(max_number=10, offset=20, descending=True)),
]


@pytest.mark.parametrize("call, code, expected", [r[1:] for r in REQUESTS], ids=[r[0] for r in REQUESTS])
def test_request_bytes(peer, kx, call, code, expected):
    c = request_of_refused_call(peer, kx, call)
    assert c.request == bytes([3, code]) + expected.encode()


GROUP = {"name": "dev", "email": "e", "desc": "d", "group": "g", "user": "u", "host": "h", "time": 1500}
USER = {"name": "ann", "fullname": "Ann", "email": "e", "desc": "d", "group": "g", "user": "u", "host": "h",
        "time": 0}
PRIVILEGE = {"id": 3, "group_name": "dev", "permission": "Read", "path": "//p/", "comment": "c", "user": "u",
             "host": "h", "time": 1500}
WORKSPACE = {"id": 9, "name": "w", "root": "C:/ws", "mapping": "//p/-->/", "description": "d", "lock": 1,
             "user": "u", "host": "h", "time": 0}

GROUP_DICT = {"name": "dev", "email": "e", "description": "d", "group": "g", "user": "u", "host": "h",
              "time": local_text(1500)}
USER_DICT = {"name": "ann", "fullname": "Ann", "email": "e", "description": "d", "group": "g", "user": "u",
             "host": "h", "time": local_text(0)}
PRIVILEGE_DICT = {"id": 3, "group_name": "dev", "permission": "Read", "path": "//p/", "comment": "c", "user": "u",
                  "host": "h", "time": local_text(1500)}
WORKSPACE_DICT = {"name": "w", "root": "C:/ws", "mapping": "//p/-->/", "description": "d", "lock": True,
                  "user": "u", "host": "h", "time": local_text(0)}


def reordered(record):
    return dict(reversed(list(record.items())))


RESULTS = [
    ("group_add", lambda kx: kx.group_add("g"), ok("added"), "added"),
    ("group_delete", lambda kx: kx.group_delete("g"), ok("deleted"), "deleted"),
    ("group_edit", lambda kx: kx.group_edit("g"), ok("edited"), "edited"),
    ("group_edit warning", lambda kx: kx.group_edit("g"), warning("nothing changed"), ""),
    ("group_query", lambda kx: kx.group_query("g"), ok(reordered(GROUP)), GROUP_DICT),
    ("group_query array form", lambda kx: kx.group_query("g"), ok(list(GROUP.values())), GROUP_DICT),
    ("group_list", lambda kx: kx.group_list(), ok([GROUP, GROUP]), [GROUP_DICT, GROUP_DICT]),
    ("group_list empty", lambda kx: kx.group_list(), ok([]), []),
    ("user_add", lambda kx: kx.user_add("u"), ok("ok: u"), "ok: u"),
    ("user_delete", lambda kx: kx.user_delete("u"), ok(""), ""),
    ("user_edit", lambda kx: kx.user_edit("u"), ok("edited"), "edited"),
    ("user_query", lambda kx: kx.user_query("u"), ok(dict(USER, extra=[1])), USER_DICT),
    ("user_list", lambda kx: kx.user_list(), ok([USER]), [USER_DICT]),
    ("privilege_add", lambda kx: kx.privilege_add("g", "Read", "//p/", ""), ok("3"), "3"),
    ("privilege_edit", lambda kx: kx.privilege_edit(3, "g", "Read", "//p/", ""), ok("edited"), "edited"),
    ("privilege_delete_by_id", lambda kx: kx.privilege_delete_by_id(3), ok("deleted"), "deleted"),
    ("privilege_query_by_id", lambda kx: kx.privilege_query_by_id(3), ok(reordered(PRIVILEGE)), PRIVILEGE_DICT),
    ("privilege_list", lambda kx: kx.privilege_list(), ok([PRIVILEGE]), [PRIVILEGE_DICT]),
    ("workspace_add", lambda kx: kx.workspace_add("w", "r", "m", "d", 0), ok("added"), "added"),
    ("workspace_edit", lambda kx: kx.workspace_edit("w"), ok("edited"), "edited"),
    ("workspace_delete", lambda kx: kx.workspace_delete("w"), ok("deleted"), "deleted"),
    ("workspace_query", lambda kx: kx.workspace_query("w"), ok(reordered(WORKSPACE)), WORKSPACE_DICT),
    ("workspace_list", lambda kx: kx.workspace_list(),
     ok([dict(WORKSPACE, lock=2), dict(WORKSPACE, lock=0), WORKSPACE]),
     [dict(WORKSPACE_DICT, lock=False), dict(WORKSPACE_DICT, lock=False), WORKSPACE_DICT]),
    ("workspace_list empty", lambda kx: kx.workspace_list(), ok([]), []),
]


@pytest.mark.parametrize("call, step, expected", [r[1:] for r in RESULTS], ids=[r[0] for r in RESULTS])
def test_reply_shaping(peer, kx, call, step, expected):
    peer.script(step)
    # repr shows key order and the int/bool/str types, which == would not
    assert repr(call(kx)) == repr(expected)


def without(record, key):
    return {k: v for k, v in record.items() if k != key}


FAILURES = [
    ("group_query string", lambda kx: kx.group_query("g"), ok('"dev"'), None),
    ("group_query no time", lambda kx: kx.group_query("g"), ok(without(GROUP, "time")), "time"),
    ("group_list null email", lambda kx: kx.group_list(), ok([dict(GROUP, email=None)]), None),
    ("user_query no fullname", lambda kx: kx.user_query("u"), ok(without(USER, "fullname")), "fullname"),
    ("user_list one bad", lambda kx: kx.user_list(), ok([USER, without(USER, "desc")]), "desc"),
    ("privilege_query_by_id no id", lambda kx: kx.privilege_query_by_id(3), ok(without(PRIVILEGE, "id")), "id"),
    ("privilege_list fraction", lambda kx: kx.privilege_list(), ok([dict(PRIVILEGE, time=1.5)]), None),
    ("workspace_query no lock", lambda kx: kx.workspace_query("w"), ok(without(WORKSPACE, "lock")), "lock"),
    ("workspace_list not a list", lambda kx: kx.workspace_list(), ok(WORKSPACE), None),
]


@pytest.mark.parametrize("call, step, fragment", [r[1:] for r in FAILURES], ids=[r[0] for r in FAILURES])
def test_undecodable_reply_raises(peer, kx, call, step, fragment):
    check_undecodable_reply(peer, kx, call, step, fragment)


CALLS = {
    "group_add": lambda kx: kx.group_add("g"), "group_delete": lambda kx: kx.group_delete("g"),
    "group_query": lambda kx: kx.group_query("g"), "group_list": lambda kx: kx.group_list(),
    "user_add": lambda kx: kx.user_add("u"), "user_delete": lambda kx: kx.user_delete("u"),
    "user_edit": lambda kx: kx.user_edit("u"), "user_query": lambda kx: kx.user_query("u"),
    "user_list": lambda kx: kx.user_list(),
    "privilege_add": lambda kx: kx.privilege_add("g", "Read", "//p/", ""),
    "privilege_edit": lambda kx: kx.privilege_edit(1, "g", "Read", "//p/", ""),
    "privilege_delete_by_id": lambda kx: kx.privilege_delete_by_id(1),
    "privilege_query_by_id": lambda kx: kx.privilege_query_by_id(1),
    "privilege_list": lambda kx: kx.privilege_list(),
    "workspace_add": lambda kx: kx.workspace_add("w", "r", "m", "d", 0),
    "workspace_edit": lambda kx: kx.workspace_edit("w"), "workspace_delete": lambda kx: kx.workspace_delete("w"),
    "workspace_query": lambda kx: kx.workspace_query("w"), "workspace_list": lambda kx: kx.workspace_list(),
}


@pytest.mark.parametrize("step", [warning("careful"), info("careful"), err("careful")], ids=["Warning", "Info", "Error"])
@pytest.mark.parametrize("call", CALLS.values(), ids=CALLS.keys())
def test_any_reply_but_ok_raises_its_detail(peer, kx, call, step):
    peer.script(step)
    with pytest.raises(Exception) as e:
        call(kx)
    assert e.value.args == ("careful",)


def test_group_edit_warning_and_error(peer, kx):
    peer.script(err("no such group"))
    with pytest.raises(Exception) as e:
        kx.group_edit("g")
    assert e.value.args == ("no such group",)
    peer.script(info("odd"))
    with pytest.raises(Exception) as e:
        kx.group_edit("g")
    assert e.value.args == ("odd",)


def test_group_edit_warning_goes_to_the_log(peer, kx, config_dir):
    peer.script(warning("group g unchanged 4711"))
    assert kx.group_edit("g") == ""
    lines = (config_dir / "kxm.log").read_text().splitlines()
    assert any(line.endswith("WARN group g unchanged 4711") for line in lines), lines[-3:]


def test_passwords_never_reach_the_log(peer, kx, config_dir):
    peer.script(err("refused"))
    with pytest.raises(Exception):
        kx.user_edit("ann", passwd="secret-old-8812", new_passwd="secret-new-8813")
    assert "secret-" not in (config_dir / "kxm.log").read_text()
