"""One client process of the race test (test_pg_race.py). It works on files
every client shares, so that its submits race with the others':

  - edits a shared file (sync, edit, write, submit; when another client
    submitted it first, submits again over that revision with ignore_version);
  - adds a file of a small pool every client adds from (when it is already in
    the depot, edits it as above);
  - makes a pending list, and half the time submits a file of its own in it.

A call cut off because the server died (the connection refused or closed) is
made again until the server is back. A submit cut off is made again only when
its files are still open: if they are not, it went in without the client
learning its number, which is fine (it is not "acknowledged").

Once logged in with its workspace made, the client creates OUT.ready and
waits for the file GO, so that all of them start at once. When its operations
are done the client creates OUT.done and waits for the
file FINAL; then it brings its workspace to the head and records what it has.
Writes what it saw as JSON:

  {"acked": [[change, {arc: digest}], ...], "pending_lists": [change, ...],
   "unacknowledged": n, "retries": n, "cut_off": n (of the retries, calls the kill cut off
   rather than refused), "failures": [[what, message], ...],
   "final": {arc: [have revision, head revision, head digest, local digest]}}

  python3 race_client.py ADDRESS USER PASSWORD INDEX ROOT OPERATIONS SEED GO FINAL OUT

OUT.progress grows by one line per finished operation.
"""

import json
import os
import random
import sys
import time

import kxm

SHARED_FILES = 5
ADD_POOL = 10
# How long a call keeps being made again while its server is away: a request cut
# off may leave a lease of the dead process that others wait out (60 s).
RETRY_LIMIT = 240.0
TRANSPORT_ERRORS = ("(os error ", "failed to fill whole buffer")
STALE = "sync first, or submit with ignore_version."


class Failed(Exception):
    """A call failed for a reason other than its server dying."""


def transport_error(exc: Exception) -> bool:
    # status and revert fail with the last "Error" the server sent before it closed
    # the connection: with none, the text is empty.
    return not str(exc) or any(marker in str(exc) for marker in TRANSPORT_ERRORS)


def main(address, user, password, index, root, operations, seed, go, final, out):
    index, operations = int(index), int(operations)
    rng = random.Random(int(seed))
    result = {"acked": [], "pending_lists": [], "unacknowledged": 0, "retries": 0, "cut_off": 0, "failures": [],
              "final": {}}
    progress = open(out + ".progress", "a")

    def call(what, fn, *args, **kwargs):
        """fn's result; made again while the server is away."""
        deadline = time.monotonic() + RETRY_LIMIT
        while True:
            try:
                return fn(*args, **kwargs)
            except Exception as exc:
                if not transport_error(exc) or time.monotonic() > deadline:
                    raise Failed(f"{what} {args}: {exc!r}") from None
                result["retries"] += 1
                result["cut_off"] += "refused" not in str(exc)
                time.sleep(0.2)

    kx = kxm.KX(address, user, "", password)
    call("login", kx.connect)
    workspace = f"race{index}"
    call("workspace_add", kx.workspace_add, workspace, root, "//race/-->/", "race client", 0)
    kx.workspace = workspace
    open(out + ".ready", "w").close()
    deadline = time.monotonic() + RETRY_LIMIT
    while not os.path.exists(go) and time.monotonic() < deadline:
        time.sleep(0.01)

    def local(arc):
        return os.path.join(root, arc[len("//race/"):])

    def write(arc, text):
        path = local(arc)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        if os.path.exists(path):
            os.chmod(path, 0o644)
        with open(path, "w") as f:
            f.write(text)
        return kxm.hash(path, "hash")

    def still_open(arc):
        state = call("status", kx.status, [arc])
        return bool(state) and "self_edit_pending" in state[0]

    def submit(arcs, digests, desc, pending=-1):
        """Submits the open files; records the change when the server answered."""
        ignore = False
        while True:
            try:
                reply = kx.submit(arcs, desc, "", pending, ignore)
            except Exception as exc:
                if STALE in str(exc) and not ignore:
                    ignore = True  # another client's revision came first: go over it
                    continue
                if not transport_error(exc):
                    raise Failed(f"submit {arcs}: {exc!r}") from None
                result["retries"] += 1
                result["cut_off"] += "refused" not in str(exc)
                time.sleep(0.2)
                if not all(still_open(a) for a in arcs):
                    result["unacknowledged"] += 1
                    return None
                continue
            result["acked"].append([reply["change"], digests])
            return reply["change"]

    def edit_and_submit(arc, op, pending=-1):
        call("sync", kx.sync, [arc], [], True)
        call("edit", kx.edit, [arc], "", pending)
        digest = write(arc, f"{arc} by client {index}, operation {op}\n" * (1 + op % 7))
        return submit([arc], {arc: digest}, f"client {index} operation {op}", pending)

    def add_pooled(op):
        arc = f"//race/pool/a{rng.randrange(ADD_POOL)}.txt"
        digest = write(arc, f"{arc} added by client {index}, operation {op}\n")
        try:
            call("add", kx.add, [local(arc)])
        except Failed as exc:
            if "already in the depot" not in str(exc):
                raise
            # An add cut off by the kill may have gone in before another client's submit.
            if not still_open(arc):
                return edit_and_submit(arc, op)
        return submit([arc], {arc: digest}, f"client {index} adds, operation {op}")

    own = {"arc": f"//race/own/c{index}.txt", "in_depot": False}

    def new_pending_list(op):
        change = call("change_new", kx.change_new, f"client {index} list {op}")
        result["pending_lists"].append(change)
        if op % 2:
            return None
        arc = own["arc"]
        if own["in_depot"]:
            done = edit_and_submit(arc, op, change)
        else:
            digest = write(arc, f"{arc} by client {index}, operation {op}\n")
            call("add", kx.add, [local(arc)], "", change)
            done = submit([arc], {arc: digest}, "", change)
            own["in_depot"] = True
        if done is not None and done != change:
            result["failures"].append(["submit", f"pending list {change} was submitted as change {done}"])
        return done

    try:
        for op in range(operations):
            kind = rng.choices(("shared", "pool", "list"), (5, 3, 2))[0]
            if kind == "shared":
                edit_and_submit(f"//race/shared/s{rng.randrange(SHARED_FILES)}.txt", op)
            elif kind == "pool":
                add_pooled(op)
            else:
                new_pending_list(op)
            progress.write(".\n")
            progress.flush()
    except Failed as exc:
        result["failures"].append(["operation", str(exc)])

    open(out + ".done", "w").close()
    deadline = time.monotonic() + RETRY_LIMIT
    while not os.path.exists(final):
        if time.monotonic() > deadline:
            result["failures"].append(["final", "FINAL never came"])
            break
        time.sleep(0.05)
    try:
        call("revert", kx.revert, ["//race/..."])
    except Failed:
        pass  # nothing open
    try:
        call("sync", kx.sync, ["//race/..."], [], True)
        # The server records what a sync placed after the client has it all; the next
        # sync of the workspace waits for that, status does not.
        again = call("sync", kx.sync, ["//race/..."])
        if again:
            result["failures"].append(["final", f"a second sync placed {again}"])
        for s in call("status", kx.status, ["//race/..."]):
            arc = s["arc_file"]
            result["final"][arc] = [s.get("current version"), s.get("version count"), s.get("hash"),
                                    kxm.hash(local(arc), "hash") if os.path.exists(local(arc)) else None]
    except Failed as exc:
        result["failures"].append(["final", str(exc)])

    with open(out, "w") as f:
        json.dump(result, f)


if __name__ == "__main__":
    main(*sys.argv[1:])
