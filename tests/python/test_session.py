"""Session methods and server information through the scripted peer."""
import json
import socket
import sqlite3

import pytest

import kxm
from peer import err, fault, ok, raw_content, recv_env, warning

HOST = socket.gethostname()


def tickets(config_dir):
    with sqlite3.connect(config_dir / "login_ticket.db") as db:
        return db.execute("select id, port, user, uid from login_ticket order by id").fetchall()


def history(config_dir):
    with sqlite3.connect(config_dir / "login_history.db") as db:
        return db.execute("select port, user, workspace, is_default from login_history order by id").fetchall()


def request(code, text):
    return bytes([3, code]) + text.encode()


def test_connect_sends_the_password_and_keeps_the_ticket(peer, kx, config_dir):
    peer.script(ok("T-1"))
    peer.script(ok("bye"))
    assert kx.connect() is None
    assert kx.logout() == "ok: bye"
    first, second = peer.connections
    assert first.request == request(0x15, f'{{"user":"alice","host":"{HOST}","uid":"","passwd":"pw"}}')
    assert first.client_closed
    assert second.request == request(0x16, f'{{"user":"alice","host":"{HOST}","uid":"T-1"}}')
    assert tickets(config_dir) == [(1, peer.address, "alice", "T-1")]
    assert history(config_dir) == [(peer.address, "alice", "ws1", 1)]


def test_connect_without_password_needs_a_stored_ticket(peer, clean_stores, config_dir):
    peer.script(ok("accepted"))
    k = kxm.KX(peer.address, "alice", "ws1", "")
    with pytest.raises(Exception) as caught:
        k.connect()
    assert caught.value.args == ("failed to get login ticket.",)
    assert peer.connections[0].json["passwd"] == ""
    assert tickets(config_dir) == []
    assert history(config_dir) == [(peer.address, "alice", "ws1", 1)]


def test_login_forms_and_default_history(peer, kx, config_dir):
    peer.script(ok("T-1"))
    peer.script(ok("still valid"))
    peer.script(ok("T-2"))
    assert kx.login("secret") == "ok: user alice login."
    assert kx.login() == "ok: still valid"
    kx.workspace = "ws2"
    assert kx.login(passwd="again") == "ok: user alice login."
    c = peer.connections
    assert c[0].json == {"user": "alice", "host": HOST, "uid": "", "passwd": "secret"}
    assert c[1].json == {"user": "alice", "host": HOST, "uid": "T-1", "passwd": ""}
    assert c[2].json["uid"] == "T-1"
    assert tickets(config_dir) == [(1, peer.address, "alice", "T-2")]
    assert history(config_dir) == [(peer.address, "alice", "ws1", 1), (peer.address, "alice", "ws2", 0)]

    peer.script(ok("x"))
    kx.workspace = "ws1"
    kx.login()
    assert len(history(config_dir)) == 2

    d = kxm.KX.new_with_default()
    assert (d.port, d.user, d.workspace) == (peer.address, "alice", "ws1")
    peer.script(ok("bye"))
    d.logout()
    assert peer.connections[-1].json["uid"] == "T-2"


def test_login_failure_changes_nothing(peer, kx, config_dir):
    peer.script(err("wrong password"))
    with pytest.raises(Exception) as caught:
        kx.login("bad")
    assert caught.value.args == ("wrong password",)
    assert tickets(config_dir) == [] and history(config_dir) == []


def test_identity_texts_are_normalised_but_stored_as_held(peer, clean_stores, config_dir):
    peer.script(ok("T-9"))
    k = kxm.KX(peer.address, " dom\\bob\u3000", "ws", "pw \\")
    assert k.login("pw \\") == "ok: user  dom\\bob\u3000 login."
    assert peer.connections[0].json_text == f'{{"user":"dom/bob","host":"{HOST}","uid":"","passwd":"pw \\\\"}}'
    assert tickets(config_dir) == [(1, peer.address, " dom\\bob\u3000", "T-9")]


