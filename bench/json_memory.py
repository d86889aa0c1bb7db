#!/usr/bin/env python3
"""Peak memory of decoding one large reply, as a multiple of its text, next to
Python's json.loads of the same text (the reference). Each measurement runs in
its own process; the figure is the growth of peak RSS over the text.

    python3 bench/json_memory.py --build DIR   (a build with -DKX_BUILD_BENCH=ON)
"""

import argparse
import os
import subprocess
import sys

SHAPES = [("nulls", 4_000_000), ("paths", 1_000_000), ("status", 100_000), ("ints", 4_000_000),
          ("envelope", 1_000_000)]

REFERENCE = r"""
import json, resource, subprocess, sys
shape, count = sys.argv[1], sys.argv[2]
text = subprocess.run([sys.argv[3], "--print", shape, count], capture_output=True, check=True).stdout
before = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
value = json.loads(text)
if shape == "envelope":
    value = json.loads(value["detail"])
growth = (resource.getrusage(resource.RUSAGE_SELF).ru_maxrss - before) * 1024
print("%.1f" % (growth / len(text)))
"""


def ours(driver, shape, count):
    out = subprocess.run([driver, shape, str(count)], capture_output=True, text=True, check=True).stdout
    fields = dict(f.split("=") for f in out.split()[1:])
    return int(fields["text"]), float(fields["ratio"])


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--build", default=os.environ.get("KX_BUILD", "build/bench"))
    args = parser.parse_args()
    driver = os.path.join(args.build, "json_memory")
    print("%-9s %12s %10s %12s %8s" % ("shape", "text bytes", "ours (x)", "json.loads", "ratio"))
    for shape, count in SHAPES:
        size, mine = ours(driver, shape, count)
        ref = float(subprocess.run([sys.executable, "-c", REFERENCE, shape, str(count), driver], capture_output=True,
                                   text=True, check=True).stdout)
        print("%-9s %12d %10.1f %12.1f %8.2f" % (shape, size, mine, ref, mine / ref if ref else float("inf")))


if __name__ == "__main__":
    main()
