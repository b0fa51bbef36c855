"""typst_to_pdf of the Chinese report template with a warm compiler, against
a fresh node process compiling the same file with the same package."""
import os
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(__file__))
import harness  # noqa: E402

BUILD = os.path.dirname(harness.PENNORAK)
SIDECAR = os.path.join(harness.ROOT, "tools", "typst-sidecar")
ASSETS = os.path.join(harness.ROOT, "assets", "typst")

# The reference: what a user would run, one node process per compile.
REFERENCE = r"""
const { NodeCompiler } = require(process.argv[2]);
const [root, main, out] = process.argv.slice(3);
const c = NodeCompiler.create({ workspace: root });
const r = c.compile({ mainFilePath: main });
const doc = r.result;
if (!doc) { r.printErrors(); process.exit(1); }
require('fs').writeFileSync(out, c.pdf(doc));
"""


def main():
    subprocess.run(["cmake", "--build", BUILD, "--target", "pennorak_typst_bench"], check=True,
                   stdout=subprocess.DEVNULL)
    bench_bin = os.path.join(BUILD, "pennorak_typst_bench")
    with tempfile.TemporaryDirectory() as tmp:
        # The reference compiles the template with the modules on disk where
        # its imports look for them.
        for rel in ("common/fonts-stack.typ", "common/tokens.typ", "common/fonts.typ", "common/page.typ",
                    "report/report-zh.typ"):
            dest = os.path.join(tmp, "pennorak", "typst", rel)
            os.makedirs(os.path.dirname(dest), exist_ok=True)
            with open(os.path.join(ASSETS, rel), "rb") as src, open(dest, "wb") as dst:
                dst.write(src.read())
        with open(os.path.join(ASSETS, "report", "report-zh.typ"), "rb") as src, \
                open(os.path.join(tmp, "report.typ"), "wb") as dst:
            dst.write(src.read())
        script = os.path.join(tmp, "reference.js")
        with open(script, "w") as f:
            f.write(REFERENCE)
        package = os.path.join(SIDECAR, "node_modules", "@myriaddreamin", "typst-ts-node-compiler")
        ref_cmd = ["node", script, package, tmp, os.path.join(tmp, "report.typ"), os.path.join(tmp, "ref.pdf")]

        ours = subprocess.Popen([bench_bin, tmp, "report.typ", "ours.pdf"], stdin=subprocess.PIPE,
                                stdout=subprocess.PIPE, text=True)

        def warm_call():
            ours.stdin.write("go\n")
            ours.stdin.flush()
            answer = ours.stdout.readline()
            if not answer:
                sys.exit("bench: pennorak_typst_bench failed")
            return float(answer)

        try:
            harness.row("typst_to_pdf report-zh (warm) vs fresh node", warm_call,
                        lambda: harness.time_command(ref_cmd), "report-zh.typ")
        finally:
            ours.stdin.close()
            ours.wait()


if __name__ == "__main__":
    main()
