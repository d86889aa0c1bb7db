"""Access control against a real kxs: the most specific privilege decides
whatever its spelling, a file the user may not see is answered exactly as a
path that is not in the depot, and the depot refuses names that Windows would
take for another name or cannot keep."""
import json
import socket
import sqlite3
import types

import pytest

from peer import MESSAGE, PeerError, frame_content, read_content

from .conftest import CONFIG_DIR, meta_exec, raises
from .test_open_files import seed

HOST = socket.gethostname()

# Two ways to hide a file below a writable folder: a rule on the file under a
# "..." rule, and a rule on a folder ending in "/" under a "..." rule. In both
# the hidden rule's text is shorter than the rule it overrides.
RULE_SETS = {
    "file rule": types.SimpleNamespace(
        top="//proj/", rules={"//proj/...": "Write", "//proj/b": "NoAccess"},
        visible="a", hidden="b", missing="c", hidden_dir=None),
    "folder rule": types.SimpleNamespace(
        top="//depot/", rules={"//depot/...": "Write", "//depot/s/": "NoAccess"},
        visible="t/x.txt", hidden="s/x.txt", missing="u/x.txt", hidden_dir="s/"),
}


def write(path, text):
    path.parent.mkdir(parents=True, exist_ok=True)
    path.write_text(text)
    return path


@pytest.fixture(params=list(RULE_SETS))
def team(request, server, workspace):
    """The administrator's history in the rule set's folder, and a member under its rules:
    change `mixed` adds the visible and the hidden file, change `hidden_only` edits the
    hidden one, pending list `shelf` holds both opened for edit and shelved, and the
    hidden file is locked through it."""
    rs = RULE_SETS[request.param]
    admin = server.admin()
    root = workspace(admin, f"{rs.top}-->/")
    arc = types.SimpleNamespace(visible=rs.top + rs.visible, hidden=rs.top + rs.hidden,
                                missing=rs.top + rs.missing)
    write(root / rs.visible, "visible one")
    write(root / rs.hidden, "hidden one")
    admin.add([str(root / rs.visible), str(root / rs.hidden)])
    mixed = admin.submit(desc="both")["change"]
    admin.edit([arc.hidden])
    write(root / rs.hidden, "hidden two")
    hidden_only = admin.submit(desc="hidden only")["change"]
    shelf = admin.change_new("shelf")
    admin.edit([arc.visible, arc.hidden], "", shelf)
    write(root / rs.visible, "visible shelved")
    write(root / rs.hidden, "hidden shelved")
    assert admin.shelve_add(shelf, [arc.visible, arc.hidden]) == sorted([arc.visible, arc.hidden])
    assert admin.lock([arc.hidden]) == [arc.hidden]

    member = server.add_user("member", rs.rules)
    member_root = workspace(member, f"{rs.top}-->/")
    return types.SimpleNamespace(rs=rs, arc=arc, admin=admin, member=member, root=member_root, mixed=mixed,
                                 hidden_only=hidden_only, shelf=shelf, server=server)


def log_text():
    path = CONFIG_DIR / "kxm.log"
    return path.read_text() if path.exists() else ""


def test_nothing_of_a_hidden_file_reaches_the_member(team):
    m, arc, rs = team.member, team.arc, team.rs
    everything = rs.top + "..."
    logged_before = len(log_text())

    placed = m.sync([everything])
    assert [p["arc"] for p in placed] == [arc.visible]
    assert not (team.root / rs.hidden).exists()
    assert [item["arc_file"] for item in m.status([everything])] == [arc.visible]
    assert m.ls([rs.top], recur=True) == [arc.visible]
    assert m.ls([rs.top], ls_dir=True, recur=True) == ([] if "/" not in rs.visible else [rs.top + "t/"])
    assert [f["file"] for f in m.find(path=rs.top)] == [arc.visible]
    assert raises(m.history, arc.hidden) == arc.hidden + " -- no such file in the depot."

    assert team.hidden_only not in m.change_list()["change_list"]
    assert team.mixed in m.change_list()["change_list"]
    (info,) = m.changelist_query([team.mixed])
    assert [f[0] for f in info["change_file_list"]] == [arc.visible]
    assert raises(m.changelist_query, [team.hidden_only]) == f"change {team.hidden_only} does not exist."
    assert m.pendinglist_query([team.shelf])[0]["file_list"] == [arc.visible]
    assert m.shelve_query([team.shelf]) == [{"pending": team.shelf, "shelved_files": [arc.visible]}]
    got = m.shelve_get(team.shelf, [], "", True)
    assert [p["arc"] for p in got] == [arc.visible]
    assert (team.root / rs.visible).read_text() == "visible shelved"
    assert not (team.root / rs.hidden).exists()

    # Not even a count or a name of it in what the client logged.
    logged = log_text()[logged_before:]
    assert arc.hidden not in logged and "left out" not in logged


