"""Shared fixtures of the Python tests.

The module keeps its configuration directory and log under
$XDG_CONFIG_HOME/kx (on Windows: the roaming application-data folder, then kx)
and starts the log once per process, so the session gets a private HOME and
XDG_CONFIG_HOME here, before any test imports kxm.  On Windows the folder
cannot be redirected; scripts/windows gives the whole run a private wine prefix.
"""

import atexit
import gc
import importlib.util
import os
import pathlib
import shutil
import subprocess
import sys
import tempfile

import pytest

SESSION_ROOT = pathlib.Path(tempfile.mkdtemp(prefix="kxm-tests-"))
(SESSION_ROOT / "home").mkdir()
(SESSION_ROOT / "config").mkdir()
os.environ["HOME"] = str(SESSION_ROOT / "home")
os.environ["XDG_CONFIG_HOME"] = str(SESSION_ROOT / "config")
atexit.register(shutil.rmtree, SESSION_ROOT, ignore_errors=True)

TESTS_DIR = pathlib.Path(__file__).resolve().parent
if str(TESTS_DIR) not in sys.path:
    sys.path.insert(0, str(TESTS_DIR))

# The command-line client: installed with the module, or from the source tree.
if importlib.util.find_spec("kxcli") is None:
    sys.path.insert(0, str(TESTS_DIR.parent.parent / "python"))

from peer import Peer  # noqa: E402

STORE_FILES = ("login_ticket.db", "login_history.db")


@pytest.fixture
def peer():
    """A started scripted peer; the test fails if the peer recorded an error.
    A test that provokes a peer-side error on purpose clears it afterwards
    (`c.error = None; c.errors.clear()`)."""
    p = Peer()
    try:
        yield p
    finally:
        p.close()
    problems = p.errors
    if problems:
        pytest.fail("peer recorded errors:\n" + "\n".join(problems), pytrace=False)


@pytest.fixture
def config_dir():
    """The module's configuration directory."""
    if sys.platform == "win32":
        return pathlib.Path(os.environ["APPDATA"]) / "kx"
    return pathlib.Path(os.environ["XDG_CONFIG_HOME"]) / "kx"


def _remove_stores(directory: pathlib.Path):
    if sys.platform == "win32":
        gc.collect()    # a client object no test holds any more may still keep a store open
    for name in STORE_FILES:
        for suffix in ("", "-journal", "-wal", "-shm"):
            try:
                (directory / (name + suffix)).unlink()
            except FileNotFoundError:
                pass


@pytest.fixture
def clean_stores(config_dir):
    """No login stores before the test, none left after it."""
    _remove_stores(config_dir)
    yield config_dir
    _remove_stores(config_dir)


@pytest.fixture
def kx(peer, clean_stores):
    """A client for alice on workspace ws1 talking to the peer."""
    import kxm
    return kxm.KX(peer.address, "alice", "ws1", "pw")


@pytest.fixture
def ws(tmp_path):
    """An empty workspace root folder."""
    root = tmp_path / "ws"
    root.mkdir()
    return root


@pytest.fixture
def new_log(config_dir):
    """The log lines written since the test started, as "LEVEL message"."""
    path = config_dir / "kxm.log"
    start = path.stat().st_size if path.exists() else 0

    def lines():
        with open(path, "rb") as fh:
            fh.seek(start)
            return [l.split("--", 3)[-1] for l in fh.read().decode().splitlines()]
    return lines


def _module_path():
    """sys.path entries the child interpreter needs: this process's PYTHONPATH,
    the folder the built module is found in, and the tests folder."""
    entries = [p for p in os.environ.get("PYTHONPATH", "").split(os.pathsep) if p]
    spec = importlib.util.find_spec("kxm")
    if spec is not None and spec.origin:
        entries.append(os.path.dirname(os.path.abspath(spec.origin)))
    entries.append(str(TESTS_DIR))
    seen = []
    for e in entries:
        if e not in seen:
            seen.append(e)
    return os.pathsep.join(seen)


def run_python(code: str, env: dict, timeout: float = 60) -> subprocess.CompletedProcess:
    """Run code in a child interpreter that can import the built module.
    env entries override this process's environment; a value of None removes
    the variable (e.g. to run without XDG_CONFIG_HOME)."""
    child_env = dict(os.environ)
    child_env["PYTHONPATH"] = _module_path()
    for key, value in env.items():
        if value is None:
            child_env.pop(key, None)
        else:
            child_env[key] = str(value)
    return subprocess.run([sys.executable, "-c", code], env=child_env,
                          capture_output=True, text=True, timeout=timeout)


@pytest.fixture(name="run_python")
def run_python_fixture():
    return run_python
