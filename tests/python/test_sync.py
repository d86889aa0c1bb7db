"""sync: request bytes, skip flags, downloads placed read-only with their time
reports, deletions, temporary names, and the failures that must leave local
files whole."""

import json
import os
import time

import pytest

from peer import (FILE, INNER_NONE, compress, end_frame, envelope, err, expect_msg, fault, frame_header,
                  ok, raw_content, recv_env, run, send_file, send_raw, sync_list, warning)
from wire import HOST



def mtime_ms(path):
    return os.stat(path).st_mtime_ns // 1_000_000


def read_only(path):
    return os.stat(path).st_mode & 0o222 == 0


def report(path):
    return envelope("Send", str(mtime_ms(path)))


def flags(*values):
    return envelope("Send", "[" + ",".join("true" if v else "false" for v in values) + "]")


def leftovers(root):
    return sorted(os.path.relpath(os.path.join(d, n), root)
                  for d, _, names in os.walk(root) for n in names if ".kxt" in n)


def existing(path, text, ro=True):
    path.parent.mkdir(parents=True, exist_ok=True)
    path.write_text(text)
    if ro:
        path.chmod(0o444)
    return mtime_ms(path)


def entry(file_id, path, **fields):
    return {"file_id": file_id, "arc_file": "//p/" + path.name, "cli_file": str(path), **fields}


def test_request_bytes_and_replies_without_files(peer, kx):
    with pytest.raises(Exception) as e:
        kx.sync()
    assert e.value.args == ("no files to sync",)
    assert peer.connections == []

    peer.script(err("e1"), warning("w1"), ok("up to date"))
    assert kx.sync([" //p/a ", "C:\\ws\\é"], [3, -1], False, ".*\\.c") == []
    peer.script(recv_env(sync_list([])), expect_msg())
    assert kx.sync(change_list=[7]) == []
    peer.script(recv_env("QU!D"))
    with pytest.raises(Exception) as e:
        kx.sync(["//p/a"], force=True)
    assert e.value.args == ("failed to decode syn file list bytes, err: invalid symbol 33 at offset 2",)

    peer.wait()  # the client may give up before the peer has taken the last connection in
    first, second, third = peer.connections
    assert first.request == bytes([3, 0x26]) + (
        '{"user":"alice","host":%s,"uid":"","change_list":[3,-1],"force":false,"workspace":"ws1",'
        '"path_list":[" //p/a ","C:\\\\ws\\\\é"],"rgx":".*\\\\.c"}' % HOST).encode()
    assert first.messages == []
    assert second.json_text.endswith('"change_list":[7],"force":false,"workspace":"ws1","path_list":[],"rgx":""}')
    assert second.messages == [flags()]
    assert '"force":true' in third.json_text and third.messages == []


def test_files_placed_read_only_with_time_reports_and_deletions(peer, kx, tmp_path):
    ws = tmp_path / "ws"
    old, new, gone, gone2, never = (ws / "old.txt", ws / "sub" / "dir" / "new.c", ws / "gone.txt",
                                    ws / "gone2.txt", ws / "never.txt")
    big = os.urandom(20000) + b"tail"
    files = [
        entry(1, old, version=3, local_mod_time=existing(old, "old"), size=7, hash="h1"),
        entry(2, gone, version=4, local_mod_time=existing(gone, "bye")),
        entry(3, new, hash="h3"),
        entry(4, gone2, version=5, local_mod_time=existing(gone2, "bye2", ro=False), size=INNER_NONE,
              hash=INNER_NONE),
        entry(5, never, version=1),
    ]
    peer.script(recv_env(sync_list(files)), expect_msg(),
                recv_env("1"), send_file(b"new old"), recv_env("2"), recv_env("3"), send_file(big),
                recv_env("4"), recv_env("5"))

    result = kx.sync([str(ws) + "/..."])

    assert [list(d.items()) for d in result] == [
        [("arc", "//p/old.txt"), ("local", str(old)), ("version", "3")],
        [("arc", "//p/new.c"), ("local", str(new)), ("version", "")],
    ]
    assert old.read_bytes() == b"new old" and new.read_bytes() == big
    assert read_only(old) and read_only(new)
    assert not gone.exists() and not gone2.exists() and not never.exists()
    assert leftovers(ws) == []
    [c] = peer.connections
    assert c.messages == [flags(False, False, False, False, False), report(old), report(new)]


