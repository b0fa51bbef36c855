#!/usr/bin/env python3
"""What opening a project file costs: the sandbox's open, walked name by
name beneath the root with each folder judged against the fences, beside
the system's plain open of the same path (the least a reader can do), for
a file 1 and 6 folders deep, with the program's data folder fenced and
without a fence."""
import os
import shutil
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import harness  # noqa: E402

BUILD = os.path.dirname(harness.PENNORAK)


def main():
    subprocess.run(["cmake", "--build", BUILD, "--target", "pennorak_open_beneath_bench"], check=True,
                   stdout=subprocess.DEVNULL)
    bench_bin = os.path.join(BUILD, "pennorak_open_beneath_bench")
    for depth in (1, 6):
        for fenced in (True, False):
            work = tempfile.mkdtemp(prefix="pnk-bench-open-")
            try:
                done = subprocess.run([bench_bin, work, str(depth), "1" if fenced else "0"],
                                      stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
                if done.returncode != 0:
                    sys.exit(f"bench: pennorak_open_beneath_bench failed: {done.stderr[-400:]}")
                ours, plain = map(float, done.stdout.split())
                what = f"open beneath the root, {'fenced' if fenced else 'no fence'}, vs open()"
                harness.print_row(what, ours * 1000, plain * 1000,
                                  f"{depth} folder{'s' if depth > 1 else ''} deep, 1,000 opens")
            finally:
                shutil.rmtree(work, True)


if __name__ == "__main__":
    main()
