"""The Python surface: module, KX type, catalogue docstrings, argument binding."""
import hashlib
import sqlite3
import textwrap

import pytest

import kxm
from peer import ok

METHOD_ORDER = (
    "new_with_default connect add delete edit erase change_new change_edit change_delete change_list "
    "change_list_status changelist_query find group_add group_delete group_edit group_query group_list "
    "history info lock unlock_login login logout ls pending pendinglist_query privilege_add privilege_edit "
    "privilege_delete_by_id privilege_query_by_id privilege_list revert shelve_add shelve_query shelve_delete "
    "shelve_get status submit sync unlock user_add user_delete user_edit user_query user_list workspace_add "
    "workspace_delete workspace_edit workspace_query workspace_list"
).split()

DOCS = {
    "new_with_default": ("()", "use default login session"),
    "connect": ("($self)", "connect to server"),
    "add": ("(self, path_list, rgx, pending, /)", "add files"),
    "delete": ("(self, path_list, rgx, pending, /)", "delete files"),
    "erase": ("(self, path_list, rgx, /)", "erase paths"),
    "change_list": ("(self, status, query_user, query_workspace, query_host, max_number, offset, descending, /)",
                    "list changes"),
    "privilege_add": ("(self, group_name, permission, path, comment, /)",
                      "add privilege for group\npossible values for permission: NoAcess, Access, Read, Edit, "
                      "Write, Admin"),
    "revert": ("(self, path_list, pending_list, rgx, /)", "revert files"),
    "user_edit": ("(self, username, fullname, passwd, new_passwd, groups, email, desc, /)",
                  'edit user \ndefault:\n   username = ""\n   fullname = None\n   passwd = None\n'
                  "   new_passwd = None\n   groups = None\n   email = None\n   desc = None"),
    "workspace_edit": ("(self, name, new_name, root, mapping, desc, lock, /)",
                       'edit workspace\ndefault:\n    name = ""\n    new_name = ""\n    root = ""\n'
                       '    mapping = ""\n    desc = ""\n    lock = -1\ndefault value will be ignored. \n'
                       'e.g., if root = "", nothing will changed to workspace\'s root value.'),
    "workspace_list": ("(self, max_number, offset, descending, /)",
                       "list workspaces\ndefault:\n    max_number = 500\n    offset = 0\n    descending = false"),
    "info": ("(self, /)", "get server's information"),
}


def test_module_docstring_and_members():
    lines = kxm.__doc__.split("\n")
    assert lines[:2] == ["A Python module for Kavex client.", "compatible with kxs v1.3.0"]
    assert len(lines) == 3 and lines[2].startswith("User guide: ")
    assert kxm.__all__ == ["KX", "hash"]
    assert kxm.KX.__name__ == "KX"
    assert kxm.KX.__text_signature__ == "(port, user, workspace, password, /)"


def test_method_table_in_catalogue_order():
    names = [n for n, v in vars(kxm.KX).items() if callable(v) or isinstance(v, staticmethod)]
    assert [n for n in names if not n.startswith("__")] == METHOD_ORDER


@pytest.mark.parametrize("name", sorted(DOCS))
def test_docstrings_and_text_signatures(name):
    signature, doc = DOCS[name]
    method = getattr(kxm.KX, name)
    assert method.__text_signature__ == signature
    assert method.__doc__ == doc


def test_hash_docstring():
    assert kxm.hash.__text_signature__ == "(file_path, method, /)"
    assert kxm.hash.__doc__ == (
        "get file's hash value, method can be 'sha1', 'sha256', 'sha512', 'hash', default is 'sha256'\n"
        'default:\n    file_path = ""\n    method = "sha256"')


def test_every_method_has_a_signature_with_its_name():
    for name in METHOD_ORDER:
        assert getattr(kxm.KX, name).__text_signature__ is not None, name


class Evil:
    def __index__(self):
        raise TypeError("no index here")


