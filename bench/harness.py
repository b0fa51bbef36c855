"""Side-by-side timing: ours against the program a user would otherwise run.

Each row runs both commands alternately in one run, after a warm-up, and
prints the medians and their ratio (ours / reference)."""
import atexit
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
# The release build that scripts/bench makes; PENNORAK_BIN overrides it.
PENNORAK = os.environ.get("PENNORAK_BIN", os.path.join(ROOT, "build", "release", "pennorak"))
RUNS = int(os.environ.get("BENCH_RUNS", "15"))
WARMUP = int(os.environ.get("BENCH_WARMUP", "2"))

_header_printed = False


def _print_header():
    global _header_printed
    if not _header_printed:
        print(f"{'what':<58} {'ours':>12} {'reference':>12} {'ratio':>7}  input")
        _header_printed = True


def time_command(cmd, env=None, cwd=None):
    """Seconds one run of cmd takes; a failing command stops the bench."""
    start = time.perf_counter()
    done = subprocess.run(cmd, env=env, cwd=cwd, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    elapsed = time.perf_counter() - start
    if done.returncode != 0:
        sys.exit(f"bench: {' '.join(map(str, cmd))} failed ({done.returncode}): {done.stderr.decode()[-400:]}")
    return elapsed


def fmt(seconds):
    return f"{seconds * 1000:.2f} ms" if seconds < 10 else f"{seconds:.1f} s"


def row(what, ours, reference, size, runs=None, warmup=None):
    """ours and reference are callables returning seconds for one run."""
    runs = runs or RUNS
    warmup = WARMUP if warmup is None else warmup
    for _ in range(warmup):
        ours()
        reference()
    a, b = [], []
    for _ in range(runs):
        a.append(ours())
        b.append(reference())
    ma, mb = statistics.median(a), statistics.median(b)
    print_row(what, ma, mb, size)
    return ma, mb


def print_row(what, ours_s, ref_s, size, ref_label=None):
    _print_header()
    ratio = ours_s / ref_s if ref_s > 0 else float("inf")
    ref = fmt(ref_s) if ref_label is None else ref_label
    print(f"{what:<58} {fmt(ours_s):>12} {ref:>12} {ratio:>7.2f}  {size}", flush=True)


def commands(what, ours_cmd, ref_cmd, size, env=None, cwd=None, runs=None):
    return row(what, lambda: time_command(ours_cmd, env, cwd), lambda: time_command(ref_cmd, env, cwd), size, runs)


def tool_cmd(name, args_json, project, *extra):
    """`pennorak tool NAME JSON --project DIR` as a command line."""
    return [PENNORAK, "tool", name, args_json, "--project", str(project), *extra]


def private_data_env(data_home):
    """An environment whose data folder is private to the bench."""
    env = dict(os.environ)
    env["XDG_DATA_HOME"] = str(data_home)
    return env


def scratch_project(name):
    """A folder of the bench's own, removed at exit, holding a private data
    folder and an empty project: (folder, environment, project)."""
    work = tempfile.mkdtemp(prefix=f"pennorak-bench-{name}-")
    atexit.register(shutil.rmtree, work, True)
    env = private_data_env(os.path.join(work, "data"))
    project = os.path.join(work, "project")
    os.makedirs(project)
    return work, env, project


def peak_rss(cmd, env=None):
    """Peak resident memory of one run of cmd, in bytes. A child counts the
    memory of the process it was forked from, so that one stays small."""
    proc = subprocess.Popen(cmd, env=env, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    _, status, usage = os.wait4(proc.pid, 0)
    proc.returncode = os.waitstatus_to_exitcode(status)
    if proc.returncode != 0:
        sys.exit(f"bench: {' '.join(map(str, cmd))} failed ({proc.returncode}): {proc.stderr.read().decode()[-400:]}")
    return usage.ru_maxrss * 1024


def memory_row(what, ours_cmd, ref_cmd, size, runs, env=None):
    """Median peak resident memory of both commands, side by side; env is
    ours."""
    a = statistics.median(peak_rss(ours_cmd, env) for _ in range(runs))
    b = statistics.median(peak_rss(ref_cmd) for _ in range(runs))
    _print_header()
    print(f"{what:<58} {a / 2**20:>8.1f} MiB {b / 2**20:>8.1f} MiB {a / b:>7.2f}  {size}", flush=True)