NOT_A_DATABASE = b"this is not a database" * 100


@pytest.mark.parametrize("broken, call, text", [
    (["login_history.db"], lambda k: k.connect(), "failed to get login history file"),
    (["login_ticket.db"], lambda k: k.connect(), "failed to get login ticket file"),
    (["login_ticket.db", "login_history.db"], lambda k: k.login("pw"), "failed to get login history file"),
    (["login_ticket.db"], lambda k: k.login(), "failed to get login ticket file"),
    (["login_history.db"], lambda k: kxm.KX.new_with_default(), "failed to get login history file"),
    (["login_ticket.db"], lambda k: kxm.KX.new_with_default(), "failed to get login ticket file"),
])
def test_unreadable_store_fails_before_anything_is_sent(peer, kx, config_dir, broken, call, text):
    for name in broken:
        (config_dir / name).write_bytes(NOT_A_DATABASE)
    with pytest.raises(Exception) as caught:
        call(kx)
    assert caught.value.args == (text,)
    assert peer.connections == []


def test_default_login_survives_logout_and_may_lack_a_ticket(peer, kx, config_dir):
    peer.script(ok("T-1"))
    peer.script(ok("bye"))
    kx.connect()
    kx.logout()
    d = kxm.KX.new_with_default()
    peer.script(ok("bye"))
    d.logout()
    assert peer.connections[-1].json["uid"] == "T-1"

    with sqlite3.connect(config_dir / "login_ticket.db") as db:
        db.execute("delete from login_ticket")
    d = kxm.KX.new_with_default()
    peer.script(ok("accepted"))
    with pytest.raises(Exception) as caught:
        d.connect()
    assert caught.value.args == ("failed to get login ticket.",)
    assert peer.connections[-1].json == {"user": "alice", "host": HOST, "uid": "", "passwd": ""}


def test_new_with_default_without_history(clean_stores):
    with pytest.raises(Exception) as caught:
        kxm.KX.new_with_default()
    assert caught.value.args == ("no default login found.",)


@pytest.mark.parametrize("reply,result", [
    (ok("unlocked"), {"ok": "unlocked"}),
    (warning("not locked"), {"warning": "not locked"}),
    (err("no such user"), Exception("no such user")),
    (recv_env("odd"), Exception("odd")),
])
def test_unlock_login(peer, kx, reply, result):
    peer.script(reply)
    if isinstance(result, Exception):
        with pytest.raises(Exception) as caught:
            kx.unlock_login("bob")
        assert caught.value.args == result.args
    else:
        assert kx.unlock_login(name="bob") == result
    assert peer.connections[0].request == request(
        0x28, f'{{"user":"alice","host":"{HOST}","uid":"","name":"bob"}}')


def test_logout_error(peer, kx):
    peer.script(warning("already out"))
    with pytest.raises(Exception) as caught:
        kx.logout()
    assert caught.value.args == ("already out",)


SER_INFO = {"ser_version": "1.3.0", "ip_port": "10.0.0.1:7000", "arc_root": "/arc", "hash_data_root": "/data",
            "login_expired_time": 600, "login_failed_tolerance": 5, "login_failed_sleep": 18446744073709551615,
            "password_min_length": 8, "server_online_time": "3 days"}


def test_info_keys_in_order(peer, kx):
    shuffled = dict(reversed(list(SER_INFO.items())), extra=[1, {"a": None}])
    peer.script(ok(shuffled))
    result = kx.info()
    assert list(result.items()) == [
        ("ser_version", "1.3.0"), ("ip_port", "10.0.0.1:7000"), ("arc_root", "/arc"),
        ("hash_data_root", "/data"), ("login_expired_time minutes", 600), ("login_failed_tolerance", 5),
        ("login_failed_sleep", 18446744073709551615), ("password_min_length", 8),
        ("server_online_time", "3 days")]
    assert peer.connections[0].request == request(0x12, f'{{"user":"alice","host":"{HOST}","uid":""}}')


