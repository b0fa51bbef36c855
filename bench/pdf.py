#!/usr/bin/env python3
"""PDF rows: page rendering (cold and cached) against pdftoppm, merging
against qpdf. Inputs are written here as plain PDFs with the standard
Helvetica font, so no other program is needed to make them."""
import json
import os
import random
import shutil
import statistics
import sys
import tempfile
import atexit

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import harness  # noqa: E402

WORDS = ("lorem ipsum dolor sit amet consectetur adipiscing elit sed do eiusmod tempor incididunt ut labore "
         "et dolore magna aliqua").split()


def make_pdf(path, pages, seed):
    """A text PDF: 48 lines of words and a filled box on each A4 page."""
    rnd = random.Random(seed)
    objs = []

    def add(body):
        objs.append(body)
        return len(objs)

    font = add(b"<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>")
    contents = []
    for p in range(pages):
        ops = ["BT /F1 11 Tf 14 TL 56 800 Td", f"(Page {p + 1}) Tj T*"]
        ops += [f"({' '.join(rnd.choice(WORDS) for _ in range(12))}) Tj T*" for _ in range(48)]
        ops += ["ET", "0.2 0.3 0.6 rg 56 60 480 40 re f"]
        data = "\n".join(ops).encode()
        contents.append(add(b"<< /Length %d >>\nstream\n" % len(data) + data + b"\nendstream"))
    pages_id = len(objs) + pages + 1
    kids = [add(b"<< /Type /Page /Parent %d 0 R /MediaBox [0 0 595 842] /Resources << /Font << /F1 %d 0 R >> >> "
                b"/Contents %d 0 R >>" % (pages_id, font, c)) for c in contents]
    add(b"<< /Type /Pages /Kids [%s] /Count %d >>" % (b" ".join(b"%d 0 R" % k for k in kids), len(kids)))
    root = add(b"<< /Type /Catalog /Pages %d 0 R >>" % pages_id)
    out = bytearray(b"%PDF-1.4\n")
    offsets = []
    for i, body in enumerate(objs, 1):
        offsets.append(len(out))
        out += b"%d 0 obj\n" % i + body + b"\nendobj\n"
    xref = len(out)
    out += b"xref\n0 %d\n0000000000 65535 f \n" % (len(objs) + 1)
    for off in offsets:
        out += b"%010d 00000 n \n" % off
    out += b"trailer\n<< /Size %d /Root %d 0 R >>\nstartxref\n%d\n%%%%EOF\n" % (len(objs) + 1, root, xref)
    with open(path, "wb") as f:
        f.write(out)


work = tempfile.mkdtemp(prefix="pennorak-bench-pdf-")
atexit.register(shutil.rmtree, work, True)
env = harness.private_data_env(os.path.join(work, "data"))
project = os.path.join(work, "project")
os.makedirs(project)
make_pdf(os.path.join(project, "doc50.pdf"), 50, 1)

# Rendering 50 pages at 150 dpi. pdftoppm takes seconds a page here, so
# this row runs few times.
cache = os.path.join(project, ".cache")
ppm_out = os.path.join(work, "ppm")
render = harness.tool_cmd("pdf_render_pages", json.dumps({"path": "doc50.pdf", "dpi": 150}), project)


def ours_cold():
    shutil.rmtree(cache, ignore_errors=True)
    return harness.time_command(render, env=env)


def pdftoppm():
    shutil.rmtree(ppm_out, ignore_errors=True)
    os.makedirs(ppm_out)
    return harness.time_command(["pdftoppm", "-png", "-r", "150", os.path.join(project, "doc50.pdf"),
                                 os.path.join(ppm_out, "p")])


runs = int(os.environ.get("BENCH_PDF_RENDER_RUNS", "3"))
_, ref = harness.row("pdf_render_pages 50 pages 150 dpi, cold vs pdftoppm -png -r 150", ours_cold, pdftoppm,
                     "50 A4 pages", runs=runs, warmup=0)
harness.time_command(render, env=env)  # fills the cache
cached = statistics.median(harness.time_command(render, env=env) for _ in range(harness.RUNS))
harness.print_row("pdf_render_pages 50 pages 150 dpi, cached vs pdftoppm", cached, ref, "50 A4 pages")

# Merging 20 files of 50 pages.
inputs = []
for i in range(20):
    name = f"part{i:02}.pdf"
    make_pdf(os.path.join(project, name), 50, 100 + i)
    inputs.append(name)
merge = harness.tool_cmd("pdf_merge", json.dumps({"inputs": inputs, "out_path": "merged.pdf"}), project)
qpdf = ["qpdf", "--empty", "--pages", *inputs, "--", os.path.join(work, "qpdf-merged.pdf")]
harness.commands("pdf_merge 20 files of 50 pages vs qpdf --empty --pages", merge, qpdf, "1000 pages", env=env,
                 cwd=project)
