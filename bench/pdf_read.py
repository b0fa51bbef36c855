#!/usr/bin/env python3
"""pdf_read rows: the text layer of a 50-page text PDF and of a table PDF
LibreOffice prints against pdftotext on the same files, and the words of
pdftotext the text layer misses or glues together over both, and two reads
in one batch of a mock turn. The text PDFs use the standard Helvetica font
and are written here."""
import collections
import json
import os
import subprocess
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import harness  # noqa: E402
import pdf_fixture  # noqa: E402

WORDS = ("the report shows budget figures for each quarter and explains where the money went in plain "
         "words").split()


work, env, project = harness.scratch_project("pdf-read")
doc = os.path.join(project, "doc50.pdf")
pdf_fixture.write_text_pdf(doc, 50, 7, WORDS)

# The default model sees no images: the call answers the text layer alone.
harness.commands("pdf_read text layer, 50 pages (vs pdftotext)",
                 harness.tool_cmd("pdf_read", json.dumps({"path": "doc50.pdf"}), project),
                 ["pdftotext", "-enc", "UTF-8", doc, os.path.join(work, "out.txt")],
                 "50 pages", env=env)
# At 1000 pages the program's start-up no longer counts: the text layer itself.
doc1000 = os.path.join(project, "doc1000.pdf")
pdf_fixture.write_text_pdf(doc1000, 1000, 7, WORDS)
harness.commands("pdf_read text layer, 1000 pages (vs pdftotext)",
                 harness.tool_cmd("pdf_read", json.dumps({"path": "doc1000.pdf"}), project),
                 ["pdftotext", "-enc", "UTF-8", doc1000, os.path.join(work, "out.txt")],
                 "1000 pages", env=env, runs=5)


def words(text):
    return text.split()


def word_row(pdfs):
    """Words of pdftotext that our text layer misses, and our tokens that
    glue two of its words together, over the given PDFs."""
    missed = glued = total = 0
    for name in pdfs:
        path = os.path.join(project, name)
        ref = words(subprocess.run(["pdftotext", "-enc", "UTF-8", path, "-"], check=True,
                                   capture_output=True).stdout.decode())
        done = subprocess.run(harness.tool_cmd("pdf_read", json.dumps({"path": name}), project), env=env,
                              check=True, capture_output=True)
        ours = words(json.loads(done.stdout)["markdown"])
        total += len(ref)
        have = collections.Counter(ours)
        missed += sum((collections.Counter(ref) - have).values())
        known = set(ref)
        pairs = {a + b for a, b in zip(ref, ref[1:])}
        glued += sum(1 for t in ours if t not in known and t in pairs)
    what = "pdf_read words of pdftotext missed / glued tokens"
    print(f"{what:<58} {f'{missed} missed':>12} {f'{glued} glued':>12} {'':>7}  {total} words, {len(pdfs)} PDFs",
          flush=True)


# A table as LibreOffice prints it: numbers and labels in adjacent cells.
rows = "".join("<tr>" + "".join(f"<td>{(r * 37 + c * 101) % 1000}</td><td>Q{c % 4 + 1}</td>" for c in range(5)) +
               "</tr>" for r in range(200))
with open(os.path.join(work, "table.html"), "w") as f:
    f.write(f"<html><body><table border=1 cellspacing=0 cellpadding=3>{rows}</table></body></html>")
subprocess.run(["soffice", f"-env:UserInstallation=file://{work}/profile", "--headless", "--norestore", "--convert-to",
                "pdf:writer_pdf_Export", "--outdir", project, os.path.join(work, "table.html")], check=True,
               stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
harness.commands("pdf_read text layer, LibreOffice table (vs pdftotext)",
                 harness.tool_cmd("pdf_read", json.dumps({"path": "table.pdf"}), project),
                 ["pdftotext", "-enc", "UTF-8", os.path.join(project, "table.pdf"), os.path.join(work, "out.txt")],
                 "table pages", env=env)
word_row(["doc50.pdf", "table.pdf"])


def batch_row():
    """A mock turn whose step reads a.pdf and b.pdf in one batch: two
    200-page documents against one 200-page document and a one-page one.
    Reads that run at once take about as long as the longer one alone."""
    store = harness.private_data_env(os.path.join(work, "batch-data"))
    db = os.path.join(work, "batch-data", "com.zentrova.pennorak", "pennorak.db")

    def invoke(name, args):
        done = subprocess.run([harness.PENNORAK, "invoke", name, json.dumps(args)], env=store, check=True,
                              capture_output=True, text=True)
        return json.loads(done.stdout)

    def turn(b_pages):
        root = os.path.join(work, f"batch-{b_pages}")
        os.makedirs(root)
        pdf_fixture.write_text_pdf(os.path.join(root, "a.pdf"), 200, 11, WORDS)
        pdf_fixture.write_text_pdf(os.path.join(root, "b.pdf"), b_pages, 12, WORDS)
        project = invoke("create_project", {"req": {"name": f"Batch {b_pages}", "root_path": root}})["id"]

        def run():
            # The step ends on a question, which holds the session: a new one each run.
            session = invoke("create_session", {"req": {"project_id": project, "title": "bench",
                                                        "model": "deepseek-v4-flash"}})["id"]
            subprocess.run(["sqlite3", db, f"UPDATE sessions SET model = 'mock' WHERE id = '{session}'"], check=True)
            return harness.time_command([harness.PENNORAK, "invoke", "send_message",
                                         json.dumps({"req": {"session_id": session, "content": "读取PDF并澄清",
                                                             "attachments": []}})], env=store)
        return run

    harness.row("pdf_read batch: two 200-page reads vs 200 + 1 page (mock turn)", turn(200), turn(1),
                "2 x 200 pages")


batch_row()
