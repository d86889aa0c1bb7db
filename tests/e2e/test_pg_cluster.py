"""The throw-away PostgreSQL cluster the PostgreSQL tests run on, and kxs's checks of a database."""

import os
import socket
import subprocess

import pytest

from .conftest import PASSWORD
from .pg_cluster import pg_cluster, pg_database, psql, running_cluster  # noqa: F401 (fixtures)


def kxs(*args, env_password=PASSWORD):
    binary = os.environ.get("KXS_BIN", "kxs")
    env = dict(os.environ, KXS_PASSWORD=env_password)
    return subprocess.run([binary, *args], capture_output=True, text=True, timeout=120, env=env)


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


@pytest.mark.parametrize("command", ["init", "check"])
def test_kxs_refuses_what_is_not_a_postgresql_url(tmp_path, command):
    extra = ["--admin", "admin"] if command == "init" else []
    done = kxs(command, "--root", str(tmp_path / "root"), "--db", str(tmp_path / "meta.db"), *extra)
    assert done.returncode == 2
    assert "kxs: --db takes a postgresql:// URL" in done.stderr


def test_init_refuses_a_database_that_sorts_text_by_language(pg_cluster, tmp_path):
    name = "kxe2e_linguistic"
    psql(pg_cluster, f"DROP DATABASE IF EXISTS {name}",
         f"CREATE DATABASE {name} TEMPLATE template0 LOCALE_PROVIDER icu ICU_LOCALE 'en-US' "
         "LC_COLLATE 'C' LC_CTYPE 'C'")
    try:
        url = pg_cluster[: pg_cluster.rfind("/") + 1] + name
        done = kxs("init", "--root", str(tmp_path / "root"), "--admin", "admin", "--db", url)
        assert done.returncode == 1
        assert "kxs: the database does not compare text byte by byte" in done.stderr
        assert not (tmp_path / "root").exists()  # a refused database leaves no folder behind
    finally:
        psql(pg_cluster, f"DROP DATABASE IF EXISTS {name} WITH (FORCE)")


def test_check_names_a_database_without_a_repository(pg_database, tmp_path):
    (tmp_path / "root").mkdir()
    done = kxs("check", "--root", str(tmp_path / "root"), "--db", pg_database)
    assert done.returncode == 1
    assert "is not a kxs repository root" in done.stderr
