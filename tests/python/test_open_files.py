"""add, edit, delete and pending: request bytes, reply shaping, local effects."""

import os
import sys

import pytest

from peer import close, err, info, ok, recv_env, warning
from wire import HOST, HEAD, HEAD_WS, is_read_only, slashed

FETCH = (HEAD + ',"name":"ws1","new_name":"","root":"","mapping":"","desc":"","lock":0,"max_number":500,'
         '"offset":0,"descending":false}')


def workspace(root="C:/ws", mapping="//p/-->/"):
    return ok({"id": 3, "name": "ws1", "root": root, "mapping": mapping, "description": "", "lock": 0,
               "user": "alice", "host": "h", "time": 0})


def log_lines(new_log, marker):
    return [line for line in new_log() if marker in line]


def mtime_ms(path):
    return os.stat(path).st_mtime_ns // 1_000_000


@pytest.fixture
def tree(tmp_path):
    """A workspace root with a few files; returns (root text, write(rel) -> path)."""
    def write(rel, body="x"):
        p = tmp_path / rel
        p.parent.mkdir(parents=True, exist_ok=True)
        p.write_text(body)
        return str(p)
    return str(tmp_path), write


# "\" is part of a name on POSIX, so this path lies outside the root "C:/ws";
# on Windows it would be that root's "a", so a folder beside it stands in.
OUTSIDE_ROOT = "C:\\other\\a" if sys.platform == "win32" else "C:\\ws\\a"


# (name, call, connections before the command's own, code, body)
REQUESTS = [
    ("add archive path", lambda kx: kx.add(["//p/a.c", "//p/a.c"], " r\\x ", -1), [workspace()], 0x01,
     HEAD_WS + ',"pending":-1,"arc_file_list":["//p/a.c","//p/a.c"],"rgx":" r\\\\x "}'),
    ("add client path", lambda kx: kx.add(["C:/ws/é \"q\".c"], pending=7), [workspace()], 0x01,
     HEAD_WS + ',"pending":7,"arc_file_list":["//p/é \\"q\\".c"],"rgx":""}'),
    ("edit", lambda kx: kx.edit(["//p/a.c", "C:\\ws\\b.c"], "\t", 4), [workspace()], 0x09,
     HEAD_WS + ',"pending":4,"path_list":["//p/a.c","C:\\\\ws\\\\b.c"],"rgx":"\\t"}'),
    ("delete", lambda kx: kx.delete([" //p/a.c "]), [], 0x08,
     HEAD_WS + ',"pending":-1,"path_list":[" //p/a.c "],"rgx":""}'),
    ("pending", lambda kx: kx.pending(["//p/"], [3, -1], 9, "x"), [], 0x18,
     HEAD_WS + ',"pendinglist":[3,-1],"path_list":["//p/"],"new_pending":9,"rgx":"x"}'),
    ("pending empty", lambda kx: kx.pending(), [], 0x18,
     HEAD_WS + ',"pendinglist":[],"path_list":[],"new_pending":-1,"rgx":""}'),
]


@pytest.mark.parametrize("call, before, code, body", [r[1:] for r in REQUESTS], ids=[r[0] for r in REQUESTS])
def test_request_bytes(peer, kx, call, before, code, body):
    for script in before:
        peer.script(script)
    peer.script(err("refused"))
    with pytest.raises(Exception) as e:
        call(kx)
    assert e.value.args == ("refused",)
    conns = peer.connections
    assert len(conns) == len(before) + 1
    if before:
        assert conns[0].request == bytes([3, 0x31]) + FETCH.encode()
    assert conns[-1].request == bytes([3, code]) + body.encode()


def test_identity_texts_are_normalised(peer):
    import kxm
    kx = kxm.KX(peer.address, " al\\ice ", "\tws\\1 ", "pw")
    peer.script(err("refused"))
    with pytest.raises(Exception):
        kx.delete(["a\\b"])
    [c] = peer.connections
    assert c.json_text == ('{"user":"al/ice","host":%s,"uid":"","workspace":"ws/1","pending":-1,'
                           '"path_list":["a\\\\b"],"rgx":""}' % HOST)