@pytest.mark.parametrize("shift, warning_text", [
    (1, " -- local file has been modified, ignore"),
    (None, " -- different local file exists, ignore"),
])
def test_locally_changed_file_is_skipped_with_warning(peer, kx, tmp_path, config_dir, shift, warning_text):
    mine = tmp_path / "ws" / "mine.txt"
    written = existing(mine, "my edit", ro=False)
    remembered = None if shift is None else written + shift
    peer.script(recv_env(sync_list([entry(9, mine, version=2, local_mod_time=remembered, hash="h")])),
                expect_msg(), recv_env("9"))

    assert kx.sync([str(mine)]) == []

    assert mine.read_text() == "my edit" and mtime_ms(mine) == written
    [c] = peer.connections
    assert c.messages == [flags(True)]
    log_lines = (config_dir / "kxm.log").read_text().splitlines()
    assert any(line.endswith("WARN " + str(mine) + warning_text) for line in log_lines)


def test_force_overwrites_local_changes_without_flags(peer, kx, tmp_path):
    mine = tmp_path / "ws" / "mine.txt"
    existing(mine, "my edit", ro=False)
    peer.script(recv_env(sync_list([entry(12, mine, version=6, local_mod_time=1, hash="h")])),
                recv_env("12"), send_file(b"theirs"))

    assert kx.sync([str(mine)], force=True) == [{"arc": "//p/mine.txt", "local": str(mine), "version": "6"}]

    assert mine.read_bytes() == b"theirs" and read_only(mine)
    [c] = peer.connections
    assert c.json["force"] is True
    assert c.messages == [report(mine)]


@pytest.mark.parametrize("taken, expected", [
    (["a.c.kxt"], "a.c.kxt0"),
    (["a.c.kxt", "a.c.kxt0"], "a.c.kxt1"),
])
def test_leftover_temporary_file_gets_a_counter(peer, kx, tmp_path, taken, expected):
    ws = tmp_path / "ws"
    ws.mkdir()
    for name in taken:
        (ws / name).write_text("leftover " + name)
    target = ws / "a.c"
    seen_file = tmp_path / "seen.json"
    content = compress(b"content of a.c" * 100)
    half = len(content) // 2

    def watch(_rec):
        deadline = time.monotonic() + 5
        while not (ws / expected).exists() and time.monotonic() < deadline:
            time.sleep(0.01)
        seen_file.write_text(json.dumps(sorted(os.listdir(ws))))

    peer.script(recv_env(sync_list([entry(1, target, version=1, hash="h")])), expect_msg(), recv_env("1"),
                send_raw(frame_header(FILE, 0, half) + content[:half]), run(watch),
                send_raw(frame_header(FILE, 0, len(content) - half) + content[half:] + end_frame(content, FILE)))

    assert kx.sync([str(target)]) == [{"arc": "//p/a.c", "local": str(target), "version": "1"}]

    assert json.loads(seen_file.read_text()) == sorted(taken + [expected])
    assert target.read_bytes() == b"content of a.c" * 100
    assert sorted(os.listdir(ws)) == sorted(taken + ["a.c"])
    assert all((ws / name).read_text() == "leftover " + name for name in taken)


@pytest.mark.parametrize("force, announcement, error", [
    (False, recv_env("7"), "unmatch file id, current id:3, recv id:7"),
    (True, recv_env("03"), "unmatch file id, current id:3, recv id:03"),
    (True, ok("3"), "unmatch file id, current id:3, recv id:3"),
    (False, warning("3"), "failed to get file's changed status from client."),
])
def test_file_announced_out_of_order_fails_after_earlier_files_placed(peer, kx, tmp_path, force,
                                                                      announcement, error):
    ws = tmp_path / "ws"
    one, two, three = ws / "1.txt", ws / "2.txt", ws / "3.txt"
    files = [entry(i, p, version=i, hash="h") for i, p in enumerate((one, two, three), 1)]
    steps = [recv_env(sync_list(files))] + ([] if force else [expect_msg()])
    peer.script(*steps, recv_env("1"), send_file(b"one"), recv_env("2"), send_file(b"two"), announcement)

    with pytest.raises(Exception) as e:
        kx.sync([str(ws) + "/..."], [], force)

    assert e.value.args == (error,)
    assert one.read_bytes() == b"one" and two.read_bytes() == b"two"
    assert read_only(one) and read_only(two) and not three.exists()
    assert leftovers(ws) == []
    [c] = peer.connections
    assert c.messages[-2:] == [report(one), report(two)]


