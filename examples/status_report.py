"""Prints the files of a workspace that are open in a pending list, using the
default login (the first one recorded on this machine)."""
from __future__ import annotations

from typing import TYPE_CHECKING

import kxm

if TYPE_CHECKING:
    from kxm import _StatusEntry


def opened(entries: list[_StatusEntry]) -> list[tuple[str, int, str]]:
    """(archive path, pending list, operation) of every file opened by this workspace."""
    out = []
    for entry in entries:
        pending = entry.get("self_edit_pending")
        op = entry.get("self_edit_op")
        if pending is not None and op is not None:
            out.append((entry["arc_file"], pending, op))
    return out


def main() -> None:
    kx = kxm.KX.new_with_default()
    for arc, pending, op in opened(kx.status(["//..."])):
        print(f"{pending:>6}  {op:<8} {arc}")


if __name__ == "__main__":
    main()
