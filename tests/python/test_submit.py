"""submit and its upload phase: the whole exchange byte for byte, local
resolution, hash-lock replies, files changing during the upload, and the
"got errors" rule of the Python method."""

import hashlib
import json
import os

import pytest

from peer import envelope, err, expect_file, expect_msg, info, ok, recv_env, reply, run, warning
from wire import HEAD_WS, is_read_only, mode, slashed, write

LOCK_MESSAGE = "hash lock issue, you can try later or contact user locking files."


def workspace(root, mapping="//p/-->/\n-//p/bin/-->/bin/"):
    return {"id": 1, "name": "ws1", "root": str(root), "mapping": mapping, "description": "", "lock": 0,
            "user": "alice", "host": "h", "time": 0}


def submit_request(path_list=(), desc="", rgx="", pending=-1, ignore_version=False):
    body = HEAD_WS + ',"path_list":%s,"desc":%s,"rgx":%s,"pending":%d,"ignore_version":%s}' % (
        json.dumps(list(path_list), separators=(",", ":")), json.dumps(desc), json.dumps(rgx), pending,
        "true" if ignore_version else "false")
    return bytes([3, 0x25]) + body.encode()


def object_digest(data):
    return hashlib.sha512(b"gq %d\0" % len(data) + data).hexdigest() + str(len(data))


def compact(value):
    return json.dumps(value, separators=(",", ":"))


def send(detail):
    return envelope("Send", detail)


def mtime_ms(path):
    return os.stat(path).st_mtime_ns // 1_000_000


def final(change=12, files=()):
    return recv_env({"change": change, "op": "submit", "path_list": list(files)})


def test_submit_exchange(peer, kx, ws, new_log):
    a = write(ws / "src/a.c", b"int main() { return 0; }\n" * 1000, 0o640)
    b = write(ws / "b.c", b"held by the server", 0o444)
    files = [{"id": 7, "file": "//p/src/a.c"}, {"id": 8, "file": "//p/b.c"}]
    peer.script(ok(workspace(ws)))
    peer.script(info(["//p/x", "//p/y"]), warning("careful"), reply("Debug", "skipped"),
                recv_env(files),
                expect_msg(), ok("ignored"), recv_env([False, True]),
                expect_msg(), expect_file(), expect_msg(),
                expect_msg(),
                final(12, ["//p/src/a.c", "//p/b.c"]))
    a_data, a_time, b_time = a.read_bytes(), mtime_ms(a), mtime_ms(b)

    result = kx.submit(["//p/src/", "b.c"], "fix \\ \"it\"", "\\.c$", 5, True)

    assert list(result.items()) == [("change", 12), ("file_list", ["//p/src/a.c", "//p/b.c"])]
    fetch, c = peer.connections
    assert fetch.code == 0x31
    assert c.request == submit_request(["//p/src/", "b.c"], "fix \\ \"it\"", "\\.c$", 5, True)
    assert c.messages == [
        send(compact([object_digest(a_data), object_digest(b"held by the server")])),
        send('{"id":7,"hash":"%s","modified":%d}' % (object_digest(a_data), a_time)),
        b"\x00",
        send('{"id":8,"hash":"%s","modified":%d}' % (object_digest(b"held by the server"), b_time)),
    ]
    assert c.files == [a_data]
    assert c.raw_files[0][:4] == b"\x28\xb5\x2f\xfd" and len(c.raw_files[0]) < len(a_data)
    # both marked read-only, their other permission bits kept
    assert (mode(a), mode(b)) == (0o440, 0o444)
    assert new_log() == ["INFO //p/x -- lock file.", "INFO //p/y -- lock file.", "WARN careful",
                         "INFO calculating file hash --> %s" % a, "INFO calculating file hash --> %s" % b,
                         "INFO sending file: %s" % a]


def test_defaults_and_an_empty_file_list(peer, kx, ws):
    peer.script(ok(workspace(ws)))
    peer.script(recv_env([]), expect_msg(), ok(""), recv_env([]), final(3))
    assert kx.submit() == {"change": 3, "file_list": []}
    c = peer.connections[1]
    assert c.request == submit_request()
    assert c.messages == [send("[]")]


def test_walk_stops_at_the_shorter_present_list(peer, kx, ws):
    a = write(ws / "a.c", b"a")
    b = write(ws / "b.c", b"b")
    peer.script(ok(workspace(ws)))
    peer.script(recv_env([{"id": 1, "file": "//p/a.c"}, {"id": 2, "file": "//p/b.c"}]),
                expect_msg(), ok(""), recv_env([True]), expect_msg(), final(4))
    assert kx.submit(["//p/"])["change"] == 4
    c = peer.connections[1]
    assert len(c.messages) == 2 and c.files == []
    assert is_read_only(a) and not is_read_only(b)


