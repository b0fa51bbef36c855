#!/usr/bin/env python3
"""PDF page operations on files other programs made, against qpdf doing
the same work: a burst of a LibreOffice PDF with its heading outline, the
peak memory of rotating, splitting, deleting from and merging a scan of
hundreds of megabytes (pages LibreOffice made from images, joined by
qpdf), and a merge of 10 files of 1,000 pages (time and memory)."""
import json
import os
import random
import shutil
import struct
import subprocess
import sys
import zlib

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import harness  # noqa: E402
import pdf_fixture  # noqa: E402

WORDS = ("lorem ipsum dolor sit amet consectetur adipiscing elit sed do eiusmod tempor incididunt ut labore "
         "et dolore magna aliqua").split()

work, env, project = harness.scratch_project("pdf-pages")
profile = f"-env:UserInstallation=file://{work}/profile"


def soffice_pdf(sources, outdir):
    subprocess.run(["soffice", profile, "--headless", "--norestore", "--convert-to", "pdf:writer_pdf_Export",
                    "--outdir", outdir, *sources], check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


def peak_mib(cmd, env=None):
    """Peak resident memory of one run of cmd in MiB, as /usr/bin/time sees
    it: this process grows while it makes the inputs, and a child forked
    from it would count that."""
    done = subprocess.run(["/usr/bin/time", "-f", "peak %M", *cmd], env=env, stdout=subprocess.DEVNULL,
                          stderr=subprocess.PIPE, text=True)
    if done.returncode != 0:
        sys.exit(f"bench: {' '.join(cmd)} failed: {done.stderr[-400:]}")
    return int(done.stderr.strip().splitlines()[-1].split()[1]) / 1024


def memory_row(what, ours_cmd, ref_cmd, size):
    ours, ref = peak_mib(ours_cmd, env), peak_mib(ref_cmd)
    print(f"{what:<58} {ours:>8.1f} MiB {ref:>8.1f} MiB {ours / ref:>7.2f}  {size}", flush=True)


def fresh(folder, cmd, env=None):
    shutil.rmtree(folder, ignore_errors=True)
    os.makedirs(folder)
    return harness.time_command(cmd, env=env)


# Bursting a LibreOffice PDF whose outline has a bookmark for every heading.
for pages, per_page in ((800, 1), (100, 10)):
    html = os.path.join(work, f"outline{pages}.html")
    with open(html, "w") as f:
        f.write("<html><body>")
        for p in range(pages):
            for k in range(per_page):
                f.write(f"<h1>Chapter {p}.{k}</h1><p>{'words of running text here. ' * (60 // per_page)}</p>")
            f.write('<p style="page-break-after: always"></p>')
        f.write("</body></html>")
    soffice_pdf([html], project)
    name = f"outline{pages}.pdf"
    ours_dir, qpdf_dir = os.path.join(project, f"burst-{pages}"), os.path.join(work, f"qpdf-burst-{pages}")
    burst = harness.tool_cmd("pdf_split", json.dumps({"path": name, "mode": "burst", "out_dir": f"burst-{pages}"}),
                             project)
    split_pages = ["qpdf", "--split-pages", os.path.join(project, name), os.path.join(qpdf_dir, "page.pdf")]
    harness.row(f"pdf_split burst LibreOffice {pages} pages, {pages * per_page} bookmarks vs qpdf --split-pages",
                lambda: fresh(ours_dir, burst, env), lambda: fresh(qpdf_dir, split_pages),
                f"{os.path.getsize(os.path.join(project, name)) // 1024} KiB",
                runs=int(os.environ.get("BENCH_PDF_BURST_RUNS", "5")))

# Merging 10 files of 1,000 pages.
inputs = []
for i in range(10):
    name = f"thousand{i}.pdf"
    pdf_fixture.write_text_pdf(os.path.join(project, name), 1000, 300 + i, WORDS)
    inputs.append(name)
merge = harness.tool_cmd("pdf_merge", json.dumps({"inputs": inputs, "out_path": "merged.pdf"}), project)
qpdf_merge = ["qpdf", "--empty", "--pages", *inputs, "--", os.path.join(work, "qpdf-merged.pdf")]
harness.commands("pdf_merge 10 files of 1,000 pages vs qpdf --empty --pages", merge, qpdf_merge, "10,000 pages",
                 env=env, cwd=project, runs=int(os.environ.get("BENCH_PDF_MERGE_RUNS", "5")))
memory_row("pdf_merge 10 files of 1,000 pages peak memory vs qpdf", merge,
           ["sh", "-c", f"cd '{project}' && exec \"$@\"", "sh", *qpdf_merge], "10,000 pages")


# A scan: grey noise pages (so nothing compresses them away) that
# LibreOffice turns into JPEG pages, each a distinct copy in the file qpdf
# joins them into.
def write_png(path, w, h, seed):
    rnd = random.Random(seed)
    raw = b"".join(b"\0" + rnd.randbytes(w) for _ in range(h))

    def chunk(tag, data):
        return struct.pack(">I", len(data)) + tag + data + struct.pack(">I", zlib.crc32(tag + data) & 0xFFFFFFFF)

    with open(path, "wb") as f:
        f.write(b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", w, h, 8, 0, 0, 0, 0)) +
                chunk(b"IDAT", zlib.compress(raw, 1)) + chunk(b"IEND", b""))


scan_pages = int(os.environ.get("BENCH_PDF_SCAN_PAGES", "100"))
images = os.path.join(work, "images")
os.makedirs(images)
pngs = [os.path.join(images, f"scan{i}.png") for i in range(10)]
for i, png in enumerate(pngs):
    write_png(png, 2480, 3508, i)
soffice_pdf(pngs, images)
copies = []
for p in range(scan_pages):
    copy = os.path.join(images, f"copy{p}.pdf")
    os.link(os.path.join(images, f"scan{p % 10}.pdf"), copy)
    copies.append(copy)
scan = os.path.join(project, "scan.pdf")
subprocess.run(["qpdf", "--empty", "--pages", *copies, "--", scan], check=True)
shutil.rmtree(images)
os.link(scan, os.path.join(project, "scan2.pdf"))
size = f"{os.path.getsize(scan) // 2**20} MiB, {scan_pages} pages"
out = os.path.join(work, "qpdf-out.pdf")
for what, args, ref in (
        ("pdf_rotate", {"path": "scan.pdf", "rotation": 90, "out_path": "r.pdf"}, ["scan.pdf", "--rotate=+90", out]),
        ("pdf_split", {"path": "scan.pdf", "ranges": f"1-{scan_pages // 2}", "out_path": "s.pdf"},
         ["scan.pdf", "--pages", ".", f"1-{scan_pages // 2}", "--", out]),
        ("pdf_delete_pages", {"path": "scan.pdf", "pages": [1, 2], "out_path": "d.pdf"},
         ["scan.pdf", "--pages", ".", "3-z", "--", out]),
        ("pdf_merge", {"inputs": ["scan.pdf", "scan2.pdf"], "out_path": "m.pdf"},
         ["--empty", "--pages", "scan.pdf", "scan2.pdf", "--", out])):
    memory_row(f"{what} scan peak memory vs qpdf", harness.tool_cmd(what, json.dumps(args), project),
               ["sh", "-c", f"cd '{project}' && exec qpdf \"$@\"", "sh", *ref], size)
    for name in ("r.pdf", "s.pdf", "d.pdf", "m.pdf"):
        if os.path.exists(os.path.join(project, name)):
            os.remove(os.path.join(project, name))
