"""ls, find and history: request bytes, reply shaping, failures."""

import json

import pytest

from peer import close, err, info, ok, recv_env, warning
from wire import HEAD, HEAD_WS, local_text, request_of_refused_call



def members(head, **values):
    return head + "".join(",%s:%s" % (json.dumps(k), json.dumps(v, ensure_ascii=False, separators=(",", ":")))
                          for k, v in values.items()) + "}"


def ls_request(path_list=(), ls_dir=False, recur=False, indel=False, rgx=""):
    return members(HEAD_WS, path_list=list(path_list), ls_dir=ls_dir, recur=recur, indel=indel, rgx=rgx)


def find_request(name="", path="", include_deleted=False, rgx="", max_number=500, descending=False):
    return members(HEAD, name=name, path=path, include_deleted=include_deleted, rgx=rgx, max_number=max_number,
                   descending=descending)


def history_request(file, max_number=500, offset=0, descending=False):
    return members(HEAD_WS, file=file, max_number=max_number, offset=offset, descending=descending)


REQUESTS = [
    ("ls()", lambda kx: kx.ls(), 0x17, ls_request()),
    ("ls(all)", lambda kx: kx.ls([" \\p\\a ", "//q/"], True, True, True, " r\\x "), 0x17,
     ls_request([" \\p\\a ", "//q/"], True, True, True, " r\\x ")),
    ("ls(include_deleted)", lambda kx: kx.ls(("//p/",), include_deleted=True), 0x17,
     ls_request(["//p/"], indel=True)),
    ("find()", lambda kx: kx.find(), 0x0B, find_request()),
    ("find(all)", lambda kx: kx.find(" a\\b ", " \\\\p\\ ", True, " r\\x ", 3, True), 0x0B,
     find_request("a/b", "//p/", True, " r\\x ", 3, True)),
    ("history(archive path)", lambda kx: kx.history("//p/a.c"), 0x11, history_request("//p/a.c")),
    ("history(all)", lambda kx: kx.history("//p/a b\\c ", 10, 5, True), 0x11,
     history_request("//p/a b/c", 10, 5, True)),
    ("history(//)", lambda kx: kx.history("//"), 0x11, history_request("//")),
]


@pytest.mark.parametrize("call, code, body", [r[1:] for r in REQUESTS], ids=[r[0] for r in REQUESTS])
def test_request_bytes(peer, kx, call, code, body):
    c = request_of_refused_call(peer, kx, call)
    assert c.request == bytes([3, code]) + body.encode()


LISTING = [["//p/", ["a.c", "b.c"]], ["//p/sub/", ["c.c"]]]
RECURSIVE = [["//p/", ["//p/a.c", "//p/sub/c.c"]], ["x", ["y"]]]
VERSION_FULL = {"desc": "d", "change": 12, "size": 99, "submitted_workspace": "w", "submitted_host": "h",
                "submitted_user": "u", "time": 1500, "op": "edit", "version": 2}

RESULTS = [
    ("ls", lambda kx: kx.ls(["//p/"]), [recv_env(LISTING)], ["//p/a.c", "//p/b.c", "//p/sub/c.c"]),
    ("ls ls_dir", lambda kx: kx.ls(["//p/"], ls_dir=True), [recv_env(LISTING)],
     ["//p/a.c/", "//p/b.c/", "//p/sub/c.c/"]),
    ("ls recur", lambda kx: kx.ls(["//p/"], recur=True), [recv_env(RECURSIVE)], ["//p/a.c", "//p/sub/c.c"]),
    ("ls recur empty reply", lambda kx: kx.ls(["//p/"], recur=True), [recv_env([])], []),
    ("ls no separator added", lambda kx: kx.ls(["//p"]), [recv_env([["//p", ["a"]], ["", ["b"]]])], ["//pa", "b"]),
    ("find", lambda kx: kx.find(), [ok([{"latest_is_deleted": False, "path": "//p/a.c"},
                                        {"path": "//p/b.c", "latest_is_deleted": True, "x": 1}])],
     [{"file": "//p/a.c", "latest_is_deleted": False}, {"file": "//p/b.c", "latest_is_deleted": True}]),
    ("find empty", lambda kx: kx.find(), [ok([])], []),
    ("history", lambda kx: kx.history("//p/a.c"),
     [ok({"history_version": [{"version": 3}, VERSION_FULL], "file": "//p/a.c"})],
     [{"file": "//p/a.c", "version": 3, "action": None, "change": None, "time": "", "submitted_user": None,
       "size": None, "description": None},
      {"file": "//p/a.c", "version": 2, "action": "edit", "change": 12, "time": local_text(1500),
       "submitted_user": "u", "size": 99, "description": "d"}]),
    ("history empty", lambda kx: kx.history("//p/a.c"), [ok({"file": "//p/a.c", "history_version": []})], []),
]