def test_a_user_with_access_but_not_read_is_told_so(server, workspace):
    admin = server.admin()
    root = workspace(admin, "//p/-->/")
    write(root / "a.c", "a")
    admin.add([str(root / "a.c")])
    admin.submit(desc="a")
    viewer = server.add_user("viewer", {"//p/...": "Read", "//p/a.c": "Access"})
    workspace(viewer, "//p/-->/")
    assert viewer.sync(["//p/..."]) == []
    assert "WARN 1 file(s) left out: user viewer has no Read permission on them." in log_text()
    assert raises(viewer.status, ["//p/a.c"]) == "permission denied: user viewer needs Read on //p/a.c."
    assert viewer.ls(["//p/"]) == ["//p/a.c"]


# ---------------------------------------------------------------- hidden and missing, byte for byte


def ticket_of(kx) -> str:
    db = sqlite3.connect(CONFIG_DIR / "login_ticket.db")
    try:
        (uid,) = db.execute("SELECT uid FROM login_ticket WHERE port = ? AND user = ?", (kx.port, kx.user)).fetchone()
        return uid
    finally:
        db.close()


def raw_replies(server, kx, code: int, fields: dict) -> list:
    """The content of every envelope the server sends for one request, as bytes."""
    record = {"user": kx.user, "host": HOST, "uid": ticket_of(kx), **fields}
    body = bytes([3, code]) + json.dumps(record).encode()
    out = []
    with socket.create_connection((server.host, server.port), timeout=30) as sock:
        sock.sendall(frame_content(body))
        while True:
            try:
                _, data, _ = read_content(sock, MESSAGE)
            except PeerError as e:
                assert "closed the connection before" in str(e)
                return out
            out.append(data)


def requests_naming(path: str, ws: str) -> dict:
    """One request per command, as (code, record) pairs, naming the path."""
    return {
        "sync": (0x26, {"change_list": [], "force": False, "workspace": ws, "path_list": [path], "rgx": ""}),
        "status": (0x24, {"workspace": ws, "path_list": [path], "rgx": ""}),
        "edit": (0x09, {"workspace": ws, "pending": -1, "path_list": [path], "rgx": ""}),
        "delete": (0x08, {"workspace": ws, "pending": -1, "path_list": [path], "rgx": ""}),
        "lock": (0x14, {"workspace": ws, "path_list": [path], "pending_list": [], "rgx": ""}),
        "unlock": (0x27, {"workspace": ws, "force": True, "path_list": [path], "pending_list": [], "rgx": ""}),
        "ls": (0x17, {"workspace": ws, "path_list": [path], "ls_dir": False, "recur": False, "indel": False,
                      "rgx": ""}),
        "find": (0x0B, {"name": "", "path": path, "include_deleted": False, "rgx": "", "max_number": 100,
                        "descending": False}),
        "history": (0x11, {"workspace": ws, "file": path, "max_number": 100, "offset": 0, "descending": False}),
        "erase": (0x0A, {"arc_path_list": [path], "rgx": ""}),
    }


def requests_numbering(change: int, ws: str) -> dict:
    return {
        "sync": (0x26, {"change_list": [change], "force": False, "workspace": ws, "path_list": [], "rgx": ""}),
        "changelist_query": (0x07, {"change_list": [change]}),
        "pendinglist_query": (0x19, {"pending_list": [change]}),
        "change_list_status": (0x06, {"workspace": ws, "change_list": [change], "desc": "", "status": 2,
                                      "query_user": "", "query_workspace": "", "query_host": "",
                                      "max_number": 100, "offset": 0, "descending": False}),
        "shelve_query": (0x21, {"workspace": ws, "arc_list": [], "rgx": "", "pending": -1,
                                "pending_list": [change]}),
        "shelve_get": (0x23, {"workspace": ws, "arc_list": [], "rgx": "", "pending": change, "pending_list": []}),
    }


def same_replies(team, hidden_requests, missing_requests, hidden_text, missing_text):
    """Every command's replies for the hidden and for the missing thing, equal once
    the one named is written the same way."""
    for command in hidden_requests:
        hidden = raw_replies(team.server, team.member, *hidden_requests[command])
        missing = raw_replies(team.server, team.member, *missing_requests[command])
        assert hidden, command
        assert [r.replace(hidden_text, b"<named>") for r in hidden] == \
               [r.replace(missing_text, b"<named>") for r in missing], command


def test_a_hidden_path_is_answered_as_a_missing_one(team):
    rs, arc, ws = team.rs, team.arc, team.member.workspace
    assert len(arc.hidden) == len(arc.missing)
    pairs = [(arc.hidden, arc.missing)]
    if rs.hidden_dir:
        pairs.append((rs.top + rs.hidden_dir + "...", rs.top + "u/..."))
        pairs.append((rs.top + rs.hidden_dir, rs.top + "u/"))
    for hidden, missing in pairs:
        same_replies(team, requests_naming(hidden, ws), requests_naming(missing, ws),
                     hidden.encode(), missing.encode())
    # The numbers of a change and a pending list that hold only hidden files, as unknown numbers.
    unknown = 9_999_999
    same_replies(team, requests_numbering(team.hidden_only, ws), requests_numbering(unknown, ws),
                 b"change %d " % team.hidden_only, b"change %d " % unknown)


