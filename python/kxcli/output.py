"""Results for people (aligned tables) and for scripts (JSON)."""
from __future__ import annotations

import json
from collections.abc import Sequence
from typing import Any, TextIO


def as_json(result: Any) -> str:
    return json.dumps(result, ensure_ascii=False, indent=2)


def cell(value: Any) -> str:
    if value is None:
        return ""
    if isinstance(value, bool):
        return "yes" if value else "no"
    if isinstance(value, (list, tuple)):
        return ", ".join(cell(v) for v in value)
    return " ".join(str(value).splitlines())


def table(rows: Sequence[Sequence[str]], header: Sequence[str] | None = None) -> list[str]:
    """Columns padded to their widest cell; the last column is not padded."""
    all_rows = ([list(header)] if header else []) + [list(r) for r in rows]
    if not all_rows:
        return []
    ncols = max(len(r) for r in all_rows)
    widths = [max(len(r[i]) if i < len(r) else 0 for r in all_rows) for i in range(ncols)]
    lines = []
    for r in all_rows:
        padded = [c.ljust(widths[i]) for i, c in enumerate(r)]
        lines.append("  ".join(padded).rstrip())
    if header:
        lines.insert(1, "  ".join("-" * w for w in widths))
    return lines


def for_people(result: Any) -> list[str]:
    if result is None:
        return []
    if isinstance(result, dict):
        return table([[str(k), cell(v)] for k, v in result.items()])
    if isinstance(result, list):
        if result and all(isinstance(r, dict) for r in result):
            keys: list[str] = []
            for r in result:
                keys += [k for k in r if k not in keys]
            return table([[cell(r.get(k)) for k in keys] for r in result], header=keys)
        if result and all(isinstance(r, tuple) for r in result):
            return table([[cell(v) for v in r] for r in result])
        return [cell(r) for r in result]
    return [cell(result)]


def show(result: Any, use_json: bool, out: TextIO) -> None:
    if use_json:
        out.write(as_json(result) + "\n")
        return
    for line in for_people(result):
        out.write(line + "\n")
