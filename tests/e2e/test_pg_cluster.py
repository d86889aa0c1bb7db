"""The throw-away PostgreSQL cluster the PostgreSQL tests run on."""

import socket

import pytest

from .pg_cluster import pg_cluster, pg_database, psql, running_cluster  # noqa: F401 (fixtures)


def running(pid):
    """Whether the process runs (a zombie waiting for its parent does not)."""
    try:
        with open(f"/proc/{pid}/stat") as f:
            return f.read().rsplit(")", 1)[1].split()[0] != "Z"
    except FileNotFoundError:
        return False


def test_a_stopped_cluster_leaves_nothing_running():
    with running_cluster() as url:
        assert psql(url, "SELECT current_user, datcollate FROM pg_database WHERE datname = current_database()") \
            == "kxs|C\n"
        pid = int(psql(url, "SELECT pg_backend_pid()"))
        port = int(url.rsplit(":", 1)[1].split("/")[0])
    assert not running(pid)
    with pytest.raises(ConnectionRefusedError):
        socket.create_connection(("127.0.0.1", port), timeout=5).close()


def test_the_cluster_role_is_no_super_user(pg_database):
    assert psql(pg_database, "SELECT rolsuper FROM pg_roles WHERE rolname = current_user") == "f\n"
