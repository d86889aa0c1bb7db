"""kx: one subcommand per KX method, e.g. `kx sync //proj/...`,
`kx submit -d "fix" //proj/a.c`, `kx status`, `kx user-list`.

Identity: --port/--user/--workspace, else KX_PORT/KX_USER/KX_WORKSPACE, else
the default login recorded on this machine.  Passwords are read from a prompt
without echo (from standard input when it is not a terminal), never from the
command line; other commands use the ticket stored by `kx login`.

Progress: sync, submit, shelve-add and shelve-get draw a one-line progress
bar on standard error when it is a terminal.  Ctrl-C stops them between
files, leaving no partial file and nothing recorded half-way, and kx exits
with status 130.

Timeouts: a command gives up when the server has not taken the connection
within KX_CONNECT_TIMEOUT seconds (default here 30) or has sent or read
nothing for KX_STALL_TIMEOUT seconds (default here 300).  Set either to an
empty value to wait as long as the server takes."""
from __future__ import annotations

import argparse
import contextlib
import errno
import getpass
import os
import re
import sys
from collections.abc import Iterator, Sequence
from typing import Any

from kxcli import output
from kxcli.progress_bar import LONG_COMMANDS, ProgressBar
from kxcli.catalogue import (FLAG, INTEGER, INTEGER_LIST, METHODS, OPT_TEXT, SECRET_PARAMS, TEXT,
                             TEXT_LIST, Param)

SHORT = {"desc": "-d", "force": "-f"}
PROMPTS = {
    ("login", "passwd"): "Password: ",
    ("user_add", "passwd"): "Password of the new user: ",
    ("user_edit", "passwd"): "Current password: ",
    ("user_edit", "new_passwd"): "New password: ",
}


# The module waits for ever unless told otherwise; a command line should not.
DEFAULT_TIMEOUTS = {"KX_CONNECT_TIMEOUT": "30", "KX_STALL_TIMEOUT": "300"}


class UsageError(Exception):
    pass


def command_name(method: str) -> str:
    return method.replace("_", "-")


def option_name(param: str) -> str:
    return "--" + param.replace("_", "-")


def help_text(method: str) -> str:
    import kxm
    doc = getattr(kxm.KX, method).__doc__ or ""
    return doc.split("\n--\n\n", 1)[-1]


def integer_list(text: str) -> list[int]:
    try:
        return [int(part) for part in text.split(",") if part.strip()]
    except ValueError:
        raise argparse.ArgumentTypeError(f"not a list of integers: {text!r}") from None


def shown_default(p: Param) -> str:
    if p.kind in (TEXT_LIST, INTEGER_LIST):
        return "none"
    if p.kind == OPT_TEXT:
        return "not sent"
    return repr(p.default) if p.kind == TEXT else str(p.default)


def add_param(sub: argparse.ArgumentParser, method: str, p: Param, first: bool) -> None:
    if p.name in SECRET_PARAMS:
        if method != "login":
            sub.add_argument(option_name(p.name), dest=p.name, action="store_true",
                             default=argparse.SUPPRESS,
                             help="ask for it at a prompt (never given on the command line)")
        return
    if p.name == "path_list":
        sub.add_argument("path_list", nargs="*", metavar="PATH", default=argparse.SUPPRESS,
                         help="archive (//...) or client paths")
        return
    if first and p.kind == TEXT and p.default == "":
        # the object a command works on (a group, a user, a file): `kx group-add dev`
        sub.add_argument(p.name, nargs="?", metavar=p.name.upper(), default=argparse.SUPPRESS,
                         help="(default: '')")
        return
    if p.required:
        if p.kind == INTEGER_LIST:
            sub.add_argument(p.name, nargs="+", type=int, metavar=p.name.upper())
        else:
            sub.add_argument(p.name, type=int if p.kind == INTEGER else str, metavar=p.name.upper())
        return
    names = [option_name(p.name)] + ([SHORT[p.name]] if p.name in SHORT else [])
    common: dict[str, Any] = {"dest": p.name, "default": argparse.SUPPRESS}
    if p.kind == FLAG:
        sub.add_argument(*names, action="store_true", help="(default: off)", **common)
    elif p.kind == INTEGER_LIST:
        sub.add_argument(*names, action="extend", type=integer_list, metavar="N[,N...]",
                         help="repeatable (default: none)", **common)
    else:
        sub.add_argument(*names, type=int if p.kind == INTEGER else str, metavar=p.name.upper(),
                         help=f"(default: {shown_default(p)})", **common)


def identity_options(parser: argparse.ArgumentParser, defaults: Any) -> None:
    parser.add_argument("-p", "--port", default=defaults, help="server address host:port (KX_PORT)")
    parser.add_argument("-u", "--user", default=defaults, help="user name (KX_USER)")
    parser.add_argument("-w", "--workspace", default=defaults, help="workspace name (KX_WORKSPACE)")
    parser.add_argument("--json", action="store_true", default=defaults,
                        help="print the result as JSON")


