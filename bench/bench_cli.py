"""The command line of the submit and sync benchmarks: the same options, a
check for the helper binary and the reference tools, and one work folder that
is removed at the end."""

import argparse
import os
import shutil
import sys
import tempfile


def run(doc, helper, tools, prefix, bench_large, bench_small, default_build="build"):
    """helper: (attribute of args, binary name in the build, what it is for);
    bench_large and bench_small take (args, work folder, client environment)."""
    attribute, binary, what = helper
    parser = argparse.ArgumentParser(description=doc, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--build", default=default_build, help="build folder with kxm and " + what)
    parser.add_argument("--mib", type=int, default=1024)
    parser.add_argument("--count", type=int, default=20000)
    parser.add_argument("--bytes", type=int, default=4096)
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--only", choices=("large", "small"))
    args = parser.parse_args()
    args.build = os.path.abspath(args.build)
    setattr(args, attribute, os.path.join(args.build, binary))
    if not os.path.exists(getattr(args, attribute)):
        sys.exit(f"{getattr(args, attribute)} is missing: configure with -DKX_BUILD_BENCH=ON and build")
    for tool in tools:
        if not shutil.which(tool):
            sys.exit(f"{tool} is needed for the reference")

    work = tempfile.mkdtemp(prefix=prefix)
    env = dict(os.environ, PYTHONPATH=args.build, HOME=os.path.join(work, "home"),
               XDG_CONFIG_HOME=os.path.join(work, "config"))
    try:
        if args.only in (None, "large"):
            bench_large(args, work, env)
        if args.only in (None, "small"):
            bench_small(args, work, env)
    finally:
        shutil.rmtree(work, ignore_errors=True)