def test_a_hidden_pending_list_is_an_unknown_number(team):
    """A pending list of someone else that holds only hidden files."""
    admin, arc, ws = team.admin, team.arc, team.member.workspace
    other = admin.change_new("hidden work")
    admin.pending([arc.hidden], [], other)
    admin.shelve_add(other, [arc.hidden])
    unknown = 9_999_999
    same_replies(team, requests_numbering(other, ws), requests_numbering(unknown, ws),
                 b"change %d " % other, b"change %d " % unknown)


# ---------------------------------------------------------------- names that alias


ALIAS = ' differs only in letter case from a name already in //depot/rw/; on Windows the two are one name.'
ALIAS_CASES = [
    ("//depot/rw/SECRET/x.txt", '//depot/rw/SECRET/x.txt -- "SECRET"' + ALIAS),
    ("//depot/rw/Secret/x.txt", '//depot/rw/Secret/x.txt -- "Secret"' + ALIAS),
    ("//depot/rw/secret./x.txt",
     '//depot/rw/secret./x.txt -- "secret." ends in a dot, which Windows drops from a name.'),
    ("//depot/rw/secret /x.txt",
     '//depot/rw/secret /x.txt -- "secret " ends in a space, which Windows drops from a name.'),
    ("//depot/rw/nul.txt", '//depot/rw/nul.txt -- "nul.txt" is the device NUL on Windows.'),
    ("//depot/rw/COM1/x.txt", '//depot/rw/COM1/x.txt -- "COM1" is the device COM1 on Windows.'),
    ("//depot/rw/what?.txt",
     '//depot/rw/what?.txt -- "what?.txt" holds "?", which Windows does not allow in a name.'),
    ("//depot/rw/A.TXT", '//depot/rw/A.TXT -- "A.TXT"' + ALIAS),
    ("//depot/rw/a.txt/x", "//depot/rw/a.txt/x -- //depot/rw/a.txt is a file in the depot; "
                           "a folder cannot take its name."),
]


@pytest.fixture
def aliases(server, workspace):
    admin = server.admin()
    root = workspace(admin, "//depot/-->/")
    write(root / "rw/secret/x.txt", "secret")
    write(root / "rw/a.txt", "a")
    admin.add([str(root / "rw/secret/x.txt"), str(root / "rw/a.txt")])
    admin.submit(desc="seed")
    member = server.add_user("member", {"//depot/rw/": "Write", "//depot/rw/secret/": "NoAccess"})
    member_root = workspace(member, "//depot/-->/")
    return types.SimpleNamespace(member=member, root=member_root, server=server)


@pytest.mark.parametrize("path, refusal", ALIAS_CASES)
def test_a_name_windows_would_alias_is_refused(aliases, path, refusal):
    assert raises(aliases.member.add, [path]) == refusal


def test_a_fresh_name_is_accepted_beside_a_refused_one(aliases):
    m = aliases.member
    write(aliases.root / "rw/fresh/x.txt", "fresh")
    result = m.add(["//depot/rw/SECRET/y.txt", "//depot/rw/fresh/x.txt"])
    assert result["files"] == ["//depot/rw/fresh/x.txt"]
    assert "WARN //depot/rw/SECRET/y.txt -- \"SECRET\"" + ALIAS in log_text()
    m.submit(desc="fresh")
    # The new folder's own spelling is taken from then on.
    assert raises(m.add, ["//depot/rw/Fresh/z.txt"]).endswith(ALIAS)
    assert m.add(["//depot/rw/fresh/z.txt"])["files"] == ["//depot/rw/fresh/z.txt"]


def test_a_case_rename_goes_through_a_submitted_delete(aliases):
    admin = aliases.server.admin()
    admin.delete(["//depot/rw/a.txt"])
    # Opened for delete, the old name still counts...
    assert raises(admin.add, ["//depot/rw/A.txt"]).endswith(ALIAS)
    admin.submit(desc="drop a.txt")
    # ...deleted at head, it no longer does.
    assert admin.add(["//depot/rw/A.txt"])["files"] == ["//depot/rw/A.txt"]


def test_submit_refuses_an_add_that_became_an_alias(aliases):
    """A file opened for add, then another spelling appears the way a depot from
    before this rule could hold one: the submit that would create the file is refused."""
    m, server = aliases.member, aliases.server
    write(aliases.root / "rw/Notes.txt", "mine")
    m.add([str(aliases.root / "rw/Notes.txt")])
    theirs = write(aliases.root.parent / "theirs.txt", "theirs")
    seed(server, "//depot/rw/notes.txt", theirs)
    meta_exec(server.root, "INSERT INTO path_names (path, upcased) VALUES (?, ?)",
              ("//depot/rw/notes.txt", "//DEPOT/RW/NOTES.TXT"))
    assert raises(m.submit, desc="notes") == '//depot/rw/Notes.txt -- "Notes.txt"' + ALIAS
    # The file in the depot before stays usable.
    assert [f["file"] for f in m.find(path="//depot/rw/", name="notes.txt")] == ["//depot/rw/notes.txt"]
