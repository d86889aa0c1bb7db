"""A throw-away PostgreSQL cluster (scripts/pg-cluster) for the tests that run kxs on PostgreSQL.

Fixtures (import them into a test module: `from .pg_cluster import pg_cluster, pg_database`):

  pg_cluster     session-scoped: the cluster's URL, postgresql://kxs@127.0.0.1:PORT/kxs: the one
                 KX_E2E_PG_URL names when the suite runs on PostgreSQL, else started
                 once on a free loopback port; stopped and removed at the end of the session,
                 also when a test failed or the start itself failed half-way.
  pg_database    a fresh database on that cluster with the collation kxs needs (bytes compare
                 as bytes), dropped after the test; its URL.

running_cluster() is the context manager under pg_cluster, for a test that needs its own cluster;
own_cluster() gives one that the test may also restart.
"""

import contextlib
import os
import pathlib
import shutil
import subprocess
import tempfile

import pytest

from .conftest import drop_database, free_port, new_database

SCRIPT = pathlib.Path(__file__).resolve().parent.parent.parent / "scripts" / "pg-cluster"


def psql(url: str, *statements: str) -> str:
    """Runs statements on the database at url; their output, one row a line."""
    args = ["psql", "-X", "-q", "-A", "-t", "-v", "ON_ERROR_STOP=1", "-d", url]
    for s in statements:
        args += ["-c", s]
    return subprocess.run(args, check=True, capture_output=True, text=True, timeout=60).stdout


class Cluster:
    def __init__(self, folder: str, url: str):
        self.folder, self.url = folder, url

    def restart(self):
        """Stops and starts the cluster: every connection to it ends."""
        subprocess.run([str(SCRIPT), "restart", self.folder], check=True, capture_output=True, timeout=180)


@contextlib.contextmanager
def own_cluster():
    folder = tempfile.mkdtemp(prefix="kxpg-")
    try:
        started = subprocess.run([str(SCRIPT), "start", folder, str(free_port())], capture_output=True,
                                 text=True, timeout=180)
        if started.returncode != 0:
            raise RuntimeError("scripts/pg-cluster start failed:\n" + started.stderr)
        yield Cluster(folder, started.stdout.strip())
    finally:
        subprocess.run([str(SCRIPT), "stop", folder], check=False, timeout=120)
        shutil.rmtree(folder, ignore_errors=True)


@contextlib.contextmanager
def running_cluster():
    with own_cluster() as cluster:
        yield cluster.url


@pytest.fixture(scope="session")
def pg_cluster():
    """The cluster the whole suite runs on (KX_E2E_PG_URL), else one of this session's own."""
    if os.environ.get("KX_E2E_PG_URL"):
        yield os.environ["KX_E2E_PG_URL"]
        return
    with running_cluster() as url:
        yield url


@pytest.fixture
def pg_database(pg_cluster):
    url = new_database(pg_cluster)
    try:
        yield url
    finally:
        drop_database(url, pg_cluster)