BINDING_ERRORS = [
    (lambda k: k.add("a"), TypeError, "argument 'path_list': a string cannot be taken as a list"),
    (lambda k: k.add(["a", 1]), TypeError, "argument 'path_list': 'int' object cannot be converted to a string"),
    (lambda k: k.add({"a": 1}), TypeError, "argument 'path_list': 'dict' object cannot be converted to a sequence"),
    (lambda k: k.lock(pending_list=[1.5]), TypeError,
     "argument 'pending_list': 'float' object cannot be interpreted as an integer"),
    (lambda k: k.change_list(descending=1), TypeError,
     "argument 'descending': 'int' object cannot be converted to a boolean"),
    (lambda k: k.find(rgx=None), TypeError, "argument 'rgx': 'NoneType' object cannot be converted to a string"),
    (lambda k: k.change_list_status(), TypeError,
     "KX.change_list_status() missing 1 required positional argument: 'change_list'"),
    (lambda k: k.privilege_add(), TypeError,
     "KX.privilege_add() missing 4 required positional arguments: 'group_name', 'permission', 'path', and "
     "'comment'"),
    (lambda k: k.workspace_add("n", "r"), TypeError,
     "KX.workspace_add() missing 3 required positional arguments: 'mapping', 'desc', and 'lock'"),
    (lambda k: k.user_query(), TypeError, "KX.user_query() missing 1 required positional argument: 'username'"),
    (lambda k: k.privilege_edit(1, "g", "p"), TypeError,
     "KX.privilege_edit() missing 2 required positional arguments: 'path' and 'comment'"),
    (lambda k: k.add([], "", 1, 2), TypeError, "KX.add() takes from 0 to 3 positional arguments but 4 were given"),
    (lambda k: k.group_query("a", "b"), TypeError,
     "KX.group_query() takes 1 positional arguments but 2 were given"),
    (lambda k: k.login("a", "b"), TypeError, "KX.login() takes from 0 to 1 positional arguments but 2 were given"),
    (lambda k: k.add(paths=[]), TypeError, "KX.add() got an unexpected keyword argument 'paths'"),
    (lambda k: k.add([], path_list=[]), TypeError, "KX.add() got multiple values for argument 'path_list'"),
    (lambda k: k.privilege_add(1), TypeError,
     "KX.privilege_add() missing 3 required positional arguments: 'permission', 'path', and 'comment'"),
    (lambda k: k.lock(pending_list=[Evil()]), TypeError, "argument 'pending_list': no index here"),
    (lambda k: k.change_list(max_number=2 ** 63), OverflowError, None),
    (lambda k: k.erase(rgx="\ud800"), UnicodeEncodeError, None),
    (lambda k: k.add(["\ud800"]), UnicodeEncodeError, None),
    (lambda k: k.info(1), TypeError, None),
    (lambda k: kxm.KX(1), TypeError, "argument 'port': 'int' object cannot be converted to a string"),
    (lambda k: kxm.KX("a", "b", "c", "d", "e"), TypeError,
     "KX.__new__() takes from 0 to 4 positional arguments but 5 were given"),
    (lambda k: kxm.hash(1), TypeError, "argument 'file_path': 'int' object cannot be converted to a string"),
    (lambda k: kxm.hash(method="x", file_path="y", z=1), TypeError, "hash() got an unexpected keyword argument 'z'"),
]


@pytest.mark.parametrize("call,error,text", BINDING_ERRORS)
def test_argument_errors(call, error, text, clean_stores):
    k = kxm.KX("127.0.0.1:1", "u", "w", "p")
    with pytest.raises(error) as caught:
        call(k)
    if text is not None:
        assert type(caught.value) is error
        assert str(caught.value) == text
        assert caught.value.args == (text,)
    if error is not TypeError:
        assert "argument '" not in str(caught.value)


def test_missing_parameter_is_reported_before_bad_types():
    k = kxm.KX()
    with pytest.raises(TypeError, match=r"missing 1 required positional argument: 'comment'"):
        k.privilege_add(group_name=1, permission=2, path=3)


