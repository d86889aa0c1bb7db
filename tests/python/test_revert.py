"""revert: request bytes, the reply loop, read-only restoration and the
selection of unchanged files."""

import json
import stat

import pytest

from peer import close, err, info, ok, warning
from wire import HEAD_WS



def revert_request(path_list=(), pending_list=(), rgx="", unchanged=False):
    return (HEAD_WS + ',"path_list":%s,"pending_list":%s,"rgx":%s,"unchanged":%s}'
            % (json.dumps(list(path_list), separators=(",", ":")), json.dumps(list(pending_list),
               separators=(",", ":")), json.dumps(rgx), json.dumps(unchanged)))


def workspace(root):
    return {"id": 1, "name": "ws1", "root": str(root), "mapping": "//p/-->/", "description": "", "lock": 0,
            "user": "alice", "host": "h", "time": 0}


@pytest.fixture
def root(tmp_path):
    return tmp_path


def writable(path, mode=0o644, content=b"x"):
    path.write_bytes(content)
    path.chmod(mode)
    return path


def mode(path):
    return stat.S_IMODE(path.stat().st_mode)


REQUESTS = [
    ("paths", lambda kx: kx.revert(["//p/a", " C:\\ws\\b "]), revert_request(["//p/a", " C:\\ws\\b "])),
    ("pending lists", lambda kx: kx.revert(pending_list=[3, -1], rgx=" r\\x "),
     revert_request(pending_list=[3, -1], rgx=" r\\x ")),
    ("both", lambda kx: kx.revert(["a"], (4,), "", False), revert_request(["a"], [4])),
]


@pytest.mark.parametrize("call, body", [r[1:] for r in REQUESTS], ids=[r[0] for r in REQUESTS])
def test_request_bytes(peer, kx, root, call, body):
    peer.script(ok(workspace(root)))
    peer.script(err("refused"), close())
    with pytest.raises(Exception) as e:
        call(kx)
    assert e.value.args == ("refused",)
    fetch, c = peer.connections
    assert fetch.code == 0x31
    assert c.request == bytes([3, 0x1F]) + body.encode()


def test_nothing_to_revert_sends_nothing(peer, kx):
    with pytest.raises(Exception) as e:
        kx.revert()
    assert e.value.args == ("no files to revert",)
    with pytest.raises(Exception) as e:
        kx.revert([], [], unchanged=True)
    assert e.value.args == ("no files to revert",)
    assert peer.connections == []


def test_unchanged_with_paths_fails_after_the_fetch(peer, kx, root):
    peer.script(ok(workspace(root)))
    with pytest.raises(Exception) as e:
        kx.revert(["//p/a"], [3], "", True)
    assert e.value.args == ("'unchanged' only suppert pending currently",)
    assert [c.code for c in peer.connections] == [0x31]


def test_failed_fetch_is_the_error(peer, kx):
    peer.script(err("no workspace"))
    with pytest.raises(Exception) as e:
        kx.revert(["//p/a"])
    assert e.value.args == ("no workspace",)


def test_read_only_comes_back_only_for_existing_files_open_for_edit(peer, kx, root):
    edited = writable(root / "edited", 0o755)
    added = writable(root / "added")
    deleted = writable(root / "deleted")
    already = writable(root / "already", 0o444)
    (root / "dir").mkdir()
    (root / "dir").chmod(0o755)
    outside = writable(root.parent / (root.name + "-outside"))
    (root / "link").symlink_to(outside)
    reply = [["//p/edited", "edit"], ["//p/added", "add"], ["//p/deleted", "delete"], ["//p/already", "edit"],
             ["//p/missing", "edit"], ["//p/dir", "edit"], ["//q/" + outside.name, "edit"], ["//p/link", "edit"],
             ["//p/none", None]]
    peer.script(ok(workspace(root)))
    peer.script(ok(reply))
    result = kx.revert(pending_list=[3])
    assert repr(result) == repr([tuple(pair) for pair in reply])
    assert (mode(edited), mode(added), mode(deleted), mode(already)) == (0o555, 0o644, 0o644, 0o444)
    assert (mode(root / "dir"), mode(outside)) == (0o755, 0o644)
    assert not (root / "missing").exists()


LOOPS = [
    # (name, steps after the request, expected result or the error text)
    ("warning then ok", [warning("w"), ok([["//p/x", "add"]])], [("//p/x", "add")]),
    ("error then ok", [err("e1"), info("i"), ok([])], []),
    ("closed after errors", [err("e1"), warning("w"), err("e2"), info("i"), close()], Exception("e2")),
    ("closed without error", [warning("w"), info("i"), close()], Exception("")),
    ("closed at once", [close()], Exception("")),
    ("entry as object", [ok([{"arc": "//p/x", "op": "edit"}])], Exception),
    ("entry of three", [ok([["//p/x", "edit", 1]])], Exception),
    ("op not a text", [ok([["//p/x", 3]])], Exception),
]


