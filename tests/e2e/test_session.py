"""Login, tickets, logout, login locking and server information against a real kxs."""
import sqlite3
import time

import kxm
from .conftest import CONFIG_DIR, PASSWORD, meta_rows, raises

LOGIN_REQUIRED = "login required: the ticket is missing, expired or not valid for user {}; log in again."
BAD_LOGIN = "login failed: wrong user name or password."


def stored_tickets():
    with sqlite3.connect(CONFIG_DIR / "login_ticket.db") as db:
        return db.execute("select port, user, uid from login_ticket").fetchall()


def test_password_login_issues_a_ticket_that_other_instances_reuse(server):
    server.add_user("bob")
    bob = server.kx("bob", "", "")
    assert bob.login(PASSWORD) == "ok: user bob login."
    [(port, user, uid)] = [t for t in stored_tickets() if t[1] == "bob" and t[0] == bob.port]
    assert (port, user) == (bob.port, "bob") and bob.port in server.addresses
    assert len(uid) == 64 and int(uid, 16) >= 0
    # A second object for the same server and user picks the ticket up from the store.
    again = kxm.KX(bob.port, "bob", "", "")
    assert again.login() == "ok: user bob ticket is valid."
    assert again.info()["ip_port"] == bob.port


def test_the_server_keeps_tickets_only_as_digests_and_never_logs_secrets(server):
    bob = server.add_user("bob")
    uid = [t[2] for t in stored_tickets() if t[1] == "bob"][0]
    bob.info()
    server.stop()
    digests = [r[0] for r in meta_rows(server.root, "select digest from tickets")]
    hashes = [r[0] for r in meta_rows(server.root, "select password_hash from users")]
    assert uid not in digests
    assert all(h.startswith("scrypt$") and PASSWORD not in h for h in hashes)
    log = server.log_text()
    assert uid not in log and PASSWORD not in log and server.ADMIN_PASSWORD not in log
    assert " bob info Ok " in log


def test_requests_without_a_valid_ticket_are_refused(server):
    server.admin().user_add("bob", None, PASSWORD)
    nobody = server.kx("bob")
    assert raises(nobody.info) == LOGIN_REQUIRED.format("bob")
    assert raises(nobody.login) == LOGIN_REQUIRED.format("bob")
    assert raises(nobody.login, "wrong-pw") == BAD_LOGIN
    # An unknown user gets the same answer as a wrong password.
    assert raises(server.kx("ghost").login, "wrong-pw") == BAD_LOGIN


def test_an_unused_ticket_expires(start_server):
    server = start_server(ticket_ttl=1)
    bob = server.add_user("bob")
    assert bob.info()["login_expired_time minutes"] == 0
    time.sleep(1.5)  # let the ticket's second of validity pass
    assert raises(bob.info) == LOGIN_REQUIRED.format("bob")
    # An expired ticket is gone for good; a new password login works.
    assert raises(bob.login) == LOGIN_REQUIRED.format("bob")
    assert bob.login(PASSWORD) == "ok: user bob login."
    assert bob.info()["ip_port"] == bob.port


def test_logout_ends_the_ticket_but_keeps_it_stored(server):
    admin = server.admin()
    bob = server.add_user("bob")
    assert admin.logout() == "ok: user admin logout."
    assert raises(admin.info) == LOGIN_REQUIRED.format("admin")
    assert raises(admin.logout) == LOGIN_REQUIRED.format("admin")
    assert bob.info()["ip_port"] == bob.port  # other sessions go on
    default = kxm.KX.new_with_default()
    assert (default.port, default.user) == (admin.port, "admin")
    assert raises(default.info) == LOGIN_REQUIRED.format("admin")
    assert default.login(server.ADMIN_PASSWORD) == "ok: user admin login."
    assert default.info()["ip_port"] == admin.port


def test_five_failed_logins_lock_the_login_until_an_admin_unlocks_it(start_server):
    server = start_server(failed_login_sleep=0)
    server.add_user("bob")
    admin = server.admin()
    bob = server.kx("bob")
    assert admin.unlock_login("bob") == {"warning": "login of user bob is not locked."}
    for _ in range(5):
        assert raises(bob.login, "wrong-pw") == BAD_LOGIN
    locked = "login of user bob is locked after too many failed attempts; an administrator can unlock it."
    assert raises(bob.login, PASSWORD) == locked
    assert admin.unlock_login("bob") == {"ok": "login of user bob unlocked."}
    assert bob.login(PASSWORD) == "ok: user bob login."


def test_a_successful_login_resets_the_failure_count(start_server):
    server = start_server(failed_login_sleep=0)
    server.add_user("bob")
    bob = server.kx("bob")
    for _ in range(4):
        raises(bob.login, "wrong-pw")
    assert bob.login(PASSWORD) == "ok: user bob login."
    for _ in range(4):
        raises(bob.login, "wrong-pw")
    assert bob.login(PASSWORD) == "ok: user bob login."


def test_unlock_login_needs_admin_and_an_existing_user(server):
    bob = server.add_user("bob", {"//": "Write"})
    assert raises(bob.unlock_login, "admin") == "permission denied: user bob needs Admin on //."
    assert raises(server.admin().unlock_login, "ghost") == "user ghost does not exist."


def test_info_describes_the_server(start_server):
    server = start_server(ticket_ttl=7200, password_min_length=9, failed_login_limit=3)
    info = server.admin().info()
    assert list(info) == ["ser_version", "ip_port", "arc_root", "hash_data_root", "login_expired_time minutes",
                          "login_failed_tolerance", "login_failed_sleep", "password_min_length",
                          "server_online_time"]
    assert info["ip_port"] == server.address
    assert info["arc_root"] == str(server.root)
    assert info["hash_data_root"] == str(server.root / "objects")
    assert info["login_expired_time minutes"] == 120
    assert info["login_failed_tolerance"] == 3
    assert info["login_failed_sleep"] == 1  # seconds, the default
    assert info["password_min_length"] == 9
    assert info["ser_version"].startswith("kxs ")
    assert info["server_online_time"].endswith(" UTC")
