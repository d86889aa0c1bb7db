"""kxs with its metadata in PostgreSQL, from the command line: `--db` on init, serve, check,
upgrade, unlock and passwd; the root remembers the URL without its password; backup refuses and
names the database's own tool; upgrade refuses while any process serves the database, also after
the database restarted under it."""

import os
import signal
import subprocess
import time

import kxm

from .conftest import START_TIMEOUT, free_port
from .pg_cluster import own_cluster, pg_cluster, pg_database  # noqa: F401 (fixtures)

ADMIN, ADMIN_PASSWORD = "admin", "admin-pw-1"
SECRET = "n0t-to-be-$een"


def kxs(kxs_bin, *args, password=ADMIN_PASSWORD):
    return subprocess.run([kxs_bin, *args], capture_output=True, text=True, timeout=120,
                          env=dict(os.environ, KXS_PASSWORD=password))


def with_password(url):
    """The URL with a password in its user part (the cluster trusts loopback: it is not asked for)."""
    return url.replace("kxs@", f"kxs:{SECRET}@", 1)


def serve(kxs_bin, root, log, *args):
    proc = subprocess.Popen([kxs_bin, "serve", "--root", str(root), "--listen", "127.0.0.1:0", *args],
                            stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=open(log, "wb"))
    deadline = time.monotonic() + START_TIMEOUT
    while time.monotonic() < deadline:
        text = log.read_text(errors="replace")
        if " on " in text and "kxs serving" in text:
            return proc, text.split(" on ", 1)[1].split()[0]
        assert proc.poll() is None, text
        time.sleep(0.02)
    proc.kill()
    raise AssertionError("kxs serve did not start")


def stop(proc):
    proc.send_signal(signal.SIGTERM)
    assert proc.wait(30) == 0


def test_init_remembers_the_database_without_its_password_and_later_commands_need_no_db(
        kxs_bin, pg_database, tmp_path):
    root = tmp_path / "repo"
    made = kxs(kxs_bin, "init", "--root", str(root), "--admin", ADMIN, "--db", with_password(pg_database))
    assert made.returncode == 0, made.stderr
    assert SECRET not in made.stderr
    assert f"kxs: its metadata is in the database {pg_database}\n" in made.stderr
    assert "the password in --db is not stored" in made.stderr
    assert (root / "metadata.url").read_text() == pg_database + "\n"
    assert not (root / "meta.db").exists()
    assert SECRET not in "".join(p.read_text(errors="replace") for p in root.rglob("*") if p.is_file())

    proc, address = serve(kxs_bin, root, tmp_path / "serve.log")
    try:
        admin = kxm.KX(address, ADMIN, "", ADMIN_PASSWORD)
        admin.connect()
        assert admin.group_list()
        # The operator's commands reach the same database, with or without --db.
        assert kxs(kxs_bin, "unlock", "--root", str(root), ADMIN).stdout == "login of user admin is not locked.\n"
        unlocked = kxs(kxs_bin, "unlock", "--root", str(root), "--db", pg_database, ADMIN)
        assert unlocked.stdout == "login of user admin is not locked.\n", unlocked.stderr
    finally:
        stop(proc)
    checked = kxs(kxs_bin, "check", "--root", str(root), "--db", with_password(pg_database))
    assert (checked.returncode, checked.stdout) == (0, "repository is clean\n"), checked.stderr
    assert kxs(kxs_bin, "upgrade", "--root", str(root)).stderr == f"kxs: {root} is up to date (schema version 5)\n"


def test_errors_never_show_the_password(kxs_bin, tmp_path):
    unreachable = f"postgresql://kxs:{SECRET}@127.0.0.1:{free_port()}/kxs"
    for args in (["init", "--root", str(tmp_path / "new"), "--admin", ADMIN, "--db", unreachable],
                 ["check", "--root", str(tmp_path), "--db", unreachable],
                 ["serve", "--root", str(tmp_path), "--db", unreachable],
                 ["init", "--root", str(tmp_path / "bad"), "--admin", ADMIN, "--db",
                  f"postgresql://kxs:{SECRET}@127.0.0.1:notaport/kxs"]):
        run = kxs(kxs_bin, *args)
        assert run.returncode == 1, run
        assert SECRET not in run.stderr + run.stdout, run.stderr
        assert run.stderr.startswith("kxs: ")
    assert not (tmp_path / "new").exists() and not (tmp_path / "bad").exists()


