#!/usr/bin/env python3
"""The page tools, pdf_read and ooxml_pack beside the programs a user would
otherwise run, on files LibreOffice and qpdf made, at a small and a large
size: time (medians of alternating runs) and peak memory.

- merge, burst, rotate and delete against qpdf, 100 and 1,000 pages
  (goal: within 1.5x its time and 2x its memory);
- pdf_read of 10 and 50 pages against pdftotext (goal at 10: within 1.3x);
- ooxml_pack of a LibreOffice docx of about 12 and 48 MB against zip: the
  peak memory stays under one ceiling whatever the package's size."""
import json
import os
import random
import shutil
import statistics
import subprocess
import sys
import zipfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import harness  # noqa: E402

RUNS = int(os.environ.get("BENCH_PACE_RUNS", "7"))
work, env, project = harness.scratch_project("pdf-pace")
profile = f"-env:UserInstallation=file://{work}/profile"


def soffice(source, to, outdir):
    subprocess.run(["soffice", profile, "--headless", "--norestore", "--convert-to", to, "--outdir", outdir, source],
                   check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


def libreoffice_pdf(name, pages):
    """A text document of `pages` pages as LibreOffice prints it."""
    html = os.path.join(work, f"{name}.html")
    rnd = random.Random(pages)
    words = "the quarter budget shows figures for each region and where the money went".split()
    with open(html, "w") as f:
        f.write("<html><body>")
        for p in range(pages):
            f.write(f"<h2>Section {p + 1}</h2>")
            for _ in range(6):
                f.write(f"<p>{' '.join(rnd.choice(words) for _ in range(60))}</p>")
            f.write('<p style="page-break-after: always"></p>')
        f.write("</body></html>")
    soffice(html, "pdf:writer_pdf_Export", project)
    return f"{name}.pdf"


def qpdf_pdf(name, parts):
    """The parts joined by qpdf, with the object streams it makes."""
    subprocess.run(["qpdf", "--object-streams=generate", "--empty", "--pages", *parts, "--", name], check=True,
                   cwd=project)
    return name


def fresh(folder):
    shutil.rmtree(folder, ignore_errors=True)
    os.makedirs(folder)


def peak_mib(cmd, env=None, prepare=None):
    """Peak resident memory of one run of cmd in MiB, as /usr/bin/time sees
    it: a child forked from this process would count this one's size."""
    if prepare:
        prepare()
    done = subprocess.run(["/usr/bin/time", "-f", "peak %M", *cmd], env=env, stdout=subprocess.DEVNULL,
                          stderr=subprocess.PIPE, text=True)
    if done.returncode != 0:
        sys.exit(f"bench: {' '.join(cmd)} failed: {done.stderr[-400:]}")
    return int(done.stderr.strip().splitlines()[-1].split()[1]) / 1024


def pair(what, ours, ref, size, prepare=None):
    """Time and peak memory of ours (a tool call) and ref (a command run in
    the project), alternating."""
    def timed(cmd, e=None):
        def run():
            if prepare:
                prepare()
            return harness.time_command(cmd, env=e, cwd=project)
        return run
    harness.row(f"{what} time", timed(ours, env), timed(ref), size, runs=RUNS, warmup=1)
    in_project = ["sh", "-c", f"cd '{project}' && exec \"$@\"", "sh"]
    a = statistics.median(peak_mib(ours, env, prepare) for _ in range(3))
    b = statistics.median(peak_mib(in_project + ref, None, prepare) for _ in range(3))
    print(f"{what + ' peak memory':<58} {a:>8.1f} MiB {b:>8.1f} MiB {a / b:>7.2f}  {size}", flush=True)


def tool(name, args):
    return harness.tool_cmd(name, json.dumps(args), project)


lo100 = libreoffice_pdf("lo100", 100)
lo10 = libreoffice_pdf("lo10", 10)
lo50 = libreoffice_pdf("lo50", 50)
for i in range(10):
    shutil.copy(os.path.join(project, lo100), os.path.join(project, f"lo100_{i}.pdf"))
q1000 = qpdf_pdf("q1000.pdf", [f"lo100_{i}.pdf" for i in range(10)])
for i in range(10):
    shutil.copy(os.path.join(project, q1000), os.path.join(project, f"q1000_{i}.pdf"))

out = os.path.join(work, "qpdf-out.pdf")
for pages, name, maker in ((100, lo100, "LibreOffice"), (1000, q1000, "qpdf")):
    size = f"{pages} pages, {maker}"
    parts = [f"lo100_{i}.pdf" if pages == 100 else f"q1000_{i}.pdf" for i in range(10)]
    pair(f"pdf_merge 10 x {pages} pages vs qpdf --empty --pages",
         tool("pdf_merge", {"inputs": parts, "out_path": "merged.pdf"}),
         ["qpdf", "--empty", "--pages", *parts, "--", out], f"{pages * 10} pages, {maker}")
    burst_dir, qpdf_dir = os.path.join(project, "burst"), os.path.join(work, "qpdf-burst")
    pair(f"pdf_split burst {pages} pages vs qpdf --split-pages",
         tool("pdf_split", {"path": name, "mode": "burst", "out_dir": "burst"}),
         ["qpdf", "--split-pages", name, os.path.join(qpdf_dir, "page.pdf")], size,
         prepare=lambda: (fresh(burst_dir), fresh(qpdf_dir)))
    pair(f"pdf_rotate {pages} pages vs qpdf --rotate",
         tool("pdf_rotate", {"path": name, "rotation": 90, "out_path": "rotated.pdf"}),
         ["qpdf", name, "--rotate=+90", out], size)
    pair(f"pdf_delete_pages {pages} pages vs qpdf --pages",
         tool("pdf_delete_pages", {"path": name, "pages": [1, 2], "out_path": "deleted.pdf"}),
         ["qpdf", name, "--pages", ".", "3-z", "--", out], size)

for name, pages in ((lo10, 10), (lo50, 50)):
    pair(f"pdf_read text layer, {pages} pages vs pdftotext", tool("pdf_read", {"path": name}),
         ["pdftotext", "-enc", "UTF-8", name, os.path.join(work, "out.txt")], f"{pages} pages, LibreOffice")


def libreoffice_docx(name, megabytes):
    """A LibreOffice docx that holds `megabytes` of photographs (noise, so
    nothing compresses them away), unpacked into a folder for the pack."""
    html = os.path.join(work, f"{name}.html")
    with open(html, "w") as f:
        f.write("<html><body><p>A report with its photographs.</p></body></html>")
    soffice(html, "docx:MS Word 2007 XML", work)
    rnd = random.Random(megabytes)
    folder = os.path.join(project, name)
    with zipfile.ZipFile(os.path.join(work, f"{name}.docx")) as z:
        z.extractall(folder)
    os.makedirs(os.path.join(folder, "word", "media"), exist_ok=True)
    for i in range(megabytes // 2):
        with open(os.path.join(folder, "word", "media", f"photo{i}.png"), "wb") as f:
            f.write(rnd.randbytes(2 << 20))
    types = os.path.join(folder, "[Content_Types].xml")
    with open(types) as f:
        ct = f.read()
    if 'Extension="png"' not in ct:
        ct = ct.replace("<Default ", '<Default Extension="png" ContentType="image/png"/><Default ', 1)
    with open(types, "w") as f:
        f.write(ct)
    return name


for megabytes in (12, 48):
    folder = libreoffice_docx(f"doc{megabytes}", megabytes)
    pair(f"ooxml_pack docx of {megabytes} MB vs zip -q -r",
         tool("ooxml_pack", {"dir": folder, "out_path": f"{folder}.docx"}),
         ["sh", "-c", f"rm -f '{work}/ref.docx' && cd '{folder}' && exec zip -q -r '{work}/ref.docx' ."],
         f"{megabytes} MB docx, LibreOffice")
