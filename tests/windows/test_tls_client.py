"""The Windows module over `ssl:` against a real kxs on the Linux host: login,
submit and sync inside TLS, the key pinned on first use in the Windows config
folder and held to afterwards, KX_TRUST right and wrong, and the plain address
kept apart. scripts/windows starts the server and names it in the environment:
KX_TLS_SERVER (ssl:HOST:PORT), KX_PLAIN_SERVER (HOST:PORT), KX_TLS_FINGERPRINT,
KX_ADMIN_PASSWORD."""

import os
import pathlib
import uuid

import kxm
import pytest

SSL = os.environ.get("KX_TLS_SERVER", "")
PLAIN = os.environ.get("KX_PLAIN_SERVER", "")
KEY = os.environ.get("KX_TLS_FINGERPRINT", "")
ADMIN_PASSWORD = os.environ.get("KX_ADMIN_PASSWORD", "")
KNOWN_SERVERS = pathlib.Path(os.environ.get("APPDATA", "")) / "kx" / "known_servers"

pytestmark = pytest.mark.skipif(not SSL, reason="scripts/windows names the server")


def raises(call, *args) -> str:
    with pytest.raises(Exception) as caught:
        call(*args)
    return caught.value.args[0]


def trusted() -> dict:
    if not KNOWN_SERVERS.exists():
        return {}
    return dict(line.split() for line in KNOWN_SERVERS.read_text().splitlines() if line.strip())


@pytest.fixture(autouse=True)
def nothing_trusted(monkeypatch):
    monkeypatch.delenv("KX_TRUST", raising=False)
    KNOWN_SERVERS.unlink(missing_ok=True)
    yield
    KNOWN_SERVERS.unlink(missing_ok=True)


def test_login_submit_sync_over_tls(tmp_path):
    admin = kxm.KX(SSL, "admin", "", ADMIN_PASSWORD)
    admin.connect()
    assert trusted() == {SSL: KEY}
    user = "u" + uuid.uuid4().hex[:8]
    admin.group_add(user + "g")
    admin.privilege_add(user + "g", "Write", "//", "tls")
    admin.user_add(user, None, "user-pw-12345", user + "g")

    files = {"big.bin": os.urandom(300_000), "small.txt": b"hello over tls from windows\n"}
    roots = {}
    for name in ("a", "b"):
        kx = kxm.KX(SSL, user, "", "user-pw-12345")
        kx.connect()
        root = tmp_path / name
        root.mkdir()
        ws = f"{user}_{name}"
        kx.workspace_add(ws, str(root), f"//{user}/-->/", "windows over tls", 0)
        kx.workspace = ws
        roots[name] = (kx, root)
    a, root_a = roots["a"]
    for name, data in files.items():
        (root_a / name).write_bytes(data)
    a.add([str(root_a / name) for name in files])
    assert sorted(a.submit([], "from windows")["file_list"]) == sorted(f"//{user}/{n}" for n in files)
    b, root_b = roots["b"]
    synced = b.sync([f"//{user}/..."])
    assert sorted(s["arc"] for s in synced) == sorted(f"//{user}/{n}" for n in files)
    assert {n: (root_b / n).read_bytes() for n in files} == files
    assert trusted() == {SSL: KEY}


def test_another_key_is_refused_before_anything_is_sent():
    other = "SHA256:" + "A" * 43
    KNOWN_SERVERS.parent.mkdir(parents=True, exist_ok=True)
    KNOWN_SERVERS.write_text(f"{SSL} {other}\n")
    text = raises(kxm.KX(SSL, "admin", "", ADMIN_PASSWORD).connect)
    # (the module writes its paths with "/")
    shown = str(KNOWN_SERVERS).replace("\\", "/")
    assert text.startswith(f"server {SSL} presented the key {KEY} but {other} is trusted for it ({shown}): "
                           "refused, nothing was sent.")


@pytest.mark.parametrize("right", [True, False])
def test_kx_trust_pins_in_advance(monkeypatch, right):
    pinned = KEY if right else "SHA256:" + "B" * 43
    monkeypatch.setenv("KX_TRUST", pinned)
    kx = kxm.KX(SSL, "admin", "", ADMIN_PASSWORD)
    if right:
        kx.connect()
        assert trusted() == {SSL: KEY}
    else:
        assert raises(kx.connect).startswith(f"server {SSL} presented the key {KEY} but {pinned} is trusted for it (KX_TRUST)")
        assert trusted() == {}


def test_the_plain_port_is_another_server_and_no_tls():
    plain = kxm.KX(PLAIN, "admin", "", ADMIN_PASSWORD)
    plain.connect()
    assert plain.info()["ip_port"] == PLAIN
    assert raises(kxm.KX("ssl:" + PLAIN, "admin", "", ADMIN_PASSWORD).connect).startswith(
        f"TLS handshake with ssl:{PLAIN} failed: ")
    assert trusted() == {}
