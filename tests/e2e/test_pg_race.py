"""Races: client processes (race_client.py) submit the same files and make
pending lists through every server process at once; in the middle one server
process is killed (SIGKILL) and started again on its port, and the clients make
again what its death cut off. Afterwards:

  - every workspace holds the same head revision of every file, with the
    head's content;
  - every file's revisions are 1..n, each made by a submitted change;
  - every submit a client was told about is there with the files and contents
    it sent, and no change number was given twice;
  - change numbers have no gaps (on SQLite; a PostgreSQL identity keeps no
    number a transaction that did not commit took);
  - `kxs check` finds the repository clean once the leftovers of the killed
    process are removed.

Two cases: one process on the SQLite root, and (with $KX_E2E_PG_URL, a
cluster where the role may create databases) two processes on one root and
one fresh PostgreSQL database, the clients split across them.
"""

import json
import os
import pathlib
import signal
import subprocess
import sys
import time

import pytest

from .conftest import (ON_POSTGRES, PASSWORD, PG_URL, START_TIMEOUT, STOP_TIMEOUT, drop_database, free_port,
                       new_database, sanitizer_headlines)

RACE_CLIENT = pathlib.Path(__file__).resolve().parent / "race_client.py"
CLIENTS = 8
OPERATIONS = 40
# The kill comes once the clients have done this share of their operations.
KILL_AT = 0.35
# Generous: the clients' work, a wait for the leases of the killed process (60 s).
HANG_LIMIT = 600.0
ADMIN, ADMIN_PASSWORD = "admin", "admin-pw-1"


class ServeProcess:
    """`kxs serve` on a fixed loopback port, so that it can be started again there."""

    def __init__(self, binary, root, db, port, log_path):
        self.binary, self.root, self.db, self.port, self.log_path = binary, root, db, port, log_path
        self.address = f"127.0.0.1:{port}"
        self.proc = None
        self.log = None

    def start(self):
        self.log = open(self.log_path, "ab")
        offset = self.log.tell()
        args = [self.binary, "serve", "--root", str(self.root), "--listen", self.address] + db_flags(self.db)
        self.proc = subprocess.Popen(args, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=self.log)
        marker = f"kxs serving {self.root} on "
        deadline = time.monotonic() + START_TIMEOUT
        while time.monotonic() < deadline:
            if marker in self.log_path.read_bytes()[offset:].decode(errors="replace"):
                return
            if self.proc.poll() is not None:
                break
            time.sleep(0.02)
        self.stop()
        raise RuntimeError(f"kxs serve on {self.address} did not start:\n" + self.log_text()[-4000:])

    def kill(self):
        self.proc.send_signal(signal.SIGKILL)
        self.proc.wait(STOP_TIMEOUT)
        self.log.close()

    def stop(self) -> int:
        if self.proc is None:
            return 0
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(STOP_TIMEOUT)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        self.log.close()
        return self.proc.returncode

    def log_text(self) -> str:
        return self.log_path.read_text(errors="replace")


def db_flags(db):
    return ["--db", db] if db else []


def kxs(binary, *args, db="", timeout=120):
    env = dict(os.environ, KXS_PASSWORD=ADMIN_PASSWORD)
    return subprocess.run([binary, *args] + db_flags(db), env=env, capture_output=True, text=True, timeout=timeout)


@pytest.fixture
def fresh_database():
    url = new_database()
    try:
        yield url
    finally:
        drop_database(url)


@pytest.fixture(params=["sqlite-one-process", "postgresql-two-processes"])
def backend(request):
    """The metadata store's location ("" for the root's SQLite file) and the processes to serve it."""
    if request.param.startswith("sqlite"):
        if ON_POSTGRES:
            pytest.skip("the SQLite case runs in the suite's SQLite run")
        return "", 1
    if not PG_URL:
        pytest.skip("KX_E2E_PG_URL names no PostgreSQL cluster")
    return request.getfixturevalue("fresh_database"), 2


