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

Backends: with KX_E2E_BACKEND=postgres and KX_E2E_PG_URL (a cluster's URL whose
role may create databases, e.g. from scripts/pg-cluster), every Server gets a
fresh database (`kxs init --db`), dropped after the test, and runs TWO
`kxs serve` processes on its root and database; `.kx()` hands out the two
addresses in turn, so a test's clients are spread across both. `.address`,
`.proc` and `.log_path` are the first process's; `.log_text()` holds both logs.
meta_rows()/meta_exec() read and write the metadata on either backend;
`sqlite_only` marks the tests of meta.db as a file (skipped on PostgreSQL).
"""

import atexit
import contextlib
import itertools
import os
import pathlib
import shutil
import signal
import socket
import sqlite3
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

ON_POSTGRES = os.environ.get("KX_E2E_BACKEND", "sqlite") == "postgres"
PG_URL = os.environ.get("KX_E2E_PG_URL", "")
if ON_POSTGRES and not PG_URL:
    raise RuntimeError("KX_E2E_BACKEND=postgres needs KX_E2E_PG_URL (scripts/pg-cluster start prints one)")
sqlite_only = pytest.mark.skipif(ON_POSTGRES, reason="about meta.db as a file: SQLite only")
_databases = itertools.count()


def psql(url: str, *statements: str) -> str:
    """Runs statements on the database at url; their output, one row a line, columns split by \\x1f."""
    args = ["psql", "-X", "-q", "-A", "-t", "-F", "\x1f", "-v", "ON_ERROR_STOP=1", "-d", url]
    for statement in statements:
        args += ["-c", statement]
    return subprocess.run(args, check=True, capture_output=True, text=True, timeout=60).stdout


def new_database(cluster_url: str = "") -> str:
    """A fresh database on the PostgreSQL cluster (the suite's unless cluster_url names
    another), as kxs needs it (bytes compare as bytes); its URL."""
    cluster_url = cluster_url or PG_URL
    name = f"kxe2e_{os.getpid()}_{next(_databases)}"
    psql(cluster_url, f"DROP DATABASE IF EXISTS {name}",
         f"CREATE DATABASE {name} TEMPLATE template0 LC_COLLATE 'C' LC_CTYPE 'C'")
    return cluster_url[: cluster_url.rfind("/") + 1] + name


def drop_database(url: str, cluster_url: str = ""):
    # FORCE cannot end the sessions of another role: an autovacuum worker on the database
    # makes the drop fail until it is done.
    for attempt in range(50):
        try:
            psql(cluster_url or PG_URL, f"DROP DATABASE IF EXISTS {url[url.rfind('/') + 1:]} WITH (FORCE)")
            return
        except subprocess.CalledProcessError:
            if attempt == 49:
                raise
            time.sleep(0.2)


def init_args(root) -> list:
    """The arguments after `kxs init` that choose the backend: a fresh database on PostgreSQL."""
    return ["--db", new_database()] if ON_POSTGRES else []


def _database_of(root) -> str:
    return (pathlib.Path(root) / "metadata.url").read_text().strip()


def _literal(value) -> str:
    if value is None:
        return "NULL"
    if isinstance(value, (int, float)):
        return str(value)
    return "'" + str(value).replace("'", "''") + "'"


def _bind(sql: str, params) -> str:
    """The statement with its ? parameters as literals (the tests' own values only)."""
    parts = sql.split("?")
    assert len(parts) == len(params) + 1, sql
    return parts[0] + "".join(_literal(p) + rest for p, rest in zip(params, parts[1:]))


def _value(text: str):
    if text == "":
        return None
    try:
        return int(text)
    except ValueError:
        return text


def meta_rows(root, sql: str, params=()) -> list:
    """The rows of a statement on the root's metadata (committed), as tuples, on either backend.
    (On PostgreSQL an empty text reads as None: ask for what is not empty.)"""
    if not ON_POSTGRES:
        with contextlib.closing(sqlite3.connect(pathlib.Path(root) / "meta.db", timeout=30)) as db:
            rows = db.execute(sql, params).fetchall()
            db.commit()  # what an INSERT ... RETURNING wrote
            return rows
    out = psql(_database_of(root), _bind(sql, params))
    return [tuple(_value(v) for v in line.split("\x1f")) for line in out.splitlines()]


def database_sockets() -> set:
    """The socket inodes (as readlink shows them) connected to the PostgreSQL cluster's port."""
    if not ON_POSTGRES:
        return set()
    port = int(PG_URL.rsplit(":", 1)[1].split("/")[0])
    found = set()
    for table in ("/proc/net/tcp", "/proc/net/tcp6"):
        with open(table) as f:
            for line in f.read().splitlines()[1:]:
                fields = line.split()
                if int(fields[2].rsplit(":", 1)[1], 16) == port:
                    found.add(f"socket:[{fields[9]}]")
    return found


# The key of the advisory lock every writer of kxs takes on PostgreSQL.
PG_WRITE_LOCK = 0x6b78735f77726974


@contextlib.contextmanager
def holding_the_write_lock(root):
    """Holds the metadata's write lock as a writing server would, on either backend."""
    if not ON_POSTGRES:
        with contextlib.closing(sqlite3.connect(pathlib.Path(root) / "meta.db", timeout=30,
                                                isolation_level=None)) as busy:
            busy.execute("begin immediate")
            yield
            busy.execute("commit")
        return
    holder = subprocess.Popen(["psql", "-X", "-q", "-A", "-t", "-d", _database_of(root)], stdin=subprocess.PIPE,
                              stdout=subprocess.PIPE, text=True)
    try:
        holder.stdin.write(f"BEGIN; SELECT pg_advisory_xact_lock({PG_WRITE_LOCK}); SELECT 'held';\n")
        holder.stdin.flush()
        while holder.stdout.readline().strip() != "held":
            assert holder.poll() is None, "psql could not take the write lock"
        yield
        holder.stdin.write("COMMIT;\n")
    finally:
        holder.stdin.close()
        holder.wait(60)


def meta_exec(root, sql: str, params=()):
    """Runs a statement on the root's metadata and commits it, on either backend."""
    if not ON_POSTGRES:
        with contextlib.closing(sqlite3.connect(pathlib.Path(root) / "meta.db", timeout=30)) as db:
            db.execute(sql, params)
            db.commit()
        return
    psql(_database_of(root), _bind(sql, params))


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


def stop_process(proc: subprocess.Popen):
    """Asks a running process to stop (SIGTERM), killing it after STOP_TIMEOUT."""
    if proc.poll() is None:
        proc.send_signal(signal.SIGTERM)
        try:
            proc.wait(STOP_TIMEOUT)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()


class Server:
    ADMIN = "admin"
    ADMIN_PASSWORD = "admin-pw-1"

    def __init__(self, binary: str, base: pathlib.Path, flags: dict):
        self.root = base / "repo"
        self._admin = None
        self.log_path = base / "kxs.log"
        self.database = None
        env = dict(os.environ, KXS_PASSWORD=self.ADMIN_PASSWORD)
        backend = init_args(self.root)
        if backend:
            self.database = backend[-1]
        init = subprocess.run([binary, "init", "--root", str(self.root), "--admin", self.ADMIN, *backend],
                              env=env, capture_output=True, text=True, timeout=60)
        if init.returncode != 0:
            if self.database:
                drop_database(self.database)
            raise RuntimeError(f"kxs init failed: {init.stderr}")
        self.init_log = init.stderr
        self._serving = []  # (process, log file, log path), the first one first
        self.proc, self.address = self._serve(binary, self.log_path, flags)
        self.addresses = [self.address]
        if ON_POSTGRES:
            self.second_log_path = base / "kxs.second.log"
            self.second_proc, second = self._serve(binary, self.second_log_path, flags)
            self.addresses.append(second)
        self._next_address = itertools.cycle(self.addresses)
        self.host, port = self.address.rsplit(":", 1)
        self.port = int(port)

    def _serve(self, binary, log_path, flags):
        args = [binary, "serve", "--root", str(self.root), "--listen", "127.0.0.1:0"]
        for key, value in flags.items():
            args += ["--" + key.replace("_", "-"), str(value)]
        log = open(log_path, "wb")
        proc = subprocess.Popen(args, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=log)
        self._serving.append((proc, log, log_path))
        return proc, self._wait_for_address(proc, log_path)

    def _wait_for_address(self, proc, log_path) -> str:
        marker = "kxs serving " + str(self.root) + " on "
        deadline = time.monotonic() + START_TIMEOUT
        while time.monotonic() < deadline:
            for line in log_path.read_text(errors="replace").splitlines():
                if marker in line:
                    return line.split(marker, 1)[1].strip()
            if proc.poll() is not None:
                break
            time.sleep(0.01)
        text = log_path.read_text(errors="replace")
        self.stop()
        self.drop_database()
        raise RuntimeError("kxs serve did not start:\n" + text)

    def log_text(self) -> str:
        return "".join(path.read_text(errors="replace") for _, _, path in self._serving)

    def running(self) -> bool:
        return all(proc.poll() is None for proc, _, _ in self._serving)

    def stop(self) -> int:
        """Stops every process; the first non-zero exit code, else 0."""
        codes = []
        for proc, log, _ in reversed(self._serving):
            stop_process(proc)
            log.close()
            codes.append(proc.returncode)
        return next((c for c in reversed(codes) if c != 0), 0)

    def drop_database(self):
        if self.database:
            drop_database(self.database)
            self.database = None

    def kx(self, user: str, workspace: str = "", password: str = ""):
        return kxm.KX(next(self._next_address), user, workspace, password)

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
        running = s.running()
        code = s.stop()
        s.drop_database()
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
