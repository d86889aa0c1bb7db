"""The type stubs and the command-line table against the module: the names,
order, kinds and defaults of every method's parameters.  (The stubs' other
contents are checked by `python -m mypy.stubtest kxm`; the text signatures
cannot show keywords and defaults, so this test checks those.)"""

import ast
import pathlib
import re

import pytest

import kxm
from kxcli.catalogue import (FLAG, INTEGER, INTEGER_LIST, METHODS, OPT_TEXT, REQUIRED, TEXT,
                             TEXT_LIST)

ANNOTATION = {TEXT: "str", OPT_TEXT: "str | None", INTEGER: "SupportsIndex", FLAG: "bool",
              TEXT_LIST: "Sequence[str]", INTEGER_LIST: "Sequence[SupportsIndex]"}
SOURCE_STUBS = pathlib.Path(__file__).resolve().parents[2] / "python" / "kxm-stubs" / "__init__.pyi"


def stub_path():
    """The stubs installed beside the module (PEP 561), else the source tree's."""
    installed = pathlib.Path(kxm.__file__).parent / "kxm-stubs" / "__init__.pyi"
    return installed if installed.exists() else SOURCE_STUBS


def stub_functions():
    tree = ast.parse(stub_path().read_text())
    [kx_class] = [n for n in tree.body if isinstance(n, ast.ClassDef) and n.name == "KX"]
    methods = {f.name: f for f in kx_class.body if isinstance(f, ast.FunctionDef)
               and not any(isinstance(d, ast.Attribute) for d in f.decorator_list)
               and f.name not in ("port", "user", "workspace", "__new__")}
    functions = {f.name: f for f in tree.body if isinstance(f, ast.FunctionDef)}
    return methods, functions


def text_signature_names(obj):
    sig = obj.__text_signature__ or "()"
    return [n.strip() for n in sig.strip("()").split(",") if n.strip() not in ("", "/", "self", "$self")]


def test_the_table_follows_the_method_table_order():
    runtime = [n for n, v in vars(kxm.KX).items() if callable(v) or isinstance(v, staticmethod)]
    runtime = [n for n in runtime if not n.startswith("__")]
    assert list(METHODS) == runtime
    assert list(stub_functions()[0]) == runtime


@pytest.mark.parametrize("name", list(METHODS))
def test_parameters_agree(name):
    params = METHODS[name]
    names = [p.name for p in params]
    expected_names = [n for n in names if not (name == "revert" and n == "unchanged")]
    assert text_signature_names(getattr(kxm.KX, name)) == expected_names

    fn = stub_functions()[0][name]
    args = fn.args.args[0 if name == "new_with_default" else 1:]
    assert [a.arg for a in args] == names
    assert [ast.unparse(a.annotation) for a in args] == [ANNOTATION[p.kind] for p in params]
    defaults = [REQUIRED] * (len(args) - len(fn.args.defaults)) + [
        () if isinstance(d, ast.Constant) and d.value is Ellipsis else ast.literal_eval(d)
        for d in fn.args.defaults]
    assert defaults == [p.default for p in params]


def test_hash_and_constructor():
    functions = stub_functions()[1]
    fn = functions["hash"]
    assert [a.arg for a in fn.args.args] == text_signature_names(kxm.hash) == ["file_path", "method"]
    assert [ast.literal_eval(d) for d in fn.args.defaults] == ["", "sha256"]
    assert re.search(r"def __new__\(cls, port: str = \"\", user: str = \"\", workspace: str = \"\", "
                     r"password: str = \"\"\) -> KX", stub_path().read_text())