def test_a_failed_init_leaves_nothing_and_db_is_refused_where_it_does_not_apply(kxs_bin, pg_database, tmp_path):
    first = tmp_path / "first"
    assert kxs(kxs_bin, "init", "--root", str(first), "--admin", ADMIN, "--db", pg_database).returncode == 0
    second = tmp_path / "second"
    again = kxs(kxs_bin, "init", "--root", str(second), "--admin", ADMIN, "--db", pg_database)
    assert (again.returncode, again.stderr) == (1, "kxs: the database already holds a kxs repository\n")
    assert not second.exists()
    not_pg = kxs(kxs_bin, "init", "--root", str(second), "--admin", ADMIN, "--db", str(tmp_path / "x.db"))
    assert (not_pg.returncode, not_pg.stderr) == (1, "kxs: --db takes a postgresql:// URL\n")
    assert not second.exists()

    plain = tmp_path / "plain"
    assert kxs(kxs_bin, "init", "--root", str(plain), "--admin", ADMIN).returncode == 0
    refused = kxs(kxs_bin, "check", "--root", str(plain), "--db", pg_database)
    assert (refused.returncode, refused.stderr) == (
        1, f"kxs: {plain} keeps its metadata in meta.db; --db is for a root made with --db\n")
    assert "--db" not in kxs(kxs_bin, "backup", "--help").stdout.split("kxs backup", 1)[1].split("\n")[0]


def test_backup_refuses_and_names_pg_dump(kxs_bin, pg_database, tmp_path):
    root = tmp_path / "repo"
    assert kxs(kxs_bin, "init", "--root", str(root), "--admin", ADMIN, "--db", pg_database).returncode == 0
    run = kxs(kxs_bin, "backup", "--root", str(root), str(tmp_path / "copy"))
    assert (run.returncode, run.stderr) == (
        1, f"kxs: the metadata of {root} is in the database {pg_database}: back it up with pg_dump, and copy "
           "the root folder (its contents in objects/) after it\n")
    assert not (tmp_path / "copy").exists()


def test_two_processes_serve_one_database_and_upgrade_waits_for_both_to_stop(kxs_bin, pg_database, tmp_path):
    root = tmp_path / "repo"
    assert kxs(kxs_bin, "init", "--root", str(root), "--admin", ADMIN, "--db", pg_database).returncode == 0
    first, first_address = serve(kxs_bin, root, tmp_path / "first.log")
    second, second_address = serve(kxs_bin, root, tmp_path / "second.log")
    refusal = f"kxs: cannot upgrade {root} while a kxs serves it or checks it: stop it first\n"
    try:
        a = kxm.KX(first_address, ADMIN, "", ADMIN_PASSWORD)
        a.connect()
        a.group_add("writers")
        b = kxm.KX(second_address, ADMIN, "", ADMIN_PASSWORD)
        b.connect()
        assert "writers" in [g["name"] for g in b.group_list()]
        assert kxs(kxs_bin, "upgrade", "--root", str(root)).stderr == refusal
        stop(first)
        assert kxs(kxs_bin, "upgrade", "--root", str(root)).stderr == refusal
        # The process that started first stopping leaves the other's serving intact.
        assert "writers" in [g["name"] for g in b.group_list()]
    finally:
        if first.poll() is None:
            stop(first)
        stop(second)
    done = kxs(kxs_bin, "upgrade", "--root", str(root))
    assert (done.returncode, done.stderr) == (0, f"kxs: {root} is up to date (schema version 5)\n")


def test_a_serving_process_holds_the_database_again_after_it_restarts(kxs_bin, tmp_path):
    with own_cluster() as cluster:
        root = tmp_path / "repo"
        assert kxs(kxs_bin, "init", "--root", str(root), "--admin", ADMIN, "--db", cluster.url).returncode == 0
        log = tmp_path / "serve.log"
        proc, address = serve(kxs_bin, root, log)
        try:
            cluster.restart()
            deadline = time.monotonic() + START_TIMEOUT
            while "the serving lock is held again" not in log.read_text(errors="replace"):
                assert time.monotonic() < deadline, log.read_text(errors="replace")
                time.sleep(0.05)
            refusal = f"kxs: cannot upgrade {root} while a kxs serves it or checks it: stop it first\n"
            assert kxs(kxs_bin, "upgrade", "--root", str(root)).stderr == refusal
            kx = kxm.KX(address, ADMIN, "", ADMIN_PASSWORD)
            kx.connect()
            kx.group_add("after-restart")
            assert "after-restart" in [g["name"] for g in kx.group_list()]
        finally:
            stop(proc)
        assert log.read_text().count("serving lock ended") == 1
        done = kxs(kxs_bin, "upgrade", "--root", str(root))
        assert (done.returncode, done.stderr) == (0, f"kxs: {root} is up to date (schema version 5)\n")