@pytest.mark.parametrize("call, steps, expected", [r[1:] for r in RESULTS], ids=[r[0] for r in RESULTS])
def test_reply_shaping(peer, kx, call, steps, expected):
    peer.script(*steps)
    # repr shows key order and the int/bool/str types, which == would not
    assert repr(call(kx)) == repr(expected)


def test_ls_logs_what_comes_before_the_listing(peer, kx, config_dir):
    peer.script(warning("w1-5521"), info("i1-5521"), ok("o1-5521"), recv_env([]))
    assert kx.ls(["//p/"]) == []
    lines = [l for l in (config_dir / "kxm.log").read_text().splitlines() if "-5521" in l]
    assert [l.split("--")[-1] for l in lines] == ["WARN w1-5521", "ERROR i1-5521", "ERROR o1-5521"]


FAILURES = [
    # (name, call, steps, the exact error text, or a fragment of the JSON reader's text, or None)
    ("ls error", lambda kx: kx.ls(["//p/"]), [warning("w"), err("no access")], ("is", "no access")),
    ("ls entry as object", lambda kx: kx.ls(["//p/"]), [recv_env([{"dir": "//p/", "names": []}])], None),
    ("ls entry of three", lambda kx: kx.ls(["//p/"]), [recv_env([["//p/", ["a"], 1]])], None),
    ("ls names not texts", lambda kx: kx.ls(["//p/"]), [recv_env([["//p/", [1]]])], None),
    ("ls closed before listing", lambda kx: kx.ls(["//p/"]), [warning("w"), close()], None),
    ("find warning", lambda kx: kx.find(), [warning("careful")], ("is", "careful")),
    ("find recv", lambda kx: kx.find(), [recv_env([])], ("is", "[]")),
    ("find no latest_is_deleted", lambda kx: kx.find(), [ok([{"path": "//p/a.c"}])], ("in", "latest_is_deleted")),
    ("history warning", lambda kx: kx.history("//p/a.c"), [warning("careful")], ("is", "careful")),
    ("history no version", lambda kx: kx.history("//p/a.c"),
     [ok({"file": "//p/a.c", "history_version": [{"op": "add"}]})], ("in", "version")),
    ("history no file", lambda kx: kx.history("//p/a.c"), [ok({"history_version": []})], ("in", "file")),
]


@pytest.mark.parametrize("call, steps, expected", [r[1:] for r in FAILURES], ids=[r[0] for r in FAILURES])
def test_failures(peer, kx, call, steps, expected):
    peer.script(*steps)
    with pytest.raises(Exception) as e:
        call(kx)
    assert type(e.value) is Exception and len(e.value.args) == 1
    if expected and expected[0] == "is":
        assert e.value.args == (expected[1],)
    elif expected:
        assert expected[1] in e.value.args[0]


WORKSPACE = {"id": 1, "name": "ws1", "root": "C:/ws", "mapping": "//p/-->/\n-//p/bin/-->/bin/", "description": "",
             "lock": 0, "user": "alice", "host": "h", "time": 0}


def test_history_translates_a_client_path(peer, kx):
    peer.script(ok(WORKSPACE))
    peer.script(ok({"file": "//p/a.c", "history_version": []}))
    assert kx.history("C:/ws/a.c") == []
    fetch, query = peer.connections
    assert fetch.code == 0x31 and fetch.json["name"] == "ws1"
    assert query.request == bytes([3, 0x11]) + history_request("//p/a.c").encode()


@pytest.mark.parametrize("file", ["C:/other/a.c", "C:/ws/bin/x", "/", ""])
def test_history_of_a_path_outside_the_workspace(peer, kx, file):
    peer.script(ok(WORKSPACE))
    with pytest.raises(Exception) as e:
        kx.history(file)
    assert e.value.args == (file + " -- not in workspace",)
    assert [c.code for c in peer.connections] == [0x31]


def test_history_reports_a_failed_workspace_fetch(peer, kx):
    kx.workspace = ""
    peer.script(err("workspace not found"))
    with pytest.raises(Exception) as e:
        kx.history("a.c")
    assert e.value.args == ("workspace not found",)
    assert [c.code for c in peer.connections] == [0x31]
