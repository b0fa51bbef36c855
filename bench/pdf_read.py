#!/usr/bin/env python3
"""pdf_read row: the text layer of a 50-page text PDF against pdftotext on
the same file. The input is a plain PDF with the standard Helvetica font,
written here."""
import atexit
import json
import os
import shutil
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import harness  # noqa: E402
import pdf_fixture  # noqa: E402

WORDS = ("the report shows budget figures for each quarter and explains where the money went in plain "
         "words").split()


work = tempfile.mkdtemp(prefix="pennorak-bench-pdf-read-")
atexit.register(shutil.rmtree, work, True)
env = harness.private_data_env(os.path.join(work, "data"))
project = os.path.join(work, "project")
os.makedirs(project)
doc = os.path.join(project, "doc50.pdf")
pdf_fixture.write_text_pdf(doc, 50, 7, WORDS)

# The default model sees no images: the call answers the text layer alone.
harness.commands("pdf_read text layer, 50 pages (vs pdftotext)",
                 harness.tool_cmd("pdf_read", json.dumps({"path": "doc50.pdf"}), project),
                 ["pdftotext", "-enc", "UTF-8", doc, os.path.join(work, "out.txt")],
                 "50 pages", env=env)
