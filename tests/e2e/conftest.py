"""End-to-end tests: a real `kxs` server driven through the built `kxm` module.

Run:  PATH=<build>:$PATH PYTHONPATH=<build> python3 -m pytest tests/e2e -q
The kxs binary is $KXS_BIN, else the one next to the kxm module (the build
folder), else the one on PATH.

Fixtures (all function-scoped; nothing is shared between tests):

  server         a running kxs on a fresh repository, listening on a free
                 loopback port; stopped (SIGTERM, then kill) after the test,
                 which fails if the server crashed or exited non-zero.
  start_server   factory for servers with other flags:
                 start_server(ticket_ttl=1, max_message_mb=1, ...) -> Server
                 (keyword = `kxs serve` flag with "_" for "-").
  workspace      factory: workspace(kx, mapping="//p/-->/", name=None,
                 lock=0) creates a client root folder under the test's
                 tmp_path and a server workspace owned by kx's user, sets
                 kx.workspace to it and returns the root as a pathlib.Path
                 (the mapping's client sides are relative to that root).

Server (the `server` fixture's value):

  .address            "127.0.0.1:PORT", what KX takes as `port`
  .root, .log_path    the repository root and the server's stderr log file
  .log_text()         everything the server logged so far
  ADMIN, ADMIN_PASSWORD  the super user made by `kxs init`
  .kx(user, workspace="", password="")   a KX that has not logged in
  .admin()            a KX for the super user, logged in (one per server)
  .add_user(name, levels={"//": "Read"}, password=PASSWORD, workspace="")
                      as admin: creates the group "<name>_grp" holding the
                      given privileges (archive path -> level name) and the
                      user in it; returns the user's KX, logged in.
  .stop()             SIGTERM and wait; returns the exit code.

The kxm module finds its configuration folder once, at import; this file
points HOME and XDG_CONFIG_HOME at a private folder before anything imports
kxm, and every test starts with no login stores in it.

Sanitizers: every process a test starts (kxs serve, init, check) writes any
AddressSanitizer or ThreadSanitizer report to a file of the test's own folder,
and keeps running (halt_on_error=0); the test fails when one was written,
whatever the exit codes said. UndefinedBehaviorSanitizer reports of a gcc build
ignore log_path and go to standard error: the servers' logs are searched for
them. A kxs built without sanitizers ignores these settings.

Marker `concurrent`: the test runs several clients at once; scripts/test runs
these again against a kxs built with ThreadSanitizer.
"""

import atexit
import os
import pathlib
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time

import pytest

# When another test folder's conftest imported kxm first, its folder stays in use.
if "kxm" not in sys.modules:
    SESSION_ROOT = pathlib.Path(tempfile.mkdtemp(prefix="kxs-e2e-"))
    (SESSION_ROOT / "home").mkdir()
    (SESSION_ROOT / "config").mkdir()
    os.environ["HOME"] = str(SESSION_ROOT / "home")
    os.environ["XDG_CONFIG_HOME"] = str(SESSION_ROOT / "config")
    atexit.register(shutil.rmtree, SESSION_ROOT, ignore_errors=True)

# The scripted peer's framing helpers (tests/python/peer.py) serve the raw-socket tests.
PYTHON_TESTS = pathlib.Path(__file__).resolve().parent.parent / "python"
if str(PYTHON_TESTS) not in sys.path:
    sys.path.append(str(PYTHON_TESTS))

import kxm  # noqa: E402

CONFIG_DIR = pathlib.Path(os.environ["XDG_CONFIG_HOME"]) / "kx"
STORE_FILES = ("login_ticket.db", "login_history.db")
PASSWORD = "secret-pw-1"
START_TIMEOUT = 30.0
STOP_TIMEOUT = 30.0


def find_kxs() -> str:
    if os.environ.get("KXS_BIN"):
        return os.environ["KXS_BIN"]
    origin = getattr(kxm, "__file__", None)
    if origin:
        beside = pathlib.Path(origin).resolve().parent / "kxs"
        if beside.is_file() and os.access(beside, os.X_OK):
            return str(beside)
    found = shutil.which("kxs")
    if not found:
        pytest.exit("kxs binary not found: set KXS_BIN or put the build folder on PATH", returncode=4)
    return found


class Server:
    ADMIN = "admin"
    ADMIN_PASSWORD = "admin-pw-1"

    def __init__(self, binary: str, base: pathlib.Path, flags: dict):
        self.root = base / "repo"
        self._admin = None
        self.log_path = base / "kxs.log"
        env = dict(os.environ, KXS_PASSWORD=self.ADMIN_PASSWORD)
        init = subprocess.run([binary, "init", "--root", str(self.root), "--admin", self.ADMIN],
                              env=env, capture_output=True, text=True, timeout=60)
        if init.returncode != 0:
            raise RuntimeError(f"kxs init failed: {init.stderr}")
        self.init_log = init.stderr
        args = [binary, "serve", "--root", str(self.root), "--listen", "127.0.0.1:0"]
        for key, value in flags.items():
            args += ["--" + key.replace("_", "-"), str(value)]
        self._log = open(self.log_path, "wb")
        self.proc = subprocess.Popen(args, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                     stderr=self._log)
        self.address = self._wait_for_address()
        self.host, port = self.address.rsplit(":", 1)
        self.port = int(port)

    def _wait_for_address(self) -> str:
        marker = "kxs serving " + str(self.root) + " on "
        deadline = time.monotonic() + START_TIMEOUT
        while time.monotonic() < deadline:
            for line in self.log_text().splitlines():
                if marker in line:
                    return line.split(marker, 1)[1].strip()
            if self.proc.poll() is not None:
                break
            time.sleep(0.01)
        self.stop()
        raise RuntimeError("kxs serve did not start:\n" + self.log_text())

    def log_text(self) -> str:
        return self.log_path.read_text(errors="replace")

    def stop(self) -> int:
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(STOP_TIMEOUT)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        self._log.close()
        return self.proc.returncode

    def kx(self, user: str, workspace: str = "", password: str = ""):
        return kxm.KX(self.address, user, workspace, password)

    def admin(self):
        if self._admin is None:
            self._admin = self.kx(self.ADMIN, "", self.ADMIN_PASSWORD)
            self._admin.connect()
        return self._admin

    def add_user(self, name: str, levels=None, password: str = PASSWORD, workspace: str = ""):
        levels = {"//": "Read"} if levels is None else levels
        a = self.admin()
        group = name + "_grp"
        a.group_add(group)
        for path, level in levels.items():
            a.privilege_add(group, level, path, "e2e")
        a.user_add(name, None, password, group)
        k = self.kx(name, workspace, password)
        k.connect()
        return k


