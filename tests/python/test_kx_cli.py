"""The kx command line through the scripted peer: arguments to requests,
identity, passwords, output for people and for scripts, failures."""

import io
import json
import os
import socket
import sys

import pytest

from kxcli import main as cli
from kxcli.catalogue import METHODS
from peer import err, ok
from test_admin import USER, USER_DICT


@pytest.fixture
def kx_cmd(peer, clean_stores, capsys, monkeypatch):
    """Runs kx in this process as alice on ws1 against the peer:
    returns (exit code, standard output, standard error)."""
    for name in ("KX_PORT", "KX_USER", "KX_WORKSPACE", "KX_CONNECT_TIMEOUT", "KX_STALL_TIMEOUT"):
        monkeypatch.delenv(name, raising=False)

    def run(*argv, identity=True, stdin=""):
        monkeypatch.setattr(sys, "stdin", io.StringIO(stdin))
        args = (["-p", peer.address, "-u", "alice", "-w", "ws1"] if identity else []) + list(argv)
        code = cli.main(args)
        out = capsys.readouterr()
        return code, out.out, out.err
    return run


def test_help_lists_every_command(capsys):
    with pytest.raises(SystemExit) as done:
        cli.main(["--help"])
    assert done.value.code == 0
    text = capsys.readouterr().out
    listed = {line.split()[0] for line in text.splitlines() if line.startswith("    ") and line.split()}
    assert {m.replace("_", "-") for m in METHODS} <= listed
    assert len(METHODS) == 51


def test_help_gives_the_timeouts_kx_sets(capsys):
    with pytest.raises(SystemExit):
        cli.main(["--help"])
    text = " ".join(capsys.readouterr().out.split())
    assert ("within KX_CONNECT_TIMEOUT seconds (default here 30) or has sent or read nothing for "
            "KX_STALL_TIMEOUT seconds (default here 300)") in text


@pytest.mark.parametrize("given, seen", [
    ({}, {"KX_CONNECT_TIMEOUT": "30", "KX_STALL_TIMEOUT": "300"}),
    ({"KX_STALL_TIMEOUT": "7"}, {"KX_CONNECT_TIMEOUT": "30", "KX_STALL_TIMEOUT": "7"}),
    ({"KX_CONNECT_TIMEOUT": "", "KX_STALL_TIMEOUT": ""}, {"KX_CONNECT_TIMEOUT": "", "KX_STALL_TIMEOUT": ""}),
], ids=["unset", "one set", "set empty"])
def test_timeouts_are_set_for_the_command_unless_given(kx_cmd, monkeypatch, given, seen):
    for name, value in given.items():
        monkeypatch.setenv(name, value)
    during = {}

    def run(_args):
        during.update((name, os.environ.get(name)) for name in seen)
        return None
    monkeypatch.setattr(cli, "run", run)
    assert kx_cmd("info")[0] == 0
    assert during == seen
    assert {name: os.environ.get(name) for name in seen} == {name: given.get(name) for name in seen}


def test_a_stall_limit_of_the_user_ends_the_command(kx_cmd, monkeypatch):
    with socket.socket() as silent:
        silent.bind(("127.0.0.1", 0))
        silent.listen(0)  # never taken in: the system completes the connection, nobody answers
        address = "%s:%d" % silent.getsockname()
        monkeypatch.setenv("KX_STALL_TIMEOUT", "1")
        code, out, errors = kx_cmd("-p", address, "-u", "alice", "-w", "ws1", "info", identity=False)
    assert (code, out, errors) == (1, "", "kx: server %s sent nothing for 1 s\n" % address)


def test_command_help_is_the_method_docstring(capsys):
    with pytest.raises(SystemExit):
        cli.main(["workspace-list", "--help"])
    text = capsys.readouterr().out
    assert "list workspaces\ndefault:\n    max_number = 500" in text
    assert "--max-number MAX_NUMBER" in text and "--descending" in text


