"""One client process of the load test (test_load.py): logs in, makes its own
workspace and submits its own files; then, once every client is ready, runs a
random mix of sync, edit + submit, status, ls, find and history on the shared
depot until the deadline, editing only its own files (so that no call has a
reason to be refused). Writes what it measured as JSON:

  {"calls": {"sync": [seconds, ...], ...},
   "failures": [[command, message], ...]}

  python3 load_client.py ADDRESS USER PASSWORD INDEX ROOT START GO SEED OUT

Every client logs in at START (a time.time() value), so that they all connect
at once. When set up, a client creates OUT.ready and waits for the file GO,
which holds the deadline (a time.time() value). The caller gives each client
its own HOME and XDG_CONFIG_HOME.
"""

import json
import os
import random
import sys
import time

import kxm

FILES_PER_CLIENT = 4
MIX = (("sync", 4), ("edit_submit", 2), ("status", 3), ("ls", 2), ("find", 2), ("history", 2))


def main(address, user, password, index, root, start, go, seed, out):
    index, start = int(index), float(start)
    rng = random.Random(int(seed))
    calls = {}
    failures = []

    def timed(command, call, *args, **kwargs):
        began = time.perf_counter()
        try:
            result = call(*args, **kwargs)
        except Exception as exc:  # every failure is counted by its message
            failures.append([command, str(exc)])
            return None
        calls.setdefault(command, []).append(time.perf_counter() - began)
        return result

    time.sleep(max(0.0, start - time.time()))
    kx = kxm.KX(address, user, "", password)
    timed("login", kx.connect)
    workspace = f"load{index}"
    timed("workspace_add", kx.workspace_add, workspace, root, "//load/-->/", "load client", 0)
    kx.workspace = workspace

    mine = [f"//load/c{index}/f{k}.txt" for k in range(FILES_PER_CLIENT)]
    local = [f"{root}/c{index}/f{k}.txt" for k in range(FILES_PER_CLIENT)]
    os.makedirs(f"{root}/c{index}", exist_ok=True)
    for k, path in enumerate(local):
        with open(path, "w") as f:
            f.write(f"client {index} file {k} revision 1\n" * (1 + 50 * k))
    timed("add", kx.add, local)
    timed("first submit", kx.submit, [], "first revisions")

    open(out + ".ready", "w").close()
    while not os.path.exists(go):
        time.sleep(0.01)
    with open(go) as f:
        deadline = float(f.read())

    revision = {path: 1 for path in mine}
    commands, weights = zip(*MIX)
    while time.time() < deadline:
        command = rng.choices(commands, weights)[0]
        if command == "sync":
            timed("sync", kx.sync, ["//load/..."])
        elif command == "edit_submit":
            k = rng.randrange(FILES_PER_CLIENT)
            if timed("edit", kx.edit, [mine[k]]) is None:
                continue
            revision[mine[k]] += 1
            with open(local[k], "w") as f:
                f.write(f"client {index} file {k} revision {revision[mine[k]]}\n" * (1 + 50 * k))
            timed("submit", kx.submit, [mine[k]], f"revision {revision[mine[k]]}")
        elif command == "status":
            timed("status", kx.status, ["//load/..."])
        elif command == "ls":
            timed("ls", kx.ls, ["//load/"], ls_dir=True, recur=True)
        elif command == "find":
            timed("find", kx.find, name=f"f{rng.randrange(FILES_PER_CLIENT)}.txt", path="//load/")
        elif command == "history":
            timed("history", kx.history, rng.choice(mine))

    with open(out, "w") as f:
        json.dump({"calls": calls, "failures": failures}, f)


if __name__ == "__main__":
    main(*sys.argv[1:])
