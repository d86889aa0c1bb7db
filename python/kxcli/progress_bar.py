"""A one-line progress bar on standard error for the long commands (sync,
submit, shelve-add, shelve-get), drawn only when standard error is a terminal:

    sync [##########----------]  210/400 files  5.3/10.0 MiB  2.1 MiB/s  0:02 left
"""
from __future__ import annotations

import shutil
import time
from typing import TYPE_CHECKING, TextIO

if TYPE_CHECKING:
    import kxm

LONG_COMMANDS = frozenset({"sync", "submit", "shelve_add", "shelve_get"})


def size_text(n: float) -> str:
    for unit in ("B", "KiB", "MiB", "GiB"):
        if n < 1024 or unit == "GiB":
            return f"{n:.0f} {unit}" if unit == "B" else f"{n:.1f} {unit}"
        n /= 1024
    raise AssertionError("unreachable")


def duration_text(seconds: float) -> str:
    s = int(seconds + 0.5)
    h, rest = divmod(s, 3600)
    m, s = divmod(rest, 60)
    return f"{h}:{m:02}:{s:02}" if h else f"{m}:{s:02}"


def progress_line(p: kxm.Progress, elapsed: float, width: int) -> str:
    """The bar for progress p, elapsed seconds after the call began, fitted to width columns."""
    if p.bytes_total:
        fraction = p.bytes_done / p.bytes_total
    elif p.files_total:
        fraction = p.files_done / p.files_total
    else:
        fraction = 1.0
    fraction = min(max(fraction, 0.0), 1.0)
    parts = [f"{p.files_done}/{p.files_total} files"]
    parts.append(f"{size_text(p.bytes_done)}/{size_text(p.bytes_total)}" if p.bytes_total is not None
                 else size_text(p.bytes_done))
    rate = p.bytes_done / elapsed if elapsed > 0 else 0.0
    parts.append(f"{size_text(rate)}/s")
    if fraction >= 1.0:
        parts.append(f"{duration_text(elapsed)} total")
    elif fraction > 0 and elapsed > 0:
        parts.append(f"{duration_text(elapsed * (1 - fraction) / fraction)} left")
    else:
        parts.append("--:-- left")
    tail = "  " + "  ".join(parts)
    name = p.command.replace("_", "-")
    bar_width = max(0, min(30, width - 1 - len(name) - 3 - len(tail)))
    if bar_width < 5:
        return (name + tail)[: max(0, width - 1)]
    filled = int(bar_width * fraction)
    return f"{name} [{'#' * filled}{'-' * (bar_width - filled)}]{tail}"


class ProgressBar:
    """The callback for kxm.progress(): redraws the line in place; close()
    ends it with a line feed so that what follows starts on a line of its own."""

    def __init__(self, stream: TextIO) -> None:
        self.stream = stream
        self.start = time.monotonic()
        self.drawn = False

    def __call__(self, p: kxm.Progress) -> None:
        width = shutil.get_terminal_size((80, 24)).columns
        line = progress_line(p, time.monotonic() - self.start, width)
        self.stream.write("\r" + line + "\x1b[K")
        self.stream.flush()
        self.drawn = True

    def close(self) -> None:
        if self.drawn:
            self.stream.write("\n")
            self.stream.flush()
            self.drawn = False