@pytest.mark.parametrize("steps, expected", [r[1:] for r in LOOPS], ids=[r[0] for r in LOOPS])
def test_reply_loop(peer, kx, root, steps, expected):
    peer.script(ok(workspace(root)))
    peer.script(*steps)
    if isinstance(expected, list):
        assert repr(kx.revert(["//p/x"])) == repr(expected)
        return
    with pytest.raises(Exception) as e:
        kx.revert(["//p/x"])
    assert type(e.value) is Exception and len(e.value.args) == 1
    if isinstance(expected, Exception):
        assert e.value.args == expected.args


def pending(change, files):
    """A PendingFileInfo; files None leaves file_list out."""
    info = {"change": change, "user": "alice", "host": "h", "workspace": "ws1", "file_list": files}
    return {k: v for k, v in info.items() if v is not None}


def test_unchanged_mode_reverts_only_files_without_local_change(peer, kx, root):
    import kxm
    same = writable(root / "same", content=b"abc")
    same_size = writable(root / "same_size", content=b"abd")
    grown = writable(root / "grown", content=b"abcd")
    added = writable(root / "added", content=b"abc")
    digest = kxm.hash(str(same), "hash")

    def item(name, **fields):
        base = {"arc_file": "//p/" + name, "client_file": str(root / name), "self_edit_op": "edit", "size": 3,
                "hash": digest}
        base.update(fields)
        return {k: v for k, v in base.items() if v is not None}

    status_items = [
        item("same"),
        item("same_size"),                     # same length, other content
        item("grown"),                         # other length
        item("added", self_edit_op="add"),
        item("same", arc_file="//p/no_client", client_file=None),
        item("gone"),                          # no local file
        item("same", arc_file="//p/no_hash", hash=None),
        item("same", arc_file="//p/no_size", size=None),
        item("same", arc_file="//p/same2"),
    ]
    peer.script(ok(workspace(root)))
    peer.script(ok([pending(5, ["//p/same", "//p/same_size"]), pending(6, []), pending(8, None),
                    pending(7, ["//p/grown", "x"])]))
    peer.script(ok(status_items))
    peer.script(warning("w"), ok([["//p/same", "edit"], ["//p/same2", "edit"]]))
    assert kx.revert([], [5, 6, 7], " r ", True) == [("//p/same", "edit"), ("//p/same2", "edit")]
    fetch, query, status, revert = peer.connections
    assert [fetch.code, query.code, status.code] == [0x31, 0x19, 0x24]
    assert query.json["pending_list"] == [5, 6, 7]
    assert status.json["path_list"] == ["//p/same", "//p/same_size", "//p/grown", "x"]
    assert status.json["rgx"] == ""
    assert revert.request == bytes([3, 0x1F]) + revert_request(["//p/same", "//p/same2"], [], " r ", True).encode()
    assert (mode(same), mode(same_size), mode(grown), mode(added)) == (0o444, 0o644, 0o644, 0o644)


def test_unchanged_mode_sends_the_request_when_nothing_qualifies(peer, kx, root):
    writable(root / "a", content=b"changed")
    peer.script(ok(workspace(root)))
    peer.script(ok([pending(5, ["//p/a"])]))
    peer.script(ok([{"arc_file": "//p/a", "client_file": str(root / "a"), "self_edit_op": "edit", "size": 7,
                     "hash": "0" * 128}]))
    peer.script(ok([]))
    assert kx.revert(pending_list=[5], unchanged=True) == []
    assert peer.connections[-1].request == bytes([3, 0x1F]) + revert_request([], [], "", True).encode()


def test_unchanged_mode_fails_on_an_empty_file_list(peer, kx, root):
    peer.script(ok(workspace(root)))
    peer.script(ok([pending(5, [])]))
    with pytest.raises(Exception) as e:
        kx.revert(pending_list=[5], unchanged=True)
    assert e.value.args == ("no files to check status",)
    assert [c.code for c in peer.connections] == [0x31, 0x19]


@pytest.mark.parametrize("failing", ["pending", "status"])
def test_unchanged_mode_selection_failures_are_the_error(peer, kx, root, failing):
    peer.script(ok(workspace(root)))
    if failing == "pending":
        peer.script(err("no such pending list"))
    else:
        peer.script(ok([pending(5, ["//p/a"])]))
        peer.script(err("status refused"), close())
    with pytest.raises(Exception) as e:
        kx.revert(pending_list=[5], unchanged=True)
    assert e.value.args == ("no such pending list" if failing == "pending" else "status refused",)
    assert 0x1F not in [c.code for c in peer.connections]