# (name, workspace, call, connections used, error text)
REFUSALS = [
    ("add without workspace", " \t", lambda kx: kx.add(["//p/a"]), 0, "workspace is empty"),
    ("edit without workspace", "", lambda kx: kx.edit(["//p/a"]), 0, "workspace is empty"),
    ("delete without workspace", " ", lambda kx: kx.delete(["//p/a"]), 0, "workspace is empty"),
    ("edit without files", "ws1", lambda kx: kx.edit(), 0, "no files to be edit"),
    ("delete without files", "ws1", lambda kx: kx.delete([]), 0, "no files to be delete"),
    ("add without files", "ws1", lambda kx: kx.add(), 1, "no files to be added"),
    ("add of unmapped files", "ws1", lambda kx: kx.add(["//q/a", "D:/x", OUTSIDE_ROOT, "//p/dir/"]), 1,
     "no files to be added"),
]


@pytest.mark.parametrize("ws, call, used, text", [r[1:] for r in REFUSALS], ids=[r[0] for r in REFUSALS])
def test_refusals(peer, clean_stores, ws, call, used, text):
    import kxm
    kx = kxm.KX(peer.address, "alice", ws, "pw")
    for _ in range(used):
        peer.script(workspace())
    with pytest.raises(Exception) as e:
        call(kx)
    assert e.value.args == (text,)
    assert len(peer.connections) == used


def test_failed_workspace_fetch_ends_add_and_edit(peer, kx):
    peer.script(err("no such workspace"))
    peer.script(ok('{"id":1}'))
    with pytest.raises(Exception) as e:
        kx.add(["//p/a"])
    assert e.value.args == ("no such workspace",)
    with pytest.raises(Exception, match="missing field `name`"):
        kx.edit(["//p/a"])
    assert len(peer.connections) == 2


def test_add_of_a_directory_walks_the_mapping(peer, kx, tree, new_log):
    root, write = tree
    for rel in ("top.c", "src/a.c", "src/sub/b.c", "bin/x.o", "bin/deep/y.o"):
        write(rel)
    os.symlink(os.path.join(root, "src"), os.path.join(root, "src_link"))
    peer.script(workspace(root, "# the whole depot\n//p/-->/\r\n-//p/bin/\n"))
    peer.script(warning("opening 3 files 9121"), ok({"pending": 12, "arc_file_list": ["//p/top.c"]}))
    result = kx.add([root + "/", "//p/gone.c", "//q/elsewhere.c"])
    assert list(result.items()) == [("pending", 12), ("files", ["//p/top.c"])]
    _, c = peer.connections
    assert c.json["arc_file_list"] == ["//p/src/a.c", "//p/src/sub/b.c", "//p/top.c", "//p/gone.c"]
    assert log_lines(new_log, "gone.c") == [f"WARN {slashed(root)}/gone.c -- file doesn't exist"]
    assert log_lines(new_log, "elsewhere.c") == ["WARN //q/elsewhere.c -- not mapped in workspace."]
    assert log_lines(new_log, "9121") == ["WARN opening 3 files 9121"]


def test_add_of_an_archive_directory(peer, kx, tree):
    root, write = tree
    write("src/a.c")
    write("src/gen/g.c")
    write("other/o.c")
    peer.script(workspace(root, "//p/-->/\n-//p/src/gen/"))
    peer.script(ok({"pending": 1, "arc_file_list": []}))
    assert kx.add(["//p/src/"]) == {"pending": 1, "files": []}
    assert peer.connections[1].json["arc_file_list"] == ["//p/src/a.c"]


@pytest.mark.parametrize("steps, text", [
    ([err("denied")], "denied"),
    ([info("odd")], "odd"),
    ([warning("w"), close()], "failed to fill whole buffer"),
    ([ok({"pending": 1})], None),
])
def test_add_reply_failures(peer, kx, new_log, steps, text):
    peer.script(workspace())
    peer.script(*steps)
    with pytest.raises(Exception) as e:
        kx.add(["//p/a.c"])
    if text is None:
        assert "missing field `arc_file_list`" in e.value.args[0]
    else:
        assert e.value.args == (text,)
    if text == "failed to fill whole buffer":
        assert log_lines(new_log, "error - ")[-1].startswith("WARN error - ")


