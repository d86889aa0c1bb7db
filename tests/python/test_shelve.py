"""shelve_add, shelve_query, shelve_delete and shelve_get through the scripted
peer, with a temporary workspace on disk."""

import hashlib
import json
import os

import pytest

from peer import (FILE, compress, envelope, err, expect_file, expect_msg, fault, ok, raw_content, recv_env, run,
                  send_file, warning)
from wire import HEAD_WS, slashed, write

MAPPING = "//p/-->/\n-//p/bin/-->/bin/\n-//p/src/gen/-->/src/gen/"


def workspace(root):
    return {"id": 1, "name": "ws1", "root": str(root), "mapping": MAPPING, "description": "", "lock": 0,
            "user": "alice", "host": "h", "time": 0}


def shelve_request(code, arc_list=(), rgx="", pending=-1, pending_list=()):
    body = HEAD_WS + ',"arc_list":%s,"rgx":%s,"pending":%d,"pending_list":%s}' % (
        compact(list(arc_list)), json.dumps(rgx), pending, compact(list(pending_list)))
    return bytes([3, code]) + body.encode()


def compact(value):
    return json.dumps(value, separators=(",", ":"), ensure_ascii=False)


def object_digest(data):
    return hashlib.sha512(b"gq %d\0" % len(data) + data).hexdigest() + str(len(data))


def send(detail):
    return envelope("Send", detail)


def listing_order(directory):
    """Regular files below directory, depth first, in the order the file system lists them."""
    out = []
    with os.scandir(directory) as it:
        for entry in it:
            if entry.is_dir(follow_symlinks=False):
                out += listing_order(entry.path)
            elif entry.is_file(follow_symlinks=False):
                out.append(entry.path)
    return out


# ---------------------------------------------------------------- shelve_add


def test_shelve_add_exchange(peer, kx, ws, new_log):
    a = write(ws / "src/a.c", b"alpha " * 500)
    b = write(ws / "src/sub/b.c", b"beta")
    write(ws / "src/sub/c.c", b"gamma")
    write(ws / "src/gen/x.c", b"generated")
    write(ws / "bin/tool", b"excluded")
    walked = [slashed(p) for p in listing_order(ws / "src") if "/gen/" not in slashed(p)]
    arcs = ["//p/" + slashed(os.path.relpath(p, ws)) for p in walked] + ["//p/gone.c"]

    peer.script(ok(workspace(ws)))
    peer.script(warning(["//p/secret"]),
                recv_env(["//p/src/a.c", "//p/gone.c", "//p/src/sub/b.c", "//q/unmapped"]),
                expect_msg(), ok(""), recv_env([False, False, True, None]),
                expect_msg(), expect_file(), expect_msg(),
                recv_env(["//p/src/a.c", "//p/src/sub/b.c"]))
    paths = ["//p/src/", str(ws / "src/a.c"), "//p/src/a.c", "//q/x", str(ws / "bin/tool"), "//p/gone.c"]

    assert kx.shelve_add(9, paths, "r") == ["//p/src/a.c", "//p/src/sub/b.c"]

    c = peer.connections[1]
    assert c.request == shelve_request(0x20, arcs, "r", 9)
    assert c.messages == [send(compact([object_digest(a.read_bytes()), None, object_digest(b"beta"), None])),
                          send('{"index":0,"path":"//p/src/a.c"}'),
                          b"\x00"]
    assert c.files == [a.read_bytes()]
    assert os.stat(a).st_mode & 0o200 and os.stat(b).st_mode & 0o200
    assert new_log() == [
        "WARN //q/x -- is not mapped in workspace",
        "WARN %s/bin/tool -- is disabled in workspace" % slashed(ws),
        "WARN %s/src/gen/x.c -- is disabled in workspace" % slashed(ws),
        "WARN //p/secret -- no permission",
        "INFO calculating file hash --> %s" % slashed(a),
        "WARN %s/gone.c doesn't exist, ignore" % slashed(ws),
        "INFO calculating file hash --> %s" % slashed(b),
        "INFO sending file: %s" % slashed(a),
    ]


def test_shelve_add_with_nothing_to_shelve(peer, kx, ws, new_log):
    peer.script(ok(workspace(ws)))
    with pytest.raises(Exception) as e:
        kx.shelve_add(9, ["//q/x", "elsewhere/a.c", str(ws) + "/bin/"])
    assert e.value.args == ("no files to be shelved",)
    assert [c.code for c in peer.connections] == [0x31]
    assert new_log() == ["WARN //q/x -- is not mapped in workspace",
                         "WARN elsewhere/a.c -- is not mapped in workspace",
                         "WARN %s/bin/ -- is disabled in workspace" % slashed(ws)]


