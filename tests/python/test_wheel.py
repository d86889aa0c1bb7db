"""The installed wheel: kxm, kx and kxs run from a virtual environment with
nothing but the system's base libraries and what the wheel bundles.  Skipped
when the module is used from a build folder."""

import os
import pathlib
import re
import subprocess
import sys
import sysconfig

import pytest

import kxm

# What the manylinux policies let a wheel take from the system.
SYSTEM_LIBS = {"linux-vdso.so.1", "ld-linux-x86-64.so.2", "ld-linux-aarch64.so.1", "libc.so.6", "libm.so.6",
               "libdl.so.2", "librt.so.1", "libpthread.so.0", "libgcc_s.so.1", "libstdc++.so.6", "libz.so.1",
               "libresolv.so.2", "libutil.so.1", "libnsl.so.1"}

MODULE = pathlib.Path(kxm.__file__).resolve()
SITE = pathlib.Path(sysconfig.get_path("purelib")).resolve()
SCRIPTS = pathlib.Path(sysconfig.get_path("scripts"))

pytestmark = pytest.mark.skipif(sys.prefix == sys.base_prefix or SITE not in MODULE.parents,
                                reason="kxm is not installed in a virtual environment")


def needed(path):
    """(name, resolved path or None) of every shared library path loads."""
    env = {k: v for k, v in os.environ.items() if k != "LD_LIBRARY_PATH"}
    done = subprocess.run(["ldd", str(path)], capture_output=True, text=True, env=env, check=True)
    out = []
    for line in done.stdout.splitlines():
        m = re.match(r"\s*(\S+)(?: => (\S+| not found))?", line)
        if m:
            target = m.group(2)
            out.append((m.group(1), None if target in (None, "not found") or "not found" in line else target))
    return out


def kxs_binary():
    """The kxs executable: auditwheel moves it beside the bundled libraries and
    leaves a small launcher among the scripts."""
    path = SCRIPTS / "kxs"
    if path.read_bytes()[:4] != b"\x7fELF":
        path = SITE / "kxm.scripts" / "kxs"
    return path


@pytest.mark.parametrize("find", [lambda: MODULE, kxs_binary], ids=["kxm", "kxs"])
def test_only_base_libraries_come_from_the_system(find):
    path = find()
    assert path.exists()
    outside = [(name, target) for name, target in needed(path)
               if name not in SYSTEM_LIBS and not (target and SITE in pathlib.Path(target).resolve().parents)
               and not name.startswith("/")]
    assert outside == []


def test_the_wheel_is_abi3_with_stubs():
    assert MODULE.name == "kxm.abi3.so"
    assert (MODULE.parent / "kxm-stubs" / "__init__.pyi").exists()


def test_installed_commands_run(tmp_path):
    env = dict(os.environ, HOME=str(tmp_path), XDG_CONFIG_HOME=str(tmp_path))
    done = subprocess.run([SCRIPTS / "kx", "--help"], env=env, capture_output=True, text=True, timeout=60)
    assert done.returncode == 0, done.stderr
    assert "user-list" in done.stdout
    done = subprocess.run([SCRIPTS / "kxs", "--help"], env=env, capture_output=True, text=True, timeout=60)
    assert "kxs" in done.stdout + done.stderr, done.stderr
    assert "error while loading shared libraries" not in done.stderr
