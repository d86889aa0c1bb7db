"""erase, lock and unlock: request bytes, reply handling, failures."""


import pytest

from peer import close, err, info, ok, recv_env, warning
from wire import HEAD, HEAD_WS, request_of_refused_call


REQUESTS = [
    ("erase", lambda kx: kx.erase(["//p/a", " C:\\x "], "r\"x"), 0x0A,
     HEAD + ',"arc_path_list":["//p/a"," C:\\\\x "],"rgx":"r\\"x"}'),
    ("erase empty", lambda kx: kx.erase(), 0x0A, HEAD + ',"arc_path_list":[],"rgx":""}'),
    ("lock", lambda kx: kx.lock(["//p/a"], [3, -1], "\x01"), 0x14,
     HEAD_WS + ',"path_list":["//p/a"],"pending_list":[3,-1],"rgx":"\\u0001"}'),
    ("lock pending only", lambda kx: kx.lock(pending_list=[5]), 0x14,
     HEAD_WS + ',"path_list":[],"pending_list":[5],"rgx":""}'),
    ("unlock", lambda kx: kx.unlock(["é"], [2], True, "x"), 0x27,
     HEAD_WS + ',"force":true,"path_list":["é"],"pending_list":[2],"rgx":"x"}'),
    ("unlock defaults", lambda kx: kx.unlock(["//p/a"]), 0x27,
     HEAD_WS + ',"force":false,"path_list":["//p/a"],"pending_list":[],"rgx":""}'),
]


@pytest.mark.parametrize("call, code, body", [r[1:] for r in REQUESTS], ids=[r[0] for r in REQUESTS])
def test_request_bytes(peer, kx, call, code, body):
    c = request_of_refused_call(peer, kx, call)
    assert c.request == bytes([3, code]) + body.encode()


@pytest.mark.parametrize("call", [lambda kx: kx.lock(), lambda kx: kx.unlock([], [], True)], ids=["lock", "unlock"])
def test_nothing_to_lock_sends_nothing(peer, kx, call):
    with pytest.raises(Exception) as e:
        call(kx)
    assert e.value.args == ("no files to lock",)
    assert peer.connections == []


def test_erase_result(peer, kx):
    peer.script(recv_env({"unable_to_deleted_file_list": ["//p/b"], "process_erasing_path_list": ["//p/", "//q/"]}))
    peer.script(recv_env({"process_erasing_path_list": [], "unable_to_deleted_file_list": []}))
    assert list(kx.erase(["//p/"]).items()) == [("erase_paths", ["//p/", "//q/"]),
                                                ("unable_to_delete_files", ["//p/b"])]
    assert kx.erase(["//p/"]) == {"erase_paths": [], "unable_to_delete_files": []}


@pytest.mark.parametrize("steps, text", [
    ([ok("erased")], "erased"),
    ([warning("careful"), recv_env({"process_erasing_path_list": [], "unable_to_deleted_file_list": []})],
     "careful"),
    ([close()], "failed to fill whole buffer"),
    ([recv_env({"process_erasing_path_list": []})], "missing field `unable_to_deleted_file_list`"),
])
def test_erase_failures(peer, kx, steps, text):
    peer.script(*steps)
    with pytest.raises(Exception) as e:
        kx.erase(["//p/"])
    assert text in e.value.args[0]
    assert len(peer.connections) == 1


@pytest.mark.parametrize("method", ["lock", "unlock"])
def test_lock_logs_warnings_and_returns_the_ok_list(peer, kx, config_dir, method):
    call = getattr(kx, method)
    peer.script(warning(f"{method} w1 5803"), warning(f"{method} w2 5803"), ok(["//p/a", "//p/b"]))
    peer.script(ok("[] \n"))
    assert call(["//p/"]) == ["//p/a", "//p/b"]
    assert call(["//p/"]) == []
    lines = [l.split("--", 3)[-1] for l in (config_dir / "kxm.log").read_text().splitlines()
             if f"{method} w" in l and "5803" in l]
    assert lines == [f"WARN {method} w1 5803", f"WARN {method} w2 5803"]


@pytest.mark.parametrize("steps, text", [
    ([err("held by bob")], "held by bob"),
    ([info("odd")], "odd"),
    ([recv_env(["//p/a"])], '["//p/a"]'),
    ([ok('["//p/a"] x')], "trailing characters"),
    ([ok('[1]')], "invalid type"),
    ([ok('{"a":1}')], "invalid type"),
])
def test_lock_failures(peer, kx, steps, text):
    for _ in range(2):
        peer.script(*steps)
    for call in (kx.lock, kx.unlock):
        with pytest.raises(Exception) as e:
            call(["//p/a"])
        assert text in e.value.args[0]