def test_shelve_add_skips_names_that_are_not_utf8(peer, kx, ws, new_log):
    write(ws / "src/a.c", b"a")
    bad_dir = os.path.join(os.fsencode(ws / "src"), b"d\xff")
    os.mkdir(bad_dir)
    with open(os.path.join(bad_dir, b"b.c"), "wb") as fh:
        fh.write(b"b")
    with open(os.path.join(os.fsencode(ws / "src"), b"\xfe.c"), "wb") as fh:
        fh.write(b"c")
    peer.script(ok(workspace(ws)))
    peer.script(recv_env([]), expect_msg(), ok(""), recv_env([]), recv_env([]))
    assert kx.shelve_add(9, ["//p/src/"]) == []
    assert peer.connections[1].request == shelve_request(0x20, ["//p/src/a.c"], "", 9)
    assert sorted(new_log()) == sorted("WARN %s/src/%s -- name is not valid UTF-8, skipped" % (ws, name)
                                       for name in ["d\ufffd", "\ufffd.c"])


def _edit_a(path):
    def edit(_conn):
        with open(path, "wb") as fh:
            fh.write(b"edited while shelving")
    return edit


ADD_FAILURES = [
    # (name, steps after the request, given the path of a.c; error text)
    ("request refused", lambda a: [err("no pending 9")], "no pending 9"),
    ("warning not a list", lambda a: [warning("careful")], None),
    ("hash lock", lambda a: [recv_env(["//p/a.c"]), expect_msg(), err(["bob", None])],
     "hash lock issue, you can try later or contact the user locking files."),
    ("changed during upload", lambda a: [recv_env(["//p/a.c"]), expect_msg(), run(_edit_a(a)), ok(""),
                                         recv_env([False]), expect_msg(), expect_file(), expect_msg()],
     "local file is changed during shelving."),
    ("final reply not recv", lambda a: [recv_env(["//p/a.c"]), expect_msg(), ok(""), recv_env([True]),
                                        ok("odd")], "odd"),
]


@pytest.mark.parametrize("steps, expected", [r[1:] for r in ADD_FAILURES], ids=[r[0] for r in ADD_FAILURES])
def test_shelve_add_failures(peer, kx, ws, steps, expected):
    a = write(ws / "a.c", b"a")
    peer.script(ok(workspace(ws)))
    peer.script(*steps(str(a)))
    with pytest.raises(Exception) as e:
        kx.shelve_add(9, ["//p/a.c"])
    if expected:
        assert e.value.args == (expected,)
    else:
        assert "line 1" in e.value.args[0]
    c = peer.connections[1]
    if c.files:
        assert c.files == [b"edited while shelving"] and c.messages[-1] == b"\x01"


# ---------------------------------------------------------------- shelve_query and shelve_delete


@pytest.mark.parametrize("pending_list, reply, expected", [
    ([3, 4, 5], [["//p/a.c"], []], [{"pending": 3, "shelved_files": ["//p/a.c"]},
                                    {"pending": 4, "shelved_files": []}]),
    ([3], [["//p/a.c"], ["//p/b.c"]], [{"pending": 3, "shelved_files": ["//p/a.c"]}]),
    ([], [], []),
])
def test_shelve_query(peer, kx, pending_list, reply, expected):
    peer.script(recv_env(reply))
    result = kx.shelve_query(pending_list, "\\.c$")
    assert json.dumps(result) == json.dumps(expected)
    (c,) = peer.connections
    assert c.request == shelve_request(0x21, [], "\\.c$", -1, pending_list)


@pytest.mark.parametrize("fetches_workspace, call", [
    (False, lambda kx: kx.shelve_query([1])),
    (True, lambda kx: kx.shelve_delete(1, ["//p/a.c"])),
])
def test_query_and_delete_fail_with_the_reply_detail(peer, kx, ws, fetches_workspace, call):
    if fetches_workspace:
        peer.script(ok(workspace(ws)))
    peer.script(ok("not a list"))
    with pytest.raises(Exception) as e:
        call(kx)
    assert e.value.args == ("not a list",)


@pytest.mark.parametrize("paths, arcs", [
    (lambda ws: ["//p/a.c", str(ws / "a.c"), " //p/b.c ", "//q/x"], ["//p/a.c", "//p/b.c"]),
    (lambda ws: ["//q/x", str(ws / "bin/x")], []),
])
def test_shelve_delete(peer, kx, ws, paths, arcs):
    peer.script(ok(workspace(ws)))
    peer.script(recv_env(["deleted"]))
    assert kx.shelve_delete(4, paths(ws), "r") == ["deleted"]
    assert peer.connections[1].request == shelve_request(0x22, arcs, "r", 4)


# ---------------------------------------------------------------- shelve_get


def test_shelve_get_places_files(peer, kx, ws):
    old = write(ws / "a.c", b"old read-only copy", 0o444)
    write(ws / "a.c.kxt", b"leftover")
    peer.script(ok(workspace(ws)))
    peer.script(recv_env([None, "//p/a.c", "//p/new/dir/b.c"]),
                recv_env({"index": 1, "path": "whatever"}), send_file(b"shelved a"),
                recv_env({"index": 2, "path": "//p/new/dir/b.c"}), send_file(b"shelved b" * 5000))

    result = kx.shelve_get(6, ["//p/a.c", str(ws / "new/dir/b.c")], "r", True)

    assert result == [{"arc": "//p/a.c", "local": slashed(old)},
                      {"arc": "//p/new/dir/b.c", "local": slashed(ws / "new/dir/b.c")}]
    assert list(result[0]) == ["arc", "local"]
    assert peer.connections[1].request == shelve_request(0x23, ["//p/a.c", "//p/new/dir/b.c"], "r", 6)
    assert old.read_bytes() == b"shelved a" and os.stat(old).st_mode & 0o200
    assert (ws / "new/dir/b.c").read_bytes() == b"shelved b" * 5000
    assert (ws / "a.c.kxt").read_bytes() == b"leftover"
    assert sorted(os.listdir(ws)) == ["a.c", "a.c.kxt", "new"]


