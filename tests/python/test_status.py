"""status: request bytes, key order, local time texts, the read-until-Ok loop."""


import pytest

from peer import close, err, info, ok, recv_env, warning
from wire import HEAD_WS, local_text


HOST_ITEM = {"id": 1, "user": "bob", "host": "h2", "workspace": "w2"}
FULL_ITEM = {
    "arc_file": "//p/a.c", "client_file": "C:/ws/a.c", "self_edit_pending": 3, "self_edit_op": "edit",
    "other_edit_pending_list": [4, -5], "other_edit_op_list": ["add", "delete"],
    "other_edit_host_item_list": [HOST_ITEM, HOST_ITEM], "self_lock_pending": 6, "other_lock_pending": 7,
    "other_lock_host_item": HOST_ITEM, "version_count": 9, "mod_time": 1_700_000_000_250, "version": 8,
    "hash": "ab" * 64, "size": 2**64 - 1, "change": 11, "submit_time": 1_700_000_001_000, "last_is_deleted": False,
}


def test_request_bytes_and_empty_list(peer, kx):
    with pytest.raises(Exception) as e:
        kx.status()
    assert e.value.args == ("no files to check status",)
    assert peer.connections == []
    peer.script(ok([]))
    assert kx.status(["//p/a", " C:\\ws\\b ", "é"], ".*\\.c") == []
    [c] = peer.connections
    assert c.request == bytes([3, 0x24]) + (
        HEAD_WS + ',"path_list":["//p/a"," C:\\\\ws\\\\b ","é"],"rgx":".*\\\\.c"}').encode()


def test_items_become_dicts_in_key_order(peer, kx):
    reordered = dict(reversed(list(FULL_ITEM.items())), unknown={"x": [1]})
    nulls = {k: None for k in FULL_ITEM if k != "arc_file"}
    peer.script(warning("before"), ok([FULL_ITEM, {"arc_file": "//p/b"}, dict(nulls, arc_file="//p/c"), reordered]))
    full = [
        ("arc_file", "//p/a.c"), ("client_file", "C:/ws/a.c"), ("self_edit_pending", 3), ("self_edit_op", "edit"),
        ("other_edit_pending_list", [4, -5]), ("other_edit_op_list", ["add", "delete"]),
        ("self_lock_pending", 6), ("other_lock_pending", 7), ("current version", 8), ("version count", 9),
        ("sync time", local_text(1_700_000_000_250)), ("hash", "ab" * 64), ("size", 2**64 - 1),
        ("current_change", 11), ("submit_time", local_text(1_700_000_001_000)), ("last_is_deleted", False),
    ]
    result = kx.status(["//p/"])
    assert [list(d.items()) for d in result] == [full, [("arc_file", "//p/b")], [("arc_file", "//p/c")], full]
    assert repr(result[0]["last_is_deleted"]) == "False"


@pytest.mark.parametrize("ms", [0, 1500, -1, -1000, 86_400_000 * 366 + 7])
def test_local_time_text(peer, kx, ms):
    peer.script(ok([{"arc_file": "//p/a", "mod_time": ms, "submit_time": ms}]))
    [d] = kx.status(["//p/a"])
    assert d["sync time"] == d["submit_time"] == local_text(ms)


def test_local_time_text_form(peer, kx):
    peer.script(ok([{"arc_file": "//p/a", "mod_time": 1500, "submit_time": 2000}]))
    [d] = kx.status(["//p/a"])
    assert d["sync time"].endswith(":01.500") and len(d["sync time"]) == 23
    assert d["submit_time"].endswith(":02") and len(d["submit_time"]) == 19


# (name, steps, error text; None for a JSON reader text)
ENDINGS = [
    ("errors then close", [err("first"), warning("w"), err("second"), info("i"), close()], "second"),
    ("warning then close", [warning("only a warning"), close()], ""),
    ("close at once", [close()], ""),
    ("ok not a list", [ok({"arc_file": "//p/a"})], None),
    ("ok trailing text", [ok('[{"arc_file":"//p/a"}] x')], None),
    ("item without arc_file", [ok([{"client_file": "C:/a"}])], None),
    ("size negative", [ok([{"arc_file": "//p/a", "size": -1}])], None),
]


@pytest.mark.parametrize("steps, text", [r[1:] for r in ENDINGS], ids=[r[0] for r in ENDINGS])
def test_failures(peer, kx, steps, text):
    peer.script(*steps)
    with pytest.raises(Exception) as e:
        kx.status(["//p/a"])
    if text is None:
        assert " at line " in e.value.args[0]
    else:
        assert e.value.args == (text,)


def test_everything_before_ok_goes_to_the_log(peer, kx, config_dir):
    peer.script(err("e 4417"), warning("w 4417"), info("i 4417"), recv_env("r 4417"), ok([{"arc_file": "//p/a"}]))
    assert kx.status(["//p/a"]) == [{"arc_file": "//p/a"}]
    lines = [l.split("--", 3)[-1] for l in (config_dir / "kxm.log").read_text().splitlines() if "4417" in l]
    assert lines == ["ERROR e 4417", "WARN w 4417", "ERROR i 4417", "ERROR r 4417"]