def _remove_stores():
    for name in STORE_FILES:
        for suffix in ("", "-journal", "-wal", "-shm"):
            try:
                (CONFIG_DIR / (name + suffix)).unlink()
            except FileNotFoundError:
                pass


@pytest.fixture(autouse=True)
def clean_stores():
    """Every test starts and ends without login stores."""
    _remove_stores()
    yield CONFIG_DIR
    _remove_stores()


def pytest_configure(config):
    config.addinivalue_line("markers", "concurrent: runs several clients at once (also run under ThreadSanitizer)")


SANITIZER_OPTIONS = {
    "ASAN_OPTIONS": "halt_on_error=0:detect_stack_use_after_return=1",
    "UBSAN_OPTIONS": "halt_on_error=0:print_stacktrace=1",
    "TSAN_OPTIONS": "halt_on_error=0:second_deadlock_stack=1",
}


SANITIZER_HEADLINES = ("runtime error:", "ERROR: AddressSanitizer", "ERROR: LeakSanitizer", "WARNING: ThreadSanitizer",
                       "SUMMARY: AddressSanitizer", "SUMMARY: LeakSanitizer", "SUMMARY: ThreadSanitizer")


def sanitizer_headlines(text: str) -> list:
    """The lines of a log or report that announce a sanitizer finding."""
    return [line for line in text.splitlines() if any(h in line for h in SANITIZER_HEADLINES)]


def _report_text(path: pathlib.Path, limit: int = 6000) -> str:
    """The findings of one report file (its headline lines), then its start."""
    text = path.read_text(errors="replace")
    return "\n".join([f"--- {path}"] + sanitizer_headlines(text) +
                      ["", text[:limit] + ("\n[...]" if len(text) > limit else "")])


@pytest.fixture(autouse=True)
def sanitizer_reports(tmp_path, monkeypatch):
    """Points every sanitizer's reports at the test's folder ("report.PID");
    fails the test, after its servers stopped, when any was written."""
    folder = tmp_path / "sanitizer"
    folder.mkdir()
    for name, options in SANITIZER_OPTIONS.items():
        inherited = os.environ.get(name)
        monkeypatch.setenv(name, (inherited + ":" if inherited else "") + f"{options}:log_path={folder}/report")
    yield folder
    reports = sorted(p for p in folder.iterdir() if p.stat().st_size > 0)
    if reports:
        pytest.fail("sanitizer reports:\n" + "\n".join(_report_text(p) for p in reports), pytrace=False)


@pytest.fixture(scope="session")
def kxs_bin():
    return find_kxs()


@pytest.fixture
def start_server(kxs_bin, tmp_path, sanitizer_reports):
    started = []

    def start(**flags) -> Server:
        base = tmp_path / f"server{len(started)}"
        base.mkdir()
        s = Server(kxs_bin, base, flags)
        started.append(s)
        return s

    yield start
    problems = []
    for s in started:
        running = s.proc.poll() is None
        code = s.stop()
        if not running and code != 0:
            problems.append(f"kxs on {s.address} died with exit code {code}:\n{s.log_text()[-4000:]}")
        elif code != 0:
            problems.append(f"kxs on {s.address} exited with code {code} on SIGTERM:\n{s.log_text()[-4000:]}")
        found = sanitizer_headlines(s.init_log + s.log_text())
        if found:
            problems.append(f"kxs on {s.address} logged sanitizer reports ({s.log_path}):\n" + "\n".join(found[:50]))
    if problems:
        pytest.fail("\n".join(problems), pytrace=False)


@pytest.fixture
def server(start_server):
    return start_server()


@pytest.fixture
def workspace(tmp_path):
    made = []

    def make(kx, mapping: str = "//p/-->/", name=None, lock: int = 0) -> pathlib.Path:
        name = name or f"ws{len(made)}_{kx.user}"
        root = tmp_path / "clients" / name
        root.mkdir(parents=True)
        kx.workspace_add(name, str(root), mapping, "e2e workspace", lock)
        kx.workspace = name
        made.append(name)
        return root

    return make


def free_port() -> int:
    """A loopback port nothing listens on (for connection-refused cases)."""
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


# ---------------------------------------------------------------- helpers shared by the test files


def raises(call, *args, **kwargs) -> str:
    """The text of the plain Exception the call raises."""
    with pytest.raises(Exception) as caught:
        call(*args, **kwargs)
    assert type(caught.value) is Exception
    (text,) = caught.value.args
    return text


def recent(time_text: str) -> bool:
    """A local time text of the last minute."""
    stamp = time.mktime(time.strptime(time_text.split(".")[0], "%Y-%m-%d %H:%M:%S"))
    return abs(time.time() - stamp) < 60
