#!/usr/bin/env python3
"""pdf_read row: the text layer of a 50-page text PDF against pdftotext on
the same file. The input is a plain PDF with the standard Helvetica font,
written here."""
import atexit
import json
import os
import random
import shutil
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import harness  # noqa: E402

WORDS = ("the report shows budget figures for each quarter and explains where the money went in plain "
         "words").split()


def make_text_pdf(path, pages, seed):
    """48 lines of words on each A4 page."""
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
        ops.append("ET")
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


work = tempfile.mkdtemp(prefix="pennorak-bench-pdf-read-")
atexit.register(shutil.rmtree, work, True)
env = harness.private_data_env(os.path.join(work, "data"))
project = os.path.join(work, "project")
os.makedirs(project)
doc = os.path.join(project, "doc50.pdf")
make_text_pdf(doc, 50, 7)

# The default model sees no images: the call answers the text layer alone.
harness.commands("pdf_read text layer, 50 pages (vs pdftotext)",
                 harness.tool_cmd("pdf_read", json.dumps({"path": "doc50.pdf"}), project),
                 ["pdftotext", "-enc", "UTF-8", doc, os.path.join(work, "out.txt")],
                 "50 pages", env=env)
