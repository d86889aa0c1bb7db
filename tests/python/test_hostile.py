"""Replies of a hostile server: local paths that are relative or not in normal
form, oversized and endless messages, and file contents that decode past (or
short of) their declared size.  Each is refused with its error before anything
is written, deleted or left behind outside the temporary-name rules."""

import os
import pathlib
import re
import sys

import pytest

import zstandard

from peer import FILE, ok, raw_content, recv_env, send_file, stream_frames, sync_list, warning
from wire import slashed

MESSAGE_LIMIT = 1 << 30
TOO_LARGE = "message content exceeds the limit of %d bytes, refused" % MESSAGE_LIMIT

REASONS = {
    "relative": "is not absolute",
    "leading blank": "has surrounding white space or backslashes",
    "backslashes": "has surrounding white space or backslashes",
    "current component": 'contains a "." component',
    "parent component": 'contains a ".." component',
}
CASES = list(REASONS)


def refusal(path, case):
    return "%s -- client path %s, refused" % (path, REASONS[case])


def named_path(case, ws):
    """A local path as a server could name it in a sync list or a delete reply.
    (On Windows, where "\\" separates components, a path from a drive letter
    may have it; the path from the drive's root may not.)"""
    return {
        "relative": "x.c",
        "leading blank": " " + str(ws / "x.c"),
        "backslashes": os.path.splitdrive(str(ws / "x.c"))[1].replace("/", "\\"),
        "current component": str(ws) + "/./x.c",
        "parent component": str(ws) + "/sub/../x.c",
    }[case]


def mapped_path(case, ws):
    """(workspace root, archive path, the local path the mapping //p/-->/ gives)."""
    root, arc = {
        "relative": ("rel", "//p/x.c"),
        "leading blank": (str(ws), " //p/x.c"),
        "backslashes": (str(ws), "\\\\p\\x.c"),
        "current component": (str(ws), "//p/./x.c"),
        "parent component": (str(ws), "//p/sub/../x.c"),
    }[case]
    # Mapped, the root is spelt as the client joins paths: with "/".
    local = {"relative": "rel/x.c", "leading blank": arc, "backslashes": arc}.get(case, slashed(root) + arc[3:])
    return root, arc, local


def workspace(root):
    return {"id": 1, "name": "ws1", "root": str(root), "mapping": "//p/-->/", "description": "", "lock": 0,
            "user": "alice", "host": "h", "time": 0}


def mtime_ms(path):
    return os.stat(path).st_mtime_ns // 1_000_000


def snapshot(top):
    """Every file and folder below top with its mode, and each file's bytes."""
    out = {}
    for d, dirs, names in os.walk(top):
        for name in dirs + names:
            p = os.path.join(d, name)
            st = os.lstat(p)
            body = open(p, "rb").read() if os.path.isfile(p) else None
            out[os.path.relpath(p, top)] = (st.st_mode, body)
    return out


@pytest.fixture
def place(tmp_path, monkeypatch):
    """A workspace folder and a current folder (where a relative path would
    land), both inside tmp_path; returns (ws, cwd)."""
    ws, cwd = tmp_path / "ws", tmp_path / "cwd"
    (ws / "sub").mkdir(parents=True)
    cwd.mkdir()
    monkeypatch.chdir(cwd)
    return ws, cwd


def no_windows_file_has(path):
    """Whether the path can name no file a test can make on Windows: a network
    share, a ":" past the drive, or a component ending in a blank (which the
    system strips)."""
    if re.match(r"[\\/]{2}", path):
        return True
    rest = os.path.splitdrive(path)[1]
    return ":" in rest or any(part.endswith(" ") for part in re.split(r"[\\/]", rest))


def victim(cwd, path, mode=0o644):
    """The file that path names from the current folder, created with content;
    None on Windows when the path can name no file there."""
    target = pathlib.Path(os.path.join(cwd, path))
    if sys.platform == "win32" and no_windows_file_has(str(target)):
        return None
    target.parent.mkdir(parents=True, exist_ok=True)
    target.write_bytes(b"precious")
    target.chmod(mode)
    return target


# ---------------------------------------------------------------- local paths


@pytest.mark.parametrize("force", [False, True], ids=["download", "forced deletion"])
@pytest.mark.parametrize("case", CASES)
def test_sync_refuses_the_path_before_anything_is_written(peer, kx, place, tmp_path, case, force):
    ws, cwd = place
    path = named_path(case, ws)
    if force:
        target = victim(cwd, path)
        record = {"file_id": 2, "arc_file": "//p/x.c", "cli_file": path, "version": 3}
    else:
        record = {"file_id": 2, "arc_file": "//p/x.c", "cli_file": path, "version": 3, "size": 1, "hash": "h"}
    first = {"file_id": 1, "arc_file": "//p/a.c", "cli_file": str(ws / "a.c"), "version": 1, "hash": "h"}
    before = snapshot(tmp_path)
    peer.script(recv_env(sync_list([first, record])))

    with pytest.raises(Exception) as e:
        kx.sync(["//p/..."], force=force)

    assert e.value.args == (refusal(path, case),)
    assert snapshot(tmp_path) == before
    if force and target:
        assert target.read_bytes() == b"precious"
    [c] = peer.connections
    assert c.messages == []


