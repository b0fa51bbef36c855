#!/usr/bin/env python3
"""The print browser's memory watch at rest: the program's CPU time while
the browser sits idle, kept for the next print, beside its CPU time for one
print on that browser. BENCH_IDLE_SECONDS sets the idle spell (10 s unless
set; the browser is kept for a minute in use)."""
import os
import shutil
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import harness  # noqa: E402

BUILD = os.path.dirname(harness.PENNORAK)
IDLE = float(os.environ.get("BENCH_IDLE_SECONDS", "10"))


def main():
    subprocess.run(["cmake", "--build", BUILD, "--target", "pennorak_print_idle_bench"], check=True,
                   stdout=subprocess.DEVNULL)
    work = tempfile.mkdtemp(prefix="pnk-bench-watch-")
    try:
        env = harness.private_data_env(os.path.join(work, "data"))
        done = subprocess.run([os.path.join(BUILD, "pennorak_print_idle_bench"), work, str(IDLE)], env=env,
                              stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        if done.returncode != 0:
            sys.exit(f"bench: pennorak_print_idle_bench failed: {done.stderr[-400:]}")
        print_cpu, idle_cpu = map(float, done.stdout.split())
        harness.print_row(f"print watch: CPU over {IDLE:g} s idle vs one print", idle_cpu, print_cpu,
                          "1 page, browser kept")
    finally:
        shutil.rmtree(work, True)


if __name__ == "__main__":
    main()
