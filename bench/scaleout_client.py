"""One client of bench/scaleout_bench.py: makes its workspace and submits its
own files, creates OUT.ready, waits for the file GO (it holds the deadline, a
time.time() value), then until the deadline edits FILES_PER_CHANGE of its
files, submits them as one change and syncs the whole depot (which brings the
other clients' changes). Writes its figures as JSON to OUT:

  {"changes": n, "submitted_files": n, "synced_files": n,
   "calls": {"edit": [seconds, ...], "submit": [...], "sync": [...]},
   "failures": [[command, message], ...], "cpu": processor seconds of the timed part}

  python3 scaleout_client.py ADDRESS USER PASSWORD INDEX ROOT GO OUT
"""

import json
import os
import sys
import time

import kxm

FILES = 4
FILES_PER_CHANGE = 2


def main(address, user, password, index, root, go, out):
    kx = kxm.KX(address, user, "", password)
    kx.connect()
    kx.workspace_add(f"bench{index}", root, "//bench/-->/", "scale-out bench", 0)
    kx.workspace = f"bench{index}"
    mine = [f"//bench/c{index}/f{k}.txt" for k in range(FILES)]
    local = [os.path.join(root, f"c{index}", f"f{k}.txt") for k in range(FILES)]
    os.makedirs(os.path.dirname(local[0]), exist_ok=True)
    for k, path in enumerate(local):
        with open(path, "w") as f:
            f.write(f"client {index} file {k} revision 1\n")
    kx.add(local)
    kx.submit([], "first revisions")

    figures = {"changes": 0, "submitted_files": 0, "synced_files": 0,
               "calls": {"edit": [], "submit": [], "sync": []}, "failures": []}

    def timed(command, call, *args):
        began = time.perf_counter()
        try:
            result = call(*args)
        except Exception as exc:
            figures["failures"].append([command, str(exc)])
            return None
        figures["calls"][command].append(time.perf_counter() - began)
        return result

    open(out + ".ready", "w").close()
    while not os.path.exists(go):
        time.sleep(0.01)
    with open(go) as f:
        deadline = float(f.read())

    step = 0
    cpu = time.process_time()
    while time.time() < deadline:
        step += 1
        picked = [(step * FILES_PER_CHANGE + j) % FILES for j in range(FILES_PER_CHANGE)]
        if timed("edit", kx.edit, [mine[k] for k in picked]) is None:
            break
        for k in picked:
            with open(local[k], "w") as f:
                f.write(f"client {index} file {k} step {step}\n")
        if timed("submit", kx.submit, [mine[k] for k in picked], f"step {step}") is None:
            break
        figures["changes"] += 1
        figures["submitted_files"] += len(picked)
        synced = timed("sync", kx.sync, ["//bench/..."])
        if synced is None:
            break
        figures["synced_files"] += len(synced)

    figures["cpu"] = time.process_time() - cpu
    with open(out, "w") as f:
        json.dump(figures, f)


if __name__ == "__main__":
    main(*sys.argv[1:])