def test_edit_makes_local_copies_writable(peer, kx, tree, new_log):
    root, write = tree
    synced, writable = write("a.c"), write("b.c")
    os.chmod(synced, 0o444)
    reply = {"pending": 5, "arc_file_list": ["//p/a.c", "//p/b.c", "//p/missing-6613.c", "//q/unmapped.c"]}
    for _ in range(2):
        peer.script(workspace(root, "//p/-->/"))
        peer.script(ok("opened 6612"), warning("careful 6612"), recv_env(reply))
    result = kx.edit(["//p/"])
    assert list(result.items()) == [("pending", 5), ("files", reply["arc_file_list"])]
    assert not is_read_only(synced) and not is_read_only(writable)
    mode = os.stat(writable).st_mode
    assert kx.edit(["//p/"]) == result
    assert os.stat(writable).st_mode == mode
    assert log_lines(new_log, "6612") == ["INFO opened 6612", "WARN careful 6612"] * 2
    assert log_lines(new_log, "6613") == [f"WARN {slashed(root)}/missing-6613.c -- local file doesn't exist"] * 2


def test_edit_fails_on_error_and_bad_reply(peer, kx):
    for steps in ([warning("w"), err("locked by bob")], [recv_env({"pending": 1})]):
        peer.script(workspace())
        peer.script(*steps)
    with pytest.raises(Exception) as e:
        kx.edit(["//p/a.c"])
    assert e.value.args == ("locked by bob",)
    with pytest.raises(Exception, match="missing field `arc_file_list`"):
        kx.edit(["//p/a.c"])


def test_delete_removes_only_unchanged_copies(peer, kx, tree, config_dir):
    root, write = tree
    same, changed, read_only, unsynced = (write(n) for n in ("same.c", "changed.c", "ro-7731.c", "new.c"))
    os.chmod(read_only, 0o444)
    items = [
        {"arc_file": "//p/same.c", "client_file": same, "mod_time": mtime_ms(same)},
        {"arc_file": "//p/changed.c", "client_file": changed, "mod_time": mtime_ms(changed) - 1},
        {"arc_file": "//p/ro.c", "client_file": read_only, "mod_time": mtime_ms(read_only)},
        {"arc_file": "//p/new.c", "client_file": unsynced, "mod_time": None},
        {"arc_file": "//p/gone.c", "client_file": root + "/gone.c", "mod_time": 5},
        {"arc_file": "//p/server-only.c"},
    ]
    peer.script(ok("ok 7730"), warning("warn 7730"), recv_env({"pending": 8, "delete_item_list": items}))
    result = kx.delete(["//p/"])
    assert list(result.items()) == [("pending", 8), ("deleted_items", [
        ("//p/same.c", same), ("//p/changed.c", changed), ("//p/ro.c", read_only), ("//p/new.c", unsynced),
        ("//p/gone.c", root + "/gone.c"), ("//p/server-only.c", None)])]
    assert not os.path.exists(same) and not os.path.exists(read_only)
    assert os.path.exists(changed) and os.path.exists(unsynced)
    lines = (config_dir / "kxm.log").read_text().splitlines()
    start = max(i for i, line in enumerate(lines) if "ok 7730" in line)
    assert [line.split("--", 3)[-1] for line in lines[start:]] == [
        "INFO ok 7730", "WARN warn 7730", f"INFO delete file -- {same}", f"INFO delete file -- {read_only}",
        "INFO delete 2 local files"]


def test_delete_refuses_paths_that_climb(peer, kx, tree):
    root, write = tree
    first, victim = write("first.c"), write("keep/victim.c")
    write("sub/x")
    climbing = root + "/sub/../keep/victim.c"
    items = [{"arc_file": "//p/first.c", "client_file": first, "mod_time": mtime_ms(first)},
             {"arc_file": "//p/v.c", "client_file": climbing, "mod_time": mtime_ms(victim)}]
    peer.script(recv_env({"pending": 1, "delete_item_list": items}))
    with pytest.raises(Exception) as e:
        kx.delete(["//p/"])
    assert e.value.args == (climbing + ' -- refused to delete a path with a ".." component',)
    assert os.path.exists(first) and os.path.exists(victim)


def test_pending_result_and_failures(peer, kx):
    peer.script(ok({"new_pending": 4, "arc_file_list": ["//p/a", "//p/b"]}))
    peer.script(warning("not moved"))
    peer.script(ok({"arc_file_list": []}))
    assert list(kx.pending(["//p/"], [1]).items()) == [("pending", 4), ("file_list", ["//p/a", "//p/b"])]
    with pytest.raises(Exception) as e:
        kx.pending(["//p/"])
    assert e.value.args == ("not moved",)
    with pytest.raises(Exception, match="missing field `new_pending`"):
        kx.pending(["//p/"])