def build_parser() -> argparse.ArgumentParser:
    parser = argparse.ArgumentParser(
        prog="kx", description="Command-line client of the Kavex version-control service.",
        epilog=__doc__.split("\n\n", 1)[1], formatter_class=argparse.RawDescriptionHelpFormatter)
    identity_options(parser, None)
    subs = parser.add_subparsers(dest="command", metavar="COMMAND", required=True)
    for method, params in METHODS.items():
        text = help_text(method)
        sub = subs.add_parser(command_name(method), help=text.splitlines()[0] if text else None,
                              description=text, formatter_class=argparse.RawDescriptionHelpFormatter)
        identity_options(sub, argparse.SUPPRESS)
        for i, p in enumerate(params):
            add_param(sub, method, p, first=i == 0)
        sub.set_defaults(method=method)
    return parser


def read_secret(prompt: str) -> str:
    if sys.stdin is not None and sys.stdin.isatty():
        return getpass.getpass(prompt)
    line = sys.stdin.readline() if sys.stdin is not None else ""
    if not line:
        raise UsageError("no password given on standard input")
    return line.rstrip("\r\n")


def client(args: argparse.Namespace, password: str = "") -> Any:
    import kxm
    port = args.port or os.environ.get("KX_PORT", "")
    user = args.user or os.environ.get("KX_USER", "")
    workspace = args.workspace or os.environ.get("KX_WORKSPACE", "")
    if not (port and user and workspace):
        try:
            default = kxm.KX.new_with_default()
        except Exception:
            if not (port and user):
                raise UsageError("no server or user: give --port and --user (or KX_PORT and KX_USER),"
                                 " or log in once with them") from None
        else:
            port, user = port or default.port, user or default.user
            if (port, user) == (default.port, default.user):
                workspace = workspace or default.workspace
    return kxm.KX(port, user, workspace, password)


def run(args: argparse.Namespace) -> Any:
    method: str = args.method
    if method == "new_with_default":
        import kxm
        kx = kxm.KX.new_with_default()
        return {"port": kx.port, "user": kx.user, "workspace": kx.workspace}
    if method == "connect":
        client(args, read_secret("Password: ")).connect()
        return None
    kwargs: dict[str, Any] = {}
    for p in METHODS[method]:
        if p.name in SECRET_PARAMS:
            if method == "login" or getattr(args, p.name, False):
                kwargs[p.name] = read_secret(PROMPTS[(method, p.name)])
        elif hasattr(args, p.name):
            kwargs[p.name] = getattr(args, p.name)
    kx = client(args)
    if method in LONG_COMMANDS and sys.stderr is not None and sys.stderr.isatty():
        import kxm
        bar = ProgressBar(sys.stderr)
        try:
            with kxm.progress(bar):
                return getattr(kx, method)(**kwargs)
        finally:
            bar.close()
    return getattr(kx, method)(**kwargs)


# Errors of the connection to the server, as the module words them: kx names
# the address in front of them.
_SOCKET_ERRNOS = {getattr(errno, name) for name in (
    "ECONNREFUSED", "ECONNRESET", "ECONNABORTED", "ETIMEDOUT", "EHOSTUNREACH", "ENETUNREACH",
    "EHOSTDOWN", "ENETDOWN", "EPIPE", "WSAECONNREFUSED", "WSAECONNRESET", "WSAECONNABORTED",
    "WSAETIMEDOUT", "WSAEHOSTUNREACH", "WSAENETUNREACH", "WSAEHOSTDOWN", "WSAENETDOWN")
    if hasattr(errno, name)}
_OS_ERROR = re.compile(r"\(os error (\d+)\)$")
_ADDRESS_ERRORS = ("could not resolve to any addresses", "failed to lookup address information",
                   "invalid socket address", "invalid port value")


def error_text(text: str, address: str) -> str:
    """The module's error text, with the server address in front when it is
    about the connection and does not name the address already."""
    if not address or address in text:
        return text
    code = _OS_ERROR.search(text)
    if (code and int(code.group(1)) in _SOCKET_ERRNOS) or text.startswith(_ADDRESS_ERRORS):
        return f"{address}: {text}"
    return text


def server_address(args: argparse.Namespace) -> str:
    address: str = getattr(args, "port", None) or os.environ.get("KX_PORT", "")
    if not address:
        try:
            import kxm
            address = kxm.KX.new_with_default().port
        except Exception:
            address = ""
    return address


@contextlib.contextmanager
def default_timeouts() -> Iterator[None]:
    """The module reads its timeouts from the environment when a call
    connects: the defaults are put there for the command's duration, where
    the user has not set them."""
    added = [name for name in DEFAULT_TIMEOUTS if name not in os.environ]
    for name in added:
        os.environ[name] = DEFAULT_TIMEOUTS[name]
    try:
        yield
    finally:
        for name in added:
            os.environ.pop(name, None)


def main(argv: Sequence[str] | None = None) -> int:
    args = build_parser().parse_args(argv)
    try:
        with default_timeouts():
            result = run(args)
    except KeyboardInterrupt:
        print("kx: interrupted", file=sys.stderr)
        return 130
    except Exception as exc:  # every command failure: the module's error text
        text = exc.args[0] if len(exc.args) == 1 and isinstance(exc.args[0], str) else str(exc)
        print(f"kx: {error_text(text, server_address(args))}", file=sys.stderr)
        return 1
    output.show(result, bool(getattr(args, "json", False)), sys.stdout)
    return 0