def test_file_changed_during_upload(peer, kx, ws):
    a = write(ws / "a.c", b"first file")
    b = write(ws / "b.c", b"original content")
    path = str(b)

    def edit(_conn):
        with open(path, "wb") as fh:
            fh.write(b"edited while submitting")

    peer.script(ok(workspace(ws)))
    peer.script(recv_env([{"id": 1, "file": "//p/a.c"}, {"id": 2, "file": "//p/b.c"}]),
                expect_msg(), run(edit), ok(""), recv_env([False, False]),
                expect_msg(), expect_file(), expect_msg(),
                expect_msg(), expect_file(), expect_msg())
    with pytest.raises(Exception) as e:
        kx.submit(["//p/"])
    assert e.value.args == ("local file is changed during submit.",)
    c = peer.connections[1]
    assert c.files == [b"first file", b"edited while submitting"]
    assert [c.messages[2], c.messages[4]] == [b"\x00", b"\x01"]
    # the file uploaded before the change stays read-only; the changed one is left alone
    assert is_read_only(a) and not is_read_only(b)


LOCK_REPLIES = [
    # (name, steps after the digest list, error text or a fragment of the JSON reader's text, log lines)
    ("lock holders", [err(["bob", None, "carol"])], ("is", LOCK_MESSAGE), ["ERROR bob", "ERROR carol"]),
    ("lock list not json", [err("locked by bob")], ("in", "line 1"), []),
    ("neither ok nor error", [warning("hm")], ("is", "unknown hash lock recv flag."), []),
    ("ok without recv", [ok(""), ok("")], ("is", "failed to receive if hash exists from server."), []),
    ("null in the present list", [ok(""), recv_env([None])], ("in", "null"), []),
    ("present list not a list", [ok(""), recv_env({"a": 1})], ("in", "line 1"), []),
]


@pytest.mark.parametrize("steps, expected, logged", [r[1:] for r in LOCK_REPLIES], ids=[r[0] for r in LOCK_REPLIES])
def test_digest_list_replies(peer, kx, ws, new_log, steps, expected, logged):
    a = write(ws / "a.c", b"a")
    peer.script(ok(workspace(ws)))
    peer.script(recv_env([{"id": 1, "file": "//p/a.c"}]), expect_msg(), *steps)
    with pytest.raises(Exception) as e:
        kx.submit(["//p/a.c"])
    if expected[0] == "is":
        assert e.value.args == (expected[1],)
    else:
        assert expected[1] in e.value.args[0]
    c = peer.connections[1]
    assert len(c.messages) == 1 and c.files == [] and not is_read_only(a)
    assert new_log()[1:] == logged  # after the hashing line


RESOLUTION = [
    # (name, archive path, error text; {root} stands for the workspace root)
    ("excluded", "//p/bin/tool", "//p/bin/tool -- disable path in workspace ws1"),
    ("not mapped", "//q/a.c", "//q/a.c -- not mapping in workspace ws1"),
    ("missing file", "//p/gone.c", "{root}/gone.c -- file doesn't exist"),
    ("parent component", "//p/../outside.c",
     "{root}/../outside.c -- client path contains a \"..\" component, refused"),
]


@pytest.mark.parametrize("arc, expected", [r[1:] for r in RESOLUTION], ids=[r[0] for r in RESOLUTION])
def test_resolution_fails_before_any_upload(peer, kx, ws, arc, expected):
    write(ws / "a.c", b"a")
    write(ws.parent / "outside.c", b"not part of the workspace")
    peer.script(ok(workspace(ws)))
    peer.script(recv_env([{"id": 1, "file": "//p/a.c"}, {"id": 2, "file": arc}]))
    with pytest.raises(Exception) as e:
        kx.submit(["//p/"])
    assert e.value.args == (expected.format(root=slashed(ws)),)
    assert peer.connections[1].messages == []
    assert not is_read_only(ws / "a.c")


@pytest.mark.parametrize("steps, expected", [
    ([err("no such pending")], "no such pending"),
    ([info("not a list")], None),
])
def test_replies_before_the_file_list(peer, kx, ws, steps, expected):
    peer.script(ok(workspace(ws)))
    peer.script(*steps)
    with pytest.raises(Exception) as e:
        kx.submit(["//p/"])
    if expected:
        assert e.value.args == (expected,)
    else:
        assert "line 1" in e.value.args[0]


def test_final_reply_other_than_recv(peer, kx, ws):
    peer.script(ok(workspace(ws)))
    peer.script(recv_env([]), expect_msg(), ok(""), recv_env([]), ok("submitted?"))
    with pytest.raises(Exception) as e:
        kx.submit()
    assert e.value.args == ("submitted?",)


ERROR_TEXTS = [
    # (server error text, raised text, lines logged under kxm::func::submit)
    ('["e1","e2"]', "got errors", ["e1", "e2"]),
    (' \n["only"]\t', "got errors", ["only"]),
    ("[]", "got errors", []),
    ('["q\\"x"]', '["q\\"x"]', []),
    ('["a"] tail', '["a"] tail', []),
    ('["a", 1]', '["a", 1]', []),
    ("plain", "plain", []),
]


@pytest.mark.parametrize("text, raised, logged", ERROR_TEXTS)
def test_server_error_lists_become_got_errors(peer, kx, ws, new_log, text, raised, logged):
    peer.script(ok(workspace(ws)))
    peer.script(err(text))
    with pytest.raises(Exception) as e:
        kx.submit()
    assert type(e.value) is Exception and e.value.args == (raised,)
    assert new_log() == ["ERROR " + line for line in logged]