def test_client_path_climbing_out_is_refused_before_anything_is_written(peer, kx, tmp_path):
    ws = tmp_path / "ws"
    first = ws / "first.txt"
    victim = tmp_path / "victim.txt"
    victim.write_text("precious")
    climbing = str(ws) + "/../victim.txt"
    files = [entry(1, first, version=1, hash="h"),
             {"file_id": 2, "arc_file": "//p/victim.txt", "cli_file": climbing, "version": 1}]
    peer.script(recv_env(sync_list(files)))

    with pytest.raises(Exception) as e:
        kx.sync([str(ws) + "/..."])

    assert e.value.args == (climbing + ' -- client path contains a ".." component, refused',)
    assert victim.read_text() == "precious"
    assert not ws.exists()
    [c] = peer.connections
    assert c.messages == []


CONTENT = compress(b"server content " * 50)


@pytest.mark.parametrize("delivery, error", [
    (fault("cut", CONTENT, FILE), "failed to fill whole buffer"),
    (fault("upper_digest", CONTENT, FILE), "nonequal file hash."),
    (fault("wrong_total", CONTENT, FILE), "nonequal size."),
    (raw_content(CONTENT[: len(CONTENT) // 2], FILE), "incomplete frame"),
    (raw_content(b"not a zstd stream", FILE), "Unknown frame descriptor"),
])
def test_failed_transfer_keeps_the_local_file_and_removes_the_temporary(peer, kx, tmp_path, delivery, error):
    ws = tmp_path / "ws"
    kept = ws / "kept.txt"
    stamp = existing(kept, "synced earlier")
    peer.script(recv_env(sync_list([entry(4, kept, version=2, local_mod_time=stamp, hash="h")])),
                expect_msg(), recv_env("4"), delivery)

    with pytest.raises(Exception) as e:
        kx.sync([str(kept)])

    assert e.value.args == (error,)
    assert kept.read_text() == "synced earlier" and mtime_ms(kept) == stamp
    assert sorted(os.listdir(ws)) == ["kept.txt"]
    [c] = peer.connections
    assert c.messages == [flags(False)]


@pytest.mark.parametrize("user_action, synced_before, placed, folder", [
    ("edit", True, False, "."),
    ("create", False, False, "."),
    ("create", False, False, "new"),  # in a folder that was missing when the sync looked
    ("remove", True, True, "."),
])
def test_file_changed_during_the_sync_is_not_replaced(peer, kx, tmp_path, user_action, synced_before, placed,
                                                      folder):
    (tmp_path / "ws").mkdir()
    ws = tmp_path / "ws" / folder
    mine = ws / "mine.txt"
    stamp = existing(mine, "synced earlier", ro=False) if synced_before else None

    def user_acts(_rec):
        if user_action == "remove":
            mine.unlink()
            return
        ws.mkdir(exist_ok=True)
        mine.write_text("edited meanwhile")
        os.utime(mine, ns=(time.time_ns(), ((stamp or 0) + 5000) * 1_000_000))

    peer.script(recv_env(sync_list([entry(1, mine, version=2, local_mod_time=stamp, hash="h")])),
                expect_msg(), run(user_acts), recv_env("1"), send_file(b"server"))

    if placed:
        assert kx.sync([str(mine)]) == [{"arc": "//p/mine.txt", "local": str(mine), "version": "2"}]
        assert mine.read_text() == "server"
    else:
        with pytest.raises(Exception) as e:
            kx.sync([str(mine)])
        assert e.value.args == (str(mine) + " -- local file has been modified during sync, not replaced",)
        assert mine.read_text() == "edited meanwhile"
    assert sorted(os.listdir(ws)) == ["mine.txt"]
    [c] = peer.connections
    assert c.messages[0] == flags(False)
    assert c.messages[1:] == ([report(mine)] if placed else [])


def test_failure_placing_the_third_of_five_files_keeps_the_first_two(peer, kx, tmp_path):
    ws = tmp_path / "ws"
    paths = [ws / f"{i}.txt" for i in range(1, 6)]
    (ws / "3.txt" / "inside").mkdir(parents=True)  # a folder where the third file goes
    files = [entry(i, p, version=i, hash="h") for i, p in enumerate(paths, 1)]
    steps = [recv_env(sync_list(files))]
    for i in range(1, 6):
        steps += [recv_env(str(i)), send_file(b"content %d" % i)]
    peer.script(*steps)

    with pytest.raises(Exception) as e:
        kx.sync([str(ws) + "/..."], force=True)

    assert e.value.args == ("Is a directory (os error 21)",)
    assert [p.read_bytes() for p in paths[:2]] == [b"content 1", b"content 2"]
    assert (ws / "3.txt" / "inside").is_dir()
    assert not paths[3].exists() and not paths[4].exists()
    assert leftovers(ws) == []
    [c] = peer.connections
    assert c.messages == [report(paths[0]), report(paths[1])]
    # The client may stop reading before the last contents are sent.
    c.errors.clear()
    c.error = None
