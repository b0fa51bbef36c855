#!/usr/bin/env python3
"""What an engine host costs a call: a trivial skill_run and a one-line
markdown_to_html as whole commands against fs_list, which starts no host;
and a trivial skill_run in a running program, which finds a host started
ahead, against node running the same script."""
import os
import shutil
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import harness  # noqa: E402

BUILD = os.path.dirname(harness.PENNORAK)
TRIVIAL = "async function main() { return 1; }"


def main():
    subprocess.run(["cmake", "--build", BUILD, "--target", "pennorak_script_host_bench"], check=True,
                   stdout=subprocess.DEVNULL)
    bench_bin = os.path.join(BUILD, "pennorak_script_host_bench")
    work = tempfile.mkdtemp(prefix="pnk-bench-host-")
    try:
        project = os.path.join(work, "project")
        os.makedirs(project)
        with open(os.path.join(project, "one.md"), "w") as f:
            f.write("# 一行\n")
        env = harness.private_data_env(os.path.join(work, "data"))
        fs_list = harness.tool_cmd("fs_list", "{}", project)
        harness.commands("skill_run trivial script vs fs_list", harness.tool_cmd(
            "skill_run", '{"code":"%s"}' % TRIVIAL, project), fs_list, "1 line", env=env)
        harness.commands("markdown_to_html one line vs fs_list", harness.tool_cmd(
            "markdown_to_html", '{"path":"one.md","out_path":"one.html","profile":"report"}', project), fs_list,
            "1 line", env=env)

        ours = subprocess.Popen([bench_bin, project], stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True,
                                env=env)

        def warm_call():
            time.sleep(0.3)  # the model's turn: the next host gets ready meanwhile
            ours.stdin.write("go\n")
            ours.stdin.flush()
            answer = ours.stdout.readline()
            if not answer:
                sys.exit("bench: pennorak_script_host_bench failed")
            return float(answer)

        try:
            harness.row("skill_run trivial, running program vs node -e", warm_call,
                        lambda: harness.time_command(["node", "-e", TRIVIAL + "\nmain();"]), "1 line")
        finally:
            ours.stdin.close()
            ours.wait()
    finally:
        shutil.rmtree(work, True)


if __name__ == "__main__":
    main()
