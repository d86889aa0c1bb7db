"""The user guide's examples, run in order against a real kxs.

docs/user-guide.md tells one story: the administrator sets the server up,
Alice and Bob go through their first day, and every method is then shown on
what they left behind. This test plays the story from the top; the first
example that fails stops it, named by its line in the guide.

Which fenced blocks run, by their info string:

  console        each "$ COMMAND" line runs in bash; the lines after it, up to
                 the next "$ " line, are what it prints (standard output, then
                 standard error). A command must succeed, unless what it prints
                 ends with a "kx: ..." line (how `kx` reports a failure): then
                 it must fail. "cd DIR" changes the folder the later commands
                 run in. A first output line "Password:" is kx's prompt: the
                 test types the password of the user named with -u.
  python         executed in the user's namespace, shared by all user blocks
  pycon          doctest (ELLIPSIS, NORMALIZE_WHITESPACE) in that namespace
  python admin,  the same in the administrator's own namespace; the
  pycon admin    administrator works on another machine, so whatever their
                 logins record in this machine's login stores is undone

Every other block (sh, text, ...) is only shown.

Output checks: a run of blanks counts as one blank (table columns widen with
their content), "..." in a line stands for any text and a line holding only
"..." for any number of lines. A command shown without output is not checked.

The setting: "127.0.0.1:7000" in a block stands for the test server's
address and "/home/" for a folder of the test's own; the users' passwords
are those the administrator's block gives them (PASSWORDS).
"""

import contextlib
import doctest
import importlib.util
import io
import os
import pathlib
import re
import shlex
import subprocess
import sys
from dataclasses import dataclass, field

import kxm

REPO = pathlib.Path(__file__).resolve().parents[2]
GUIDE = REPO / "docs" / "user-guide.md"
GUIDE_ADDRESS = "127.0.0.1:7000"
PASSWORDS = {"alice": "alice-pw-1", "bob": "bob-pw-1"}
KX_SETTINGS = ("KX_PORT", "KX_USER", "KX_WORKSPACE", "KX_CONNECT_TIMEOUT", "KX_STALL_TIMEOUT")
COMMAND_TIMEOUT = 120


@dataclass
class Block:
    kind: str       # "console", "python" or "pycon"
    admin: bool
    text: str
    line: int       # the guide's line of the block's first line


@dataclass
class Command:
    text: str
    line: int
    shown: list = field(default_factory=list)


def guide_blocks(guide: str) -> list:
    blocks = []
    lines = guide.splitlines()
    i = 0
    while i < len(lines):
        fence = re.match(r"```(\w*)(.*)$", lines[i])
        if not fence:
            i += 1
            continue
        end = i + 1
        while end < len(lines) and not lines[end].startswith("```"):
            end += 1
        kind, words = fence.group(1), fence.group(2).split()
        if kind in ("console", "python", "pycon"):
            blocks.append(Block(kind, "admin" in words, "\n".join(lines[i + 1:end]) + "\n", i + 2))
        i = end + 1
    return blocks


def console_commands(block: Block) -> list:
    commands = []
    for n, line in enumerate(block.text.splitlines()):
        if line.startswith("$ "):
            commands.append(Command(line[2:], block.line + n))
        elif commands:
            commands[-1].shown.append(line)
        elif line.strip():
            raise AssertionError(f"{GUIDE.name}:{block.line + n}: a console block starts with a '$ ' line")
    for c in commands:
        while c.shown and not c.shown[-1].strip():
            c.shown.pop()
    return commands


def squeeze(line: str) -> str:
    return " ".join(line.split())


def output_matches(shown: list, printed: str) -> bool:
    pattern = ""
    for line in shown:
        line = squeeze(line)
        if line == "...":
            pattern += r"(?:[^\n]*\n)*?"
        else:
            pattern += "[^\n]*?".join(re.escape(part) for part in line.split("...")) + "\n"
    lines = [squeeze(line) for line in printed.splitlines()]
    while lines and not lines[-1]:
        lines.pop()
    return re.fullmatch(pattern, "".join(line + "\n" for line in lines)) is not None


def named_user(command: str) -> str:
    words = shlex.split(command)
    for flag in ("-u", "--user"):
        if flag in words[:-1]:
            return words[words.index(flag) + 1]
    raise AssertionError(f"a password prompt needs the user named with -u: {command}")


def kx_shim(folder: pathlib.Path) -> dict:
    """A `kx` on PATH that runs kxcli on this test's module; returns the environment."""
    folder.mkdir()
    shim = folder / "kx"
    shim.write_text(f'#!/bin/sh\nexec "{sys.executable}" -m kxcli "$@"\n')
    shim.chmod(0o755)
    paths = [str(pathlib.Path(kxm.__file__).resolve().parent)]
    if importlib.util.find_spec("kxcli") is None:
        paths.append(str(REPO / "python"))
    paths += [p for p in os.environ.get("PYTHONPATH", "").split(os.pathsep) if p]
    return dict(os.environ, PATH=f"{folder}{os.pathsep}{os.environ['PATH']}",
                PYTHONPATH=os.pathsep.join(paths))