def test_prefixed_error_keeps_the_conversion_errors_cause():
    class Chained:
        def __index__(self):
            try:
                raise KeyError("root")
            except KeyError as e:
                raise TypeError("inner") from e

    with pytest.raises(TypeError) as caught:
        kxm.KX().lock(pending_list=[Chained()])
    assert str(caught.value) == "argument 'pending_list': inner"
    assert isinstance(caught.value.__cause__, KeyError)


def test_accepted_argument_forms_reach_the_command():
    k = kxm.KX("127.0.0.1:1")
    # Bound and converted fine; the command then fails on the unreachable server.
    for call in (lambda: k.add(("a", "b")), lambda: k.sync(force=True), lambda: k.change_list(max_number=True),
                 lambda: k.group_add(email=None), lambda: k.revert([], [], "", True),
                 lambda: k.revert(unchanged=True), lambda: k.add([]), lambda: k.add(path_list=[], rgx="x")):
        with pytest.raises(Exception) as caught:
            call()
        assert type(caught.value) is Exception
        assert "argument" not in str(caught.value)


def test_attributes_read_assign_delete():
    k = kxm.KX("h:1", "u", "w", "p")
    assert (k.port, k.user, k.workspace) == ("h:1", "u", "w")
    k.user = "v"
    assert k.user == "v"
    with pytest.raises(TypeError) as caught:
        k.port = 5
    assert not str(caught.value).startswith("argument")
    assert k.port == "h:1"
    with pytest.raises(AttributeError, match="^can't delete attribute$"):
        del k.port
    assert k.port == "h:1"
    assert not hasattr(k, "password") and not hasattr(k, "uid")
    assert [getattr(kxm.KX, n).__doc__ for n in ("port", "user", "workspace")] == ["", "", ""]
    assert (kxm.KX().port, kxm.KX().user, kxm.KX().workspace) == ("", "", "")


def test_constructor_picks_up_the_stored_ticket(peer, clean_stores):
    db = sqlite3.connect(clean_stores / "login_ticket.db")
    db.execute("create table login_ticket (id integer primary key, port text not null, user text not null, "
               "uid text not null)")
    db.execute("insert into login_ticket values (NULL, ?, 'alice', 'T-123')", (peer.address,))
    db.commit()
    db.close()
    peer.script(ok("fine"))
    k = kxm.KX(peer.address, "alice", "ws", "")
    k.user = "bob"  # the ticket looked up for alice stays
    assert k.logout() == "ok: fine"
    assert peer.connections[0].json["uid"] == "T-123"
    assert peer.connections[0].json["user"] == "bob"


def test_constructor_rejects_a_store_that_is_not_a_database(clean_stores):
    (clean_stores / "login_ticket.db").write_bytes(b"this is not a database" * 100)
    with pytest.raises(Exception) as caught:
        kxm.KX("h:1", "u")
    assert caught.value.args == ("failed to get login ticket file",)


def test_reentrance_through_index_is_refused():
    k = kxm.KX("127.0.0.1:1")

    class Sneaky:
        def __index__(self):
            k.user = "changed"
            return 1

    with pytest.raises(RuntimeError, match="^Already borrowed$"):
        k.lock(pending_list=[Sneaky()])
    assert k.user == ""

    class ConnectInside:
        def __index__(self):
            k.connect()
            return 1

    with pytest.raises(RuntimeError, match="^Already borrowed$"):
        k.lock(pending_list=[ConnectInside()])
    k.user = "free again"  # the borrow was released
    assert k.user == "free again"