def test_shelve_get_needs_a_pending_list(peer, kx):
    with pytest.raises(Exception) as e:
        kx.shelve_get()
    assert e.value.args == ("please offer valid pending to query",)
    assert peer.connections == []


def test_shelve_get_of_an_empty_list(peer, kx, ws):
    peer.script(ok(workspace(ws)))
    peer.script(recv_env([]))
    assert kx.shelve_get(6) == []


GET_FAILURES = [
    # (name, file list, steps after it, error text; {ws} stands for the workspace root)
    ("first reply not recv", None, [err("no shelf")], "no shelf"),
    ("announcement not recv", ["//p/b.c"], [ok("x")], "recv index path failed."),
    ("index mismatch", ["//p/b.c"], [recv_env({"index": 5, "path": "//p/b.c"})], "recv file index does not match."),
    ("not mapped", ["//q/b.c"], [recv_env({"index": 1, "path": ""})], "//q/b.c -- failed to convert to local path"),
    ("excluded", ["//p/bin/b"], [recv_env({"index": 1, "path": ""})],
     "//p/bin/b -- failed to convert to local path"),
    ("parent component", ["//p/../b.c"], [recv_env({"index": 1, "path": ""})],
     "{ws}/../b.c -- client path contains a \"..\" component, refused"),
    ("existing file", ["//p/keep.c"], [recv_env({"index": 1, "path": ""})],
     "{ws}/keep.c -- local file exists, use 'override' to override local files."),
]


@pytest.mark.parametrize("rest, steps, expected", [r[1:] for r in GET_FAILURES], ids=[r[0] for r in GET_FAILURES])
def test_shelve_get_failures_keep_what_was_placed(peer, kx, ws, rest, steps, expected):
    keep = write(ws / "keep.c", b"local work")
    peer.script(ok(workspace(ws)))
    if rest is None:
        peer.script(*steps)
    else:
        peer.script(recv_env(["//p/a.c"] + rest), recv_env({"index": 0, "path": "//p/a.c"}), send_file(b"A"),
                    *steps)
    with pytest.raises(Exception) as e:
        kx.shelve_get(6)
    assert e.value.args == (expected.format(ws=slashed(ws)),)
    assert keep.read_bytes() == b"local work"
    expected_files = sorted(["keep.c"] + (["a.c"] if rest else []))
    assert sorted(os.listdir(ws)) == expected_files
    if rest:
        assert (ws / "a.c").read_bytes() == b"A"


SHELVED_B = compress(b"shelved b " * 300)


@pytest.mark.parametrize("delivery, error", [
    (fault("cut", SHELVED_B, FILE), "failed to fill whole buffer"),
    (fault("wrong_total", SHELVED_B, FILE), "nonequal size."),
    (raw_content(SHELVED_B[: len(SHELVED_B) // 2], FILE), "incomplete frame"),
])
def test_shelve_get_receive_failure_leaves_its_temporary_file(peer, kx, ws, delivery, error):
    write(ws / "b.c.kxt", b"leftover")
    peer.script(ok(workspace(ws)))
    peer.script(recv_env(["//p/a.c", "//p/b.c"]), recv_env({"index": 0, "path": "//p/a.c"}), send_file(b"A"),
                recv_env({"index": 1, "path": "//p/b.c"}), delivery)

    with pytest.raises(Exception) as e:
        kx.shelve_get(6)

    assert e.value.args == (error,)
    assert (ws / "a.c").read_bytes() == b"A"
    assert (ws / "b.c.kxt").read_bytes() == b"leftover"
    assert sorted(os.listdir(ws)) == ["a.c", "b.c.kxt", "b.c.kxt0"]


def test_shelve_get_placer_failure_keeps_earlier_files(peer, kx, ws):
    (ws / "d" / "inside").mkdir(parents=True)  # a folder where the second file goes
    peer.script(ok(workspace(ws)))
    steps = []
    for i, name in enumerate(["a.c", "d", "c.c"]):
        steps += [recv_env({"index": i, "path": "//p/" + name}), send_file(name.encode())]
    peer.script(recv_env(["//p/a.c", "//p/d", "//p/c.c"]), *steps)

    with pytest.raises(Exception) as e:
        kx.shelve_get(6, [], "", True)

    assert e.value.args == ("Is a directory (os error 21)",)
    assert (ws / "a.c").read_bytes() == b"a.c"
    assert (ws / "d" / "inside").is_dir()
    # Contents that arrive after the placer stopped stay in their temporary files.
    assert sorted(os.listdir(ws)) == ["a.c", "c.c.kxt", "d"]