def client_env(base):
    (base / "home").mkdir(parents=True)
    (base / "config").mkdir()
    return dict(os.environ, HOME=str(base / "home"), XDG_CONFIG_HOME=str(base / "config"))


def progress(outs):
    done = 0
    for out in outs:
        try:
            done += pathlib.Path(str(out) + ".progress").read_text().count("\n")
        except FileNotFoundError:
            pass
    return done


def wait_until(condition, procs, limit, what):
    deadline = time.monotonic() + limit
    while not condition():
        if time.monotonic() > deadline:
            pytest.fail(f"timed out waiting for {what}")
        dead = [p for p in procs if p.poll() not in (None, 0)]
        if dead:
            pytest.fail(f"a client died while waiting for {what}:\n" + dead[0].stderr.read().decode(errors="replace"))
        time.sleep(0.05)


def all_changes(kx, status=2):
    numbers, offset = [], 0
    while True:
        page = kx.change_list(status, "", "", "", 500, offset)["change_list"]
        numbers += page
        if len(page) < 500:
            return numbers
        offset += 500


def test_clients_race_through_servers_while_one_is_killed(backend, kxs_bin, tmp_path, capsys):
    import kxm

    db, process_count = backend
    root = tmp_path / "repo"
    made = kxs(kxs_bin, "init", "--root", str(root), "--admin", ADMIN, db=db)
    assert made.returncode == 0, made.stderr
    servers = [ServeProcess(kxs_bin, root, db, free_port(), tmp_path / f"kxs{i}.log") for i in range(process_count)]
    procs = []
    try:
        for s in servers:
            s.start()

        admin = kxm.KX(servers[0].address, ADMIN, "", ADMIN_PASSWORD)
        admin.connect()
        admin.group_add("racers")
        admin.privilege_add("racers", "Write", "//", "race")
        admin.user_add("racer", None, PASSWORD, "racers")
        checker = kxm.KX(servers[0].address, "racer", "", PASSWORD)
        checker.connect()
        check_root = tmp_path / "checker"
        (check_root / "shared").mkdir(parents=True)
        checker.workspace_add("racecheck", str(check_root), "//race/-->/", "race checker", 0)
        checker.workspace = "racecheck"
        seeded = {}
        for k in range(5):
            path = check_root / "shared" / f"s{k}.txt"
            path.write_text(f"shared file {k}\n")
            seeded[f"//race/shared/s{k}.txt"] = kxm.hash(str(path), "hash")
        checker.add([str(check_root / "shared") + "/"])
        first = checker.submit([], "the shared files")["change"]

        go, final = tmp_path / "go", tmp_path / "final"
        outs = []
        for i in range(CLIENTS):
            base = tmp_path / f"c{i}"
            (base / "ws").mkdir(parents=True)
            out = base / "result.json"
            outs.append(out)
            server = servers[i % process_count]
            procs.append(subprocess.Popen(
                [sys.executable, str(RACE_CLIENT), server.address, "racer", PASSWORD, str(i), str(base / "ws"),
                 str(OPERATIONS), str(i), str(go), str(final), str(out)],
                env=client_env(base), stdout=subprocess.DEVNULL, stderr=subprocess.PIPE))

        ready = [pathlib.Path(str(o) + ".ready") for o in outs]
        wait_until(lambda: all(r.exists() for r in ready), procs, HANG_LIMIT, "the clients to log in")
        go.touch()
        victim = servers[-1]
        wait_until(lambda: progress(outs) >= KILL_AT * CLIENTS * OPERATIONS, procs, HANG_LIMIT, "the clients' work")
        victim.kill()
        time.sleep(0.5)  # its clients find it gone
        victim.start()
        done = [pathlib.Path(str(o) + ".done") for o in outs]
        wait_until(lambda: all(d.exists() for d in done), procs, HANG_LIMIT, "the clients to finish")
        final.touch()
        errors = []
        for p in procs:
            _, err = p.communicate(timeout=HANG_LIMIT)
            if p.returncode != 0:
                errors.append(err.decode(errors="replace")[-3000:])
        assert not errors, "client processes failed:\n" + "\n".join(errors)
        results = [json.loads(o.read_text()) for o in outs]

        failures = [f"client {i}: {what}: {message}" for i, r in enumerate(results) for what, message in r["failures"]]
        assert not failures, "\n".join(failures)
        with capsys.disabled():
            print(f"\n  race: {sum(len(r['acked']) for r in results)} submits acknowledged, "
                  f"{sum(r['unacknowledged'] for r in results)} went in unacknowledged, "
                  f"{sum(r['retries'] for r in results)} calls made again after the kill, "
                  f"{sum(r['cut_off'] for r in results)} of them cut off in flight")
        assert sum(r["retries"] for r in results) > 0, "the kill cut off no call"

        # Every workspace holds the head of every file, with the head's content.
        finals = [r["final"] for r in results]
        heads = {arc: head for arc, (have, head, digest, local) in finals[0].items()}
        for i, f in enumerate(finals):
            assert {arc: v[1] for arc, v in f.items()} == heads, f"client {i} sees other heads"
            for arc, (have, head, digest, local) in f.items():
                assert have == head and local == digest == finals[0][arc][2], (i, arc, f[arc], finals[0][arc])

        # Every change number was given once; acknowledged submits are there as sent.
        acked = {first: seeded}
        claims = {first: "setup"}
        for i, r in enumerate(results):
            for change in r["pending_lists"]:
                assert claims.setdefault(change, i) == i, f"change {change} given to {claims[change]} and {i}"
            for change, digests in r["acked"]:
                assert change not in acked, f"change {change} acknowledged twice"
                assert claims.setdefault(change, i) == i, f"change {change} given to {claims[change]} and {i}"
                acked[change] = digests
        numbers = all_changes(checker)
        assert len(numbers) == len(set(numbers))
        if not db:
            # SQLite takes a number back with a transaction that did not commit; a
            # PostgreSQL identity does not, so there only the numbers in use are unique.
            assert sorted(numbers) == list(range(1, len(numbers) + 1)), "change numbers have gaps"
        assert set(claims) <= set(numbers)

        submitted = {}
        for c in checker.change_list_status(sorted(acked)):
            assert c["status"] == "submit", c
        for q in checker.changelist_query(sorted(acked)):
            submitted[q["change"]] = {arc: rev for arc, rev, action in q["change_file_list"]}
        for change, digests in acked.items():
            assert set(submitted[change]) == set(digests), (change, submitted[change], digests)

        # Every file's revisions are 1..n, each from a submitted change.
        submitted_numbers = set(all_changes(checker, 1))
        for arc, head in heads.items():
            history = checker.history(arc, 500)
            assert len(history) < 500
            assert [h["version"] for h in history] == list(range(1, head + 1)), arc
            assert {h["change"] for h in history} <= submitted_numbers, arc

        # Each acknowledged revision holds what its client sent.
        for change, digests in sorted(acked.items()):
            checker.sync(list(digests), [change], True)
            for arc, digest in digests.items():
                local = check_root / arc[len("//race/"):]
                assert kxm.hash(str(local), "hash") == digest, (change, arc, submitted[change][arc])
    finally:
        for p in procs:
            if p.poll() is None:
                p.kill()
                p.wait()
        codes = [s.stop() for s in servers]
    assert codes == [0] * len(servers), [s.log_text()[-3000:] for s in servers]
    for s in servers:
        assert not sanitizer_headlines(s.log_text())

    repaired = kxs(kxs_bin, "check", "--repair", "--root", str(root), db=db)
    assert repaired.returncode == 0, repaired.stdout + repaired.stderr
    assert all(line.startswith(("leftover", "removed", "unreferenced")) or line == "repository is clean"
               for line in repaired.stdout.splitlines()), repaired.stdout
    checked = kxs(kxs_bin, "check", "--root", str(root), db=db)
    assert checked.returncode == 0 and checked.stdout == "repository is clean\n", checked.stdout + checked.stderr