@contextlib.contextmanager
def on_another_machine(config_dir: pathlib.Path):
    """Whatever the block records in the login stores here is undone."""
    saved = {p.name: p.read_bytes() for p in config_dir.glob("login_*")}
    try:
        yield
    finally:
        for p in config_dir.glob("login_*"):
            if p.name not in saved:
                p.unlink()
        for name, data in saved.items():
            (config_dir / name).write_bytes(data)


class Story:
    def __init__(self, env: dict, folder: pathlib.Path, config_dir: pathlib.Path):
        self.env = env
        self.folder = folder
        self.config_dir = config_dir
        self.namespaces = {False: {"__name__": "user"}, True: {"__name__": "admin"}}

    def play(self, block: Block) -> None:
        if block.kind == "console":
            for command in console_commands(block):
                self.run_command(command)
            return
        with on_another_machine(self.config_dir) if block.admin else contextlib.nullcontext():
            if block.kind == "python":
                self.run_python(block)
            else:
                self.run_pycon(block)

    def run_command(self, command: Command) -> None:
        where = f"{GUIDE.name}:{command.line}: $ {command.text}"
        cd = re.fullmatch(r"cd\s+(\S+)", command.text.strip())
        if cd:
            self.folder = (self.folder / cd.group(1)).resolve()
            assert self.folder.is_dir(), where
            return
        shown, typed = command.shown, None
        if shown and shown[0].strip() == "Password:":
            shown, typed = shown[1:], PASSWORDS[named_user(command.text)] + "\n"
        done = subprocess.run(["bash", "-c", command.text], cwd=self.folder, env=self.env, input=typed,
                              capture_output=True, text=True, timeout=COMMAND_TIMEOUT)
        printed = done.stdout + done.stderr
        must_fail = bool(shown) and shown[-1].startswith("kx: ")
        assert (done.returncode != 0) == must_fail, (
            f"{where}\nexit status {done.returncode}, printed:\n{printed}")
        assert not shown or output_matches(shown, printed), (
            f"{where}\nshown in the guide:\n" + "\n".join(shown) + f"\nprinted:\n{printed}")

    def run_python(self, block: Block) -> None:
        source = "\n" * (block.line - 1) + block.text
        exec(compile(source, str(GUIDE), "exec"), self.namespaces[block.admin])

    def run_pycon(self, block: Block) -> None:
        test = doctest.DocTestParser().get_doctest(
            block.text, {}, f"{GUIDE.name}:{block.line}", str(GUIDE), block.line - 1)
        test.globs = self.namespaces[block.admin]  # the test's own copy would lose what the block defines
        runner = doctest.DocTestRunner(
            optionflags=doctest.ELLIPSIS | doctest.NORMALIZE_WHITESPACE | doctest.FAIL_FAST)
        report = io.StringIO()
        runner.run(test, out=report.write, clear_globs=False)
        assert not runner.failures, report.getvalue()


def set_in_place(text: str, address: str, folder: pathlib.Path) -> str:
    return text.replace(GUIDE_ADDRESS, address).replace("/home/", f"{folder}/home/")


def test_the_guide_runs_as_written(server, clean_stores, tmp_path, monkeypatch):
    for name in KX_SETTINGS:
        monkeypatch.delenv(name, raising=False)
    start = tmp_path / "start"
    start.mkdir()
    monkeypatch.chdir(start)
    story = Story(kx_shim(tmp_path / "bin"), start, clean_stores)
    guide = set_in_place(GUIDE.read_text(), server.address, tmp_path)
    umask = os.umask(0o022)  # the file modes the guide shows
    try:
        for block in guide_blocks(guide):
            story.play(block)
    finally:
        os.umask(umask)


def public_methods() -> list:
    return [name for name, value in vars(kxm.KX).items() if not name.startswith("_") and callable(value)]


def test_every_method_has_an_example():
    blocks = guide_blocks(GUIDE.read_text())
    python = "".join(b.text for b in blocks if b.kind != "console")
    commands = [c.text for b in blocks if b.kind == "console" for c in console_commands(b)]

    def shown(method: str) -> bool:
        kx_command = re.compile(r"\bkx\b.*\s" + re.escape(method.replace("_", "-")) + r"(\s|$)")
        return f".{method}(" in python or any(kx_command.search(c) for c in commands)

    methods = public_methods()
    assert len(methods) == 51
    assert [m for m in methods if not shown(m)] == []
    assert "kxm.hash(" in python
