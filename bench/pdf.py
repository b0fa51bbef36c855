#!/usr/bin/env python3
"""PDF rows: page rendering (cold, cached, and pages drawn from huge images,
with peak memory) against pdftoppm, merging and bursting against qpdf.
Inputs are written here as plain PDFs, so no other program is needed to
make them."""
import json
import os
import shutil
import statistics
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import harness  # noqa: E402
import pdf_fixture  # noqa: E402

WORDS = ("lorem ipsum dolor sit amet consectetur adipiscing elit sed do eiusmod tempor incididunt ut labore "
         "et dolore magna aliqua").split()


def make_pdf(path, pages, seed):
    """A text PDF: 48 lines of words and a filled box on each A4 page."""
    pdf_fixture.write_text_pdf(path, pages, seed, WORDS, ["0.2 0.3 0.6 rg 56 60 480 40 re f"])


work, env, project = harness.scratch_project("pdf")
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

# A page drawn from an image taller than 32,767 pixels, and a large scan:
# time and peak memory against pdftoppm, which draws the same pages.
for name, img_w, img_h, runs in (("tall image 100x40000 px", 100, 40000, 5),
                                 ("scan 16000x16000 px grey", 16000, 16000, 1)):
    file = name.split()[0] + ".pdf"
    pdf_fixture.write_image_pdf(os.path.join(project, file), img_w, img_h)
    one = harness.tool_cmd("pdf_render_pages", json.dumps({"path": file, "dpi": 150}), project)
    ref_cmd = ["pdftoppm", "-png", "-r", "150", os.path.join(project, file), os.path.join(ppm_out, "one")]

    def ours_one():
        shutil.rmtree(cache, ignore_errors=True)
        return harness.time_command(one, env=env)

    runs = int(os.environ.get("BENCH_PDF_IMAGE_RUNS", str(runs)))
    harness.row(f"pdf_render_pages {name} page vs pdftoppm", ours_one, lambda: harness.time_command(ref_cmd),
                "1 page 150 dpi", runs=runs, warmup=0)
    shutil.rmtree(cache, ignore_errors=True)
    harness.memory_row(f"pdf_render_pages {name} page peak memory vs pdftoppm", one, ref_cmd, "1 page 150 dpi",
                       1, env=env)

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

# Bursting into one file per page, against qpdf --split-pages. Each run
# starts from an empty folder, outside the timing.
for pages in (200, 1000):
    name = f"doc{pages}.pdf"
    make_pdf(os.path.join(project, name), pages, 7)
    ours_dir, qpdf_dir = os.path.join(project, f"burst{pages}"), os.path.join(work, f"qpdf-burst{pages}")
    burst = harness.tool_cmd("pdf_split", json.dumps({"path": name, "mode": "burst", "out_dir": f"burst{pages}"}),
                             project)
    split_pages = ["qpdf", "--split-pages", os.path.join(project, name), os.path.join(qpdf_dir, "page.pdf")]

    def fresh(folder, cmd, env=None):
        shutil.rmtree(folder, ignore_errors=True)
        os.makedirs(folder)
        return harness.time_command(cmd, env=env)

    harness.row(f"pdf_split burst {pages} pages vs qpdf --split-pages", lambda: fresh(ours_dir, burst, env),
                lambda: fresh(qpdf_dir, split_pages), f"{pages} A4 pages",
                runs=int(os.environ.get("BENCH_PDF_BURST_RUNS", "5")))
