"""A small team's day with kxm against a running kxs.

    python3 examples/session.py SERVER_ADDRESS ADMIN_PASSWORD WORK_FOLDER

The administrator sets up two developers, a group, privileges and two
workspaces; alice imports a small tree; bob syncs, edits and shelves a change;
alice looks at the shelved change; bob submits it; then everybody looks at
history, listings, status and the change lists. scripts/run-session starts a
server on a temporary repository and runs this against it.
"""

import os
import pathlib
import sys
from typing import Any, Iterable, Optional

import kxm


def say(text: str) -> None:
    print()
    print(f"== {text}")


def table(rows: Iterable[Any], columns: Optional[list[str]] = None) -> None:
    """Prints a list of dicts (or of tuples, or of texts) as aligned columns."""
    items: list[Any] = list(rows)
    if not items:
        print("   (none)")
        return
    if isinstance(items[0], str):
        items = [{"": r} for r in items]
    elif isinstance(items[0], tuple):
        items = [{str(i): v for i, v in enumerate(r)} for r in items]
    columns = columns or list(items[0].keys())
    cells = [[("" if r.get(c) is None else str(r.get(c))) for c in columns] for r in items]
    widths = [max(len(c), *(len(row[i]) for row in cells)) for i, c in enumerate(columns)]
    if any(columns):
        print("   " + "  ".join(c.ljust(w) for c, w in zip(columns, widths)).rstrip())
        print("   " + "  ".join("-" * w for w in widths))
    for row in cells:
        print("   " + "  ".join(v.ljust(w) for v, w in zip(row, widths)).rstrip())


def write(path: pathlib.Path, text: str) -> None:
    path.parent.mkdir(parents=True, exist_ok=True)
    if path.exists():
        path.chmod(0o644)
    path.write_text(text)


def main() -> None:
    address, admin_password, work = sys.argv[1], sys.argv[2], pathlib.Path(sys.argv[3])
    alice_root, bob_root = work / "alice", work / "bob"
    alice_root.mkdir(parents=True)
    bob_root.mkdir(parents=True)

    say(f"the administrator logs in to {address}")
    admin = kxm.KX(address, "admin", "", admin_password)
    admin.connect()
    info = admin.info()
    print(f"   {info['ser_version']} at {info['ip_port']}, online since {info['server_online_time']}")

    say("two developers, a group and its privileges")
    print("  ", admin.group_add("dev", "dev@example.com", "the developers", None))
    print("  ", admin.user_add("alice", "Alice Liddell", "alice-secret", "dev", "alice@example.com", "developer"))
    print("  ", admin.user_add("bob", "Bob Builder", "bob-secret", "dev", "bob@example.com", "developer"))
    print("  ", admin.privilege_add("dev", "Write", "//proj/", "developers write the project"))
    table(admin.user_list(), ["name", "fullname", "email", "group"])
    table(admin.privilege_list(), ["id", "group_name", "permission", "path", "comment"])

    alice = kxm.KX(address, "alice", "alice-ws", "alice-secret")
    bob = kxm.KX(address, "bob", "bob-ws", "bob-secret")
    alice.connect()
    bob.connect()

    say("each developer creates a workspace mapping //proj/ onto a local folder")
    print("  ", alice.workspace_add("alice-ws", str(alice_root), "//proj/-->/", "alice's checkout", 0))
    print("  ", bob.workspace_add("bob-ws", str(bob_root), "//proj/-->/", "bob's checkout", 0))
    table(admin.workspace_list(), ["name", "user", "root", "mapping"])

    say("alice writes a small tree, adds it and submits it")
    write(alice_root / "README.md", "# proj\n\nA tiny project.\n")
    write(alice_root / "src" / "main.c", '#include "util.h"\n\nint main(void) { return answer() - 42; }\n')
    write(alice_root / "src" / "util.c", "int answer(void) { return 42; }\n")
    write(alice_root / "src" / "util.h", "int answer(void);\n")
    opened = alice.add([str(alice_root) + "/"])
    print(f"   opened {len(opened['files'])} files in pending list {opened['pending']}")
    submitted = alice.submit([], "import the project")
    print(f"   change {submitted['change']}:")
    table(submitted["file_list"])

    say("bob syncs the project")
    table(bob.sync(["//proj/..."]))

    say("bob edits main.c and shelves the change in a new pending list")
    pending = bob.change_new("print the answer")
    print(f"   pending list {pending}")
    bob.edit([str(bob_root / "src" / "main.c")], "", pending)
    write(bob_root / "src" / "main.c",
          '#include <stdio.h>\n#include "util.h"\n\nint main(void) { printf("%d\\n", answer()); return 0; }\n')
    table(bob.shelve_add(pending, ["//proj/src/main.c"]))
    table(bob.shelve_query([pending]))

    say("alice syncs, then unshelves bob's change into her workspace to look at it")
    alice.sync(["//proj/..."])
    table(alice.shelve_get(pending, ["//proj/src/main.c"], "", True))
    print("   " + (alice_root / "src" / "main.c").read_text().replace("\n", "\n   ").rstrip())

    say("bob submits his change")
    done = bob.submit(["//proj/src/main.c"], "print the answer", "", pending)
    print(f"   change {done['change']}: {', '.join(done['file_list'])}")

    say("history of //proj/src/main.c")
    table(alice.history("//proj/src/main.c"), ["version", "action", "change", "submitted_user", "size", "description"])

    say("ls and find")
    table(alice.ls(["//proj/..."], False, True))
    table(alice.find("main.c"), ["file", "latest_is_deleted"])

    say("status of alice's workspace")
    table(alice.status(["//proj/..."]), ["arc_file", "current version", "version count", "current_change", "size"])

    say("submitted changes")
    changes = admin.change_list(1)
    table(admin.change_list_status(changes["change_list"]), ["change", "user", "workspace", "desc", "status", "time"])

    say("logging out")
    for kx in (alice, bob, admin):
        print("  ", kx.logout())


if __name__ == "__main__":
    os.umask(0o022)
    main()