def test_module_initialisation_in_a_child_process(run_python, tmp_path):
    code = textwrap.dedent("""
        import os, sys, importlib
        import kxm
        print(sorted(os.listdir(os.path.join(os.environ["XDG_CONFIG_HOME"], "kx"))))
        print(oct(os.stat(os.path.join(os.environ["XDG_CONFIG_HOME"], "kx")).st_mode & 0o777))
        del sys.modules["kxm"]
        try:
            importlib.import_module("kxm")
        except ImportError as e:
            print("second init refused")
    """)
    result = run_python(code, {"XDG_CONFIG_HOME": tmp_path / "cfg", "HOME": tmp_path})
    assert result.returncode == 0, result.stderr
    lines = result.stdout.splitlines()
    assert lines[0] == "['kxm.log']"
    assert lines[1] == "0o700"
    assert "second init refused" in lines


def test_module_initialisation_uses_home_without_xdg(run_python, tmp_path):
    result = run_python("import kxm, os; print(os.path.exists(os.path.expanduser('~/.config/kx/kxm.log')))",
                        {"XDG_CONFIG_HOME": None, "HOME": tmp_path})
    assert result.returncode == 0, result.stderr
    assert result.stdout.strip() == "True"


def test_import_fails_when_the_log_cannot_be_started(run_python, tmp_path):
    blocker = tmp_path / "file"
    blocker.write_text("x")
    result = run_python("import kxm", {"XDG_CONFIG_HOME": blocker, "HOME": tmp_path})
    assert result.returncode != 0
    assert "failed to initialize log" in result.stderr


def test_import_fails_without_a_config_dir(run_python):
    result = run_python("import kxm", {"XDG_CONFIG_HOME": None, "HOME": None})
    assert result.returncode != 0
    assert "failed to get config dir" in result.stderr


ABC_SHA512 = ("ddaf35a193617abacc417349ae20413112e6fa4e89a97ea20a9eeee64b55d39a"
              "2192992a274fc1a836ba3c23a3feebbd454d4423643ce80e2a9ac94fa54ca49f")


@pytest.mark.parametrize("call,expected", [
    (lambda p: kxm.hash(p), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"),
    (lambda p: kxm.hash(file_path=p), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"),
    (lambda p: kxm.hash(p, "sha1"), "a9993e364706816aba3e25717850c26c9cd0d89d"),
    (lambda p: kxm.hash(p, method="sha512"), ABC_SHA512),
    (lambda p: kxm.hash(method="hash", file_path=p), hashlib.sha512(b"gq 3\0abc").hexdigest() + "3"),
])
def test_hash_digests_a_file(tmp_path, call, expected):
    path = tmp_path / "abc"
    path.write_bytes(b"abc")
    assert call(str(path)) == expected


def test_hash_object_digest_of_an_empty_file(tmp_path):
    path = tmp_path / "empty"
    path.write_bytes(b"")
    digest = kxm.hash(str(path), "hash")
    assert digest == hashlib.sha512(b"gq 0\0").hexdigest() + "0"
    assert len(digest) == 129


@pytest.mark.parametrize("path_kind,method,expected", [
    ("missing", "sha256", "{path} doesn't exist"),
    ("missing", "SHA256", "{path} doesn't exist"),
    ("folder", "sha256", "{path} -- is not a file"),
    ("folder", "bogus", "{path} -- is not a file"),
    ("file", "SHA256", "unknown hash method"),
    ("file", "sha-256", "unknown hash method"),
    ("file", "", "unknown hash method"),
    ("file+nul", "sha256", "{path} doesn't exist"),
])
def test_hash_errors(tmp_path, path_kind, method, expected):
    (tmp_path / "file").write_bytes(b"abc")
    path = {"missing": str(tmp_path / "missing"), "folder": str(tmp_path), "file": str(tmp_path / "file"),
            "file+nul": str(tmp_path / "file") + "\0x"}[path_kind]
    with pytest.raises(Exception) as caught:
        kxm.hash(path, method)
    assert type(caught.value) is Exception
    assert caught.value.args == (expected.format(path=path),)


def test_hash_without_arguments_examines_the_empty_path():
    with pytest.raises(Exception) as caught:
        kxm.hash()
    assert type(caught.value) is Exception
    assert caught.value.args == (" doesn't exist",)
