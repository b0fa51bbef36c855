"""Word review tools: accepting tracked changes in a large document and
adding a comment to a large unpacked document.

References: accepting changes reads and rewrites the whole package, so its
floor is a plain unzip and zip round trip of the same file (goal: within
2x); so is commenting an unpacked copy and packing it again (docx_comment
then ooxml_pack, two tool calls, same goal); LibreOffice
opening and saving the document again is what a user would otherwise run
(fewer runs, it is slow). A comment is a splice into document.xml and
comments.xml, so its reference is the same folder copy plus one sed
substitution over document.xml."""
import json
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import zipfile
from pathlib import Path

sys.path.insert(0, os.path.dirname(__file__))
import harness  # noqa: E402

ATTRS = ' w:id="1" w:author="A" w:date="2024-01-01T00:00:00Z"'
PARA = ('<w:p><w:r><w:t xml:space="preserve">Kept text of the paragraph </w:t></w:r>'
        f'<w:ins{ATTRS}><w:r><w:t xml:space="preserve">inserted words </w:t></w:r></w:ins>'
        f'<w:del{ATTRS}><w:r><w:delText>deleted words </w:delText></w:r></w:del>'
        '<w:r><w:rPr><w:b/>'
        f'<w:rPrChange{ATTRS}><w:rPr/></w:rPrChange></w:rPr><w:t>end.</w:t></w:r></w:p>')


def soffice(src, to, outdir, profile):
    subprocess.run(["soffice", f"-env:UserInstallation=file://{profile}", "--headless", "--norestore",
                    "--convert-to", to, "--outdir", str(outdir), str(src)],
                   check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


def tracked_document(work, profile, name, megabytes):
    """A LibreOffice docx whose body is replaced by tracked paragraphs."""
    (work / "seed.html").write_text("<html><body><p>seed</p></body></html>")
    soffice(work / "seed.html", "docx:MS Word 2007 XML", work, profile)
    with zipfile.ZipFile(work / "seed.docx") as z:
        parts = {i.filename: z.read(i.filename) for i in z.infolist()}
    doc = parts["word/document.xml"].decode()
    start = doc.index("<w:body>") + len("<w:body>")
    end = doc.index("<w:sectPr")
    count = max(1, int(megabytes * 1024 * 1024 / len(PARA)))
    doc = doc[:start] + PARA * count + doc[end:]
    parts["word/document.xml"] = doc.encode()
    with zipfile.ZipFile(work / "project" / name, "w", zipfile.ZIP_DEFLATED) as z:
        for n, data in parts.items():
            z.writestr(n, data)
    return len(doc)


def main():
    if shutil.which("soffice") is None:
        sys.exit("bench word_review: LibreOffice (soffice) is needed to make the inputs")
    with tempfile.TemporaryDirectory(prefix="pennorak-bench-word-") as tmp:
        work = Path(tmp)
        project = work / "project"
        project.mkdir()
        profile = work / "profile"
        env = harness.private_data_env(work / "data")

        size = tracked_document(work, profile, "big.docx", 5)
        label = f"{size / 1e6:.1f} MB document.xml"
        round_trip = ["sh", "-c", "rm -rf rt ref.docx && unzip -q big.docx -d rt && cd rt && zip -q -r ../ref.docx ."]
        harness.commands("docx_accept_changes vs unzip + zip round trip (goal <= 2)",
                         harness.tool_cmd("docx_accept_changes",
                                          json.dumps({"path": "big.docx", "out_path": "big_clean.docx"}), project),
                         round_trip, label, env=env, cwd=project)

        small = tracked_document(work, profile, "small.docx", 0.2)
        harness.commands("docx_accept_changes vs LibreOffice docx to docx",
                         harness.tool_cmd("docx_accept_changes",
                                          json.dumps({"path": "small.docx", "out_path": "small_clean.docx"}), project),
                         ["soffice", f"-env:UserInstallation=file://{profile}", "--headless", "--norestore",
                          "--convert-to", "docx:MS Word 2007 XML", "--outdir", str(work / "lo"), "small.docx"],
                         f"{small / 1e6:.1f} MB document.xml", env=env, cwd=project, runs=3)

        subprocess.run(harness.tool_cmd("ooxml_unpack", json.dumps({"path": "big.docx", "out_dir": "base"}), project),
                       env=env, check=True, stdout=subprocess.DEVNULL)
        comment = json.dumps({"dir": "u", "id": 1, "text": "Check this", "paragraph_index": 5000,
                              "text_hint": "Kept"})
        ours = ["sh", "-c", "rm -rf u && cp -r base u && exec \"$@\"", "sh",
                *harness.tool_cmd("docx_comment", comment, project)]
        ref = ["sh", "-c", "rm -rf r && cp -r base r && sed -i 's|<w:p>|<w:p><w:x/>|' r/word/document.xml"]
        harness.commands("docx_comment (with folder copy) vs copy + sed", ours, ref, label, env=env, cwd=project)

        # The folder is copied fresh before each run, outside the timing.
        comment_cmd = harness.tool_cmd("docx_comment", comment.replace('"u"', '"c"'), project)
        pack_cmd = harness.tool_cmd("ooxml_pack", json.dumps({"dir": "c", "out_path": "commented.docx"}), project)

        split = {"docx_comment": [], "ooxml_pack": []}

        def comment_then_pack():
            subprocess.run(["sh", "-c", "rm -rf c && cp -r base c"], cwd=project, check=True)
            commented = harness.time_command(comment_cmd, env, project)
            packed = harness.time_command(pack_cmd, env, project)
            split["docx_comment"].append(commented)
            split["ooxml_pack"].append(packed)
            return commented + packed

        harness.row("docx_comment + ooxml_pack vs unzip + zip (goal <= 2)", comment_then_pack,
                    lambda: harness.time_command(round_trip, env, project), label)
        # Where the time goes: each call also pays the program's start.
        print("  of which " + ", ".join(f"{name} {harness.fmt(statistics.median(times))}"
                                        for name, times in split.items()), flush=True)


if __name__ == "__main__":
    main()