def test_table_for_people_and_json_for_scripts(peer, kx_cmd):
    other = dict(USER, name="bob", fullname="Bob B.")
    peer.script(ok([USER, other]))
    peer.script(ok([USER, other]))
    code, out, errors = kx_cmd("user-list")
    assert (code, errors) == (0, "")
    header, rule, first, second = out.splitlines()
    assert header.split() == list(USER_DICT)
    assert first.startswith("ann   Ann     ") and second.startswith("bob   Bob B.  ")
    column = header.index("fullname")
    assert column == first.index("Ann") == second.index("Bob B.") == rule.index("  -") + 2
    code, out, _ = kx_cmd("user-list", "--json")
    assert json.loads(out) == [USER_DICT, dict(USER_DICT, name="bob", fullname="Bob B.")]


@pytest.mark.parametrize("argv, code, members", [
    (["change-new", "-d", "fix"], 0x02, {"desc": "fix"}),
    (["change-delete", "--change-list", "1,2", "--change-list", "3"], 0x04, {"change_list": [1, 2, 3]}),
    (["change-list", "--descending", "--max-number", "2", "--query-user", "bob"], 0x05,
     {"max_number": 2, "descending": True, "query_user": "bob"}),
    (["change-list-status", "5", "6"], 0x06, {"change_list": [5, 6]}),
    (["group-add", "dev", "--email", "d@x"], 0x0C, {"grp_name": "dev", "email": "d@x", "desc": None}),
    (["workspace-add", "w", "/r", "//p/-->/", "d", "1"], 0x2E, {"name": "w", "root": "/r", "lock": 1}),
], ids=["text", "integer list", "flag and integers", "required list", "optional text", "required all"])
def test_arguments_reach_the_request(peer, kx_cmd, argv, code, members):
    peer.script(err("refused"))
    assert kx_cmd(*argv)[::2] == (1, "kx: refused\n")
    [c] = peer.connections
    assert c.code == code
    assert {k: c.json.get(k) for k in members} == members


def test_identity_from_the_environment(peer, kx_cmd, monkeypatch):
    monkeypatch.setenv("KX_PORT", peer.address)
    monkeypatch.setenv("KX_USER", "carol")
    monkeypatch.setenv("KX_WORKSPACE", "cws")
    peer.script(ok("7"))
    assert kx_cmd("change-new", identity=False) == (0, "7\n", "")
    [c] = peer.connections
    assert (c.json["user"], c.json["workspace"]) == ("carol", "cws")


def test_without_identity_or_default_login_nothing_is_sent(peer, kx_cmd):
    code, out, errors = kx_cmd("info", identity=False)
    assert (code, out) == (1, "")
    assert errors.startswith("kx: no server or user: give --port and --user")
    assert peer.connections == []


def test_login_reads_the_password_from_stdin_and_later_calls_use_the_default_login(peer, kx_cmd):
    peer.script(ok("ticket-9"))
    assert kx_cmd("login", stdin="s3cret\n") == (0, "ok: user alice login.\n", "")
    peer.script(err("refused"))
    assert kx_cmd("logout", identity=False)[0] == 1
    peer.wait()  # the command may have ended before the peer took its connection in
    login, logout = peer.connections
    assert login.json["passwd"] == "s3cret"
    assert (logout.json["user"], logout.json["uid"]) == ("alice", "ticket-9")
    code, out, _ = kx_cmd("new-with-default", "--json", identity=False)
    assert json.loads(out) == {"port": peer.address, "user": "alice", "workspace": "ws1"}


def test_passwords_are_never_command_line_arguments(peer, kx_cmd, capsys):
    with pytest.raises(SystemExit) as done:
        cli.main(["login", "s3cret"])
    assert done.value.code == 2
    with pytest.raises(SystemExit):
        cli.main(["user-add", "ann", "--passwd", "s3cret"])
    capsys.readouterr()
    peer.script(err("refused"))
    peer.script(err("refused"))
    kx_cmd("user-add", "ann", "--passwd", stdin="pw2\n")
    kx_cmd("user-add", "bob", stdin="ignored\n")
    with_password, without = peer.connections
    assert (with_password.json["username"], with_password.json["passwd"]) == ("ann", "pw2")
    assert without.json["passwd"] is None


def test_tuples_print_as_columns(peer, kx_cmd):
    from kxcli.output import for_people
    assert for_people([("//p/a.c", "edit"), ("//p/longer.c", None)]) == [
        "//p/a.c       edit", "//p/longer.c"]
    assert for_people({"pending": 3, "files": ["//a", "//b"]}) == ["pending  3", "files    //a, //b"]