@pytest.mark.parametrize("change", [{"login_failed_sleep": -1}, {"password_min_length": 1.5},
                                    {"ser_version": None}])
def test_info_rejects_bad_records(peer, kx, change):
    peer.script(ok(dict(SER_INFO, **change)))
    with pytest.raises(Exception) as caught:
        kx.info()
    assert type(caught.value) is Exception and " at line 1 column " in caught.value.args[0]


TRANSPORT_FAULTS = [
    (fault("wrong_mark"), "content mark error."),
    (fault("is_end_2"), "unknown is_end value."),
    (fault("size_8193"), "invalid size."),
    (fault("wrong_total", b"abc"), "nonequal size."),
    (fault("upper_digest", b"abc"), "nonequal file hash."),
    (fault("cut", b"abcdefgh"), "failed to fill whole buffer"),
    (fault("empty_close"), "failed to fill whole buffer"),
    (raw_content(b"\xff\xfe"), "invalid utf-8 sequence of 1 bytes from index 0"),
    (raw_content(b'{"mf":"Ok","detail":"\xe2\x82'), "incomplete utf-8 byte sequence from index 21"),
]


@pytest.mark.parametrize("step,text", TRANSPORT_FAULTS)
def test_transport_faults_reach_python(peer, kx, step, text):
    peer.script(step)
    with pytest.raises(Exception) as caught:
        kx.logout()
    assert caught.value.args == (text,)


@pytest.mark.parametrize("reply", [b'{"mf":"ok","detail":""}', b'{"mf":"Ok"}', b'{"mf":"Ok","detail":""} x',
                                   b'{"mf":"Ok","detail":"","mf":"Ok"}', b'["Ok"]', b'["Ok","",1]',
                                   b'{"mf":"Ok","detail":null}', b'{"mf":"Ok","detail":""}\f'])
def test_malformed_envelopes_fail_with_the_reader_text(peer, kx, reply):
    peer.script(raw_content(reply))
    with pytest.raises(Exception) as caught:
        kx.logout()
    assert " at line 1 column " in caught.value.args[0]


def test_free_text_is_escaped_only_where_json_needs_it(peer, kx):
    peer.script(ok("T-1"))
    kx.login(' q"\t\x01\x1f\x7f/\u00e9\\ ')
    assert peer.connections[0].request.endswith(b'"passwd":" q\\"\\t\\u0001\\u001f\x7f/\xc3\xa9\\\\ "}')


@pytest.mark.parametrize("reply", [b'{"detail":"bye","extra":1,"mf":"Ok"}\n', b'["Ok","bye"]',
                                   b' {"mf" : "Ok",\r\n"detail":"by\\u0065"} \t'])
def test_envelope_members_in_any_order_and_trailing_newline(peer, kx, reply):
    peer.script(raw_content(reply))
    assert kx.logout() == "ok: bye"


@pytest.mark.parametrize("address,text", [
    ("nocolon", "invalid socket address"),
    ("localhost:99999", "invalid port value"),
    ("localhost:x", "invalid port value"),
    (":1666", "could not resolve to any addresses"),
])
def test_address_errors(address, text, clean_stores):
    with pytest.raises(Exception) as caught:
        kxm.KX(address, "u", "w").logout()
    assert caught.value.args == (text,)


def test_refused_connection_names_the_os_error(clean_stores):
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    with pytest.raises(Exception) as caught:
        kxm.KX(f"127.0.0.1:{port}").info()
    assert caught.value.args[0].endswith("(os error 111)")


def test_password_never_reaches_the_log(peer, kx, config_dir):
    peer.script(ok("T-1"))
    kx.login("hunter2-secret")
    assert "hunter2-secret" not in (config_dir / "kxm.log").read_text()
    assert json.loads(peer.connections[0].json_text)["passwd"] == "hunter2-secret"