@pytest.mark.parametrize("case", CASES)
def test_delete_refuses_the_path_before_deleting_anything(peer, kx, place, tmp_path, case):
    ws, cwd = place
    path = named_path(case, ws)
    target = victim(cwd, path)
    kept = victim(ws, "kept.c")
    items = [{"arc_file": "//p/kept.c", "client_file": str(kept), "mod_time": mtime_ms(kept)},
             {"arc_file": "//p/x.c", "client_file": path, "mod_time": mtime_ms(target) if target else 0}]
    before = snapshot(tmp_path)
    peer.script(recv_env({"pending": 1, "delete_item_list": items}))

    with pytest.raises(Exception) as e:
        kx.delete(["//p/..."])

    expected = (path + ' -- refused to delete a path with a ".." component' if case == "parent component"
                else refusal(path, case))
    assert e.value.args == (expected,)
    assert snapshot(tmp_path) == before


def _shelve_get(kx, peer, arc):
    peer.script(recv_env([arc]), recv_env({"index": 0, "path": arc}))
    return kx.shelve_get(6)


def _submit(kx, peer, arc):
    peer.script(recv_env([{"id": 1, "file": arc}]))
    return kx.submit(["//p/..."])


def _edit(kx, peer, arc):
    peer.script(recv_env({"pending": 1, "arc_file_list": [arc]}))
    return kx.edit(["//p/x.c"])


def _revert(kx, peer, arc):
    peer.script(ok([[arc, "edit"]]))
    return kx.revert(["//p/x.c"])


# (command, mode of the file at the local path beforehand, or None for no file)
MAPPED_COMMANDS = [("shelve_get", _shelve_get, None), ("submit", _submit, 0o644), ("edit", _edit, 0o444),
                   ("revert", _revert, 0o644)]


@pytest.mark.parametrize("command, local_mode", [c[1:] for c in MAPPED_COMMANDS],
                         ids=[c[0] for c in MAPPED_COMMANDS])
@pytest.mark.parametrize("case", CASES)
def test_mapped_commands_refuse_the_path_before_touching_it(peer, kx, place, tmp_path, case, command,
                                                             local_mode):
    ws, cwd = place
    root, arc, local = mapped_path(case, ws)
    if local_mode is not None:
        victim(cwd, local, local_mode)
    before = snapshot(tmp_path)
    peer.script(ok(workspace(root)))

    with pytest.raises(Exception) as e:
        command(kx, peer, arc)

    assert e.value.args == (refusal(local, case),)
    assert snapshot(tmp_path) == before


# ---------------------------------------------------------------- message size


def _sync_reply(kx, peer, ws, steps):
    peer.script(*steps)
    return kx.sync(["//p/..."])


def _delete_reply(kx, peer, ws, steps):
    peer.script(*steps)
    return kx.delete(["//p/..."])


def _shelve_get_reply(kx, peer, ws, steps):
    peer.script(ok(workspace(ws)))
    peer.script(*steps)
    return kx.shelve_get(6)


# Each command's reply reader once, and both kinds of message: one that ends
# past the limit and one that never ends. A gibibyte takes seconds to stream.
MESSAGE_CASES = [("sync", _sync_reply, True), ("sync", _sync_reply, False), ("delete", _delete_reply, True),
                 ("shelve_get", _shelve_get_reply, False)]


@pytest.mark.parametrize("command, end", [c[1:] for c in MESSAGE_CASES],
                         ids=["%s-%s" % (c[0], "oversized" if c[2] else "endless") for c in MESSAGE_CASES])
def test_message_past_the_limit_is_refused_as_it_arrives(peer, kx, place, tmp_path, command, end):
    ws, _ = place
    before = snapshot(tmp_path)
    size = MESSAGE_LIMIT + 1 if end else 4 * MESSAGE_LIMIT

    with pytest.raises(Exception) as e:
        command(kx, peer, ws, [stream_frames(size, end=end)])

    assert e.value.args == (TOO_LARGE,)
    assert snapshot(tmp_path) == before
    c = peer.connections[-1]
    assert c.client_closed
    # The client stopped reading at the limit; what else was sent sat in socket buffers.
    assert c.streamed < MESSAGE_LIMIT + (64 << 20)


# ---------------------------------------------------------------- declared sizes


def zstd_bomb(decoded_size):
    """A small zstd stream of decoded_size zero bytes that does not declare its size."""
    compressor = zstandard.ZstdCompressor(level=1, write_content_size=False).compressobj()
    block = bytes(1 << 20)
    out = bytearray()
    for _ in range(decoded_size // len(block)):
        out += compressor.compress(block)
    return bytes(out + compressor.flush())


BOMB = zstd_bomb(256 << 20)


@pytest.mark.parametrize("declared, content, error", [
    (4096, None, "{t} -- content is larger than its declared size of 4096 bytes, refused"),
    (4, b"12345", "{t} -- content is larger than its declared size of 4 bytes, refused"),
    (1000, b"short", "{t} -- content of 5 bytes is shorter than its declared size of 1000 bytes"),
    (-1, b"", "{t} -- declared size -1 is negative, refused"),
], ids=["zstd bomb", "one byte over", "shortfall", "negative size"])
def test_download_must_match_its_declared_size(peer, kx, place, tmp_path, declared, content, error):
    ws, _ = place
    target = ws / "x.c"
    before = snapshot(tmp_path)
    delivery = raw_content(BOMB, FILE) if content is None else send_file(content)
    record = {"file_id": 1, "arc_file": "//p/x.c", "cli_file": str(target), "version": 1, "size": declared,
              "hash": "h"}
    # A negative size is refused with the list, before any file is announced.
    peer.script(recv_env(sync_list([record])), *([] if declared < 0 else [recv_env("1"), delivery]))

    with pytest.raises(Exception) as e:
        kx.sync([str(target)], force=True)

    assert e.value.args == (error.format(t=target),)
    assert snapshot(tmp_path) == before
    [c] = peer.connections
    assert c.messages == []
