"""OOXML packages: unpack and pack of a large deck against unzip and zip,
and validation speed on a large Word document part (measured through
ooxml_pack, whose archive step is small next to it)."""
import json
import os
import random
import shutil
import subprocess
import sys
import tempfile
import zipfile

sys.path.insert(0, os.path.dirname(__file__))
import harness  # noqa: E402

FLAT_DECK = (
    '<?xml version="1.0" encoding="UTF-8"?>'
    '<office:document xmlns:office="urn:oasis:names:tc:opendocument:xmlns:office:1.0" '
    'xmlns:draw="urn:oasis:names:tc:opendocument:xmlns:drawing:1.0" '
    'xmlns:text="urn:oasis:names:tc:opendocument:xmlns:text:1.0" '
    'xmlns:svg="urn:oasis:names:tc:opendocument:xmlns:svg-compatible:1.0" office:version="1.2" '
    'office:mimetype="application/vnd.oasis.opendocument.presentation"><office:body><office:presentation>'
    + "".join(
        f'<draw:page draw:name="p{i}"><draw:frame svg:x="2cm" svg:y="2cm" svg:width="10cm" svg:height="3cm">'
        f"<draw:text-box><text:p>Slide {i}</text:p></draw:text-box></draw:frame></draw:page>"
        for i in range(1, 11)
    )
    + "</office:presentation></office:body></office:document>"
)


def soffice(src, to, outdir, profile):
    subprocess.run(["soffice", f"-env:UserInstallation=file://{profile}", "--headless", "--norestore",
                    "--convert-to", to, "--outdir", str(outdir), str(src)],
                   check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


def rewrite_zip(src, dst, replace=None, add=None):
    """Copies an archive, replacing some parts and adding others."""
    replace, add = replace or {}, add or {}
    with zipfile.ZipFile(src) as zin, zipfile.ZipFile(dst, "w", zipfile.ZIP_DEFLATED) as zout:
        for item in zin.infolist():
            data = zin.read(item.filename)
            zout.writestr(item.filename, replace.get(item.filename, data))
        for name, data in add.items():
            zout.writestr(name, data)


def big_deck(work, profile):
    """A LibreOffice deck with about 20 MB of (incompressible) images."""
    (work / "deck.fodp").write_text(FLAT_DECK)
    soffice(work / "deck.fodp", "pptx", work, profile)
    rng = random.Random(7)
    images = {f"ppt/media/bench{i}.png": rng.randbytes(512 * 1024) for i in range(40)}
    with zipfile.ZipFile(work / "deck.pptx") as z:
        ct = z.read("[Content_Types].xml").decode()
    if 'Extension="png"' not in ct:
        ct = ct.replace("<Default ", '<Default Extension="png" ContentType="image/png"/><Default ', 1)
    rewrite_zip(work / "deck.pptx", work / "project" / "deck.pptx", {"[Content_Types].xml": ct.encode()}, images)


def big_document(work, profile):
    """A LibreOffice docx whose document part is about 5 MB of paragraphs and tables."""
    (work / "doc.html").write_text("<html><body><p>seed</p></body></html>")
    soffice(work / "doc.html", 'docx:MS Word 2007 XML', work, profile)
    para = ('<w:p><w:pPr><w:pStyle w:val="Normal"/></w:pPr><w:r><w:rPr><w:b/></w:rPr><w:t xml:space="preserve">'
            'Some text &amp; more text in a run </w:t></w:r><w:r><w:t>second run</w:t></w:r></w:p>')
    table = ('<w:tbl><w:tblPr/><w:tblGrid><w:gridCol w:w="100"/></w:tblGrid>'
             + '<w:tr><w:tc><w:tcPr/><w:p><w:r><w:t>cell</w:t></w:r></w:p></w:tc></w:tr>' * 4 + "</w:tbl>")
    body, size = [], 0
    while size < 5 * 1024 * 1024:
        chunk = para * 9 + table
        body.append(chunk)
        size += len(chunk)
    with zipfile.ZipFile(work / "doc.docx") as z:
        doc = z.read("word/document.xml").decode()
    start = doc.index("<w:body>") + len("<w:body>")
    doc = doc[:start] + "".join(body) + doc[start:]
    rewrite_zip(work / "doc.docx", work / "project" / "doc.docx", {"word/document.xml": doc.encode()})
    return len(doc)


def main():
    if shutil.which("soffice") is None:
        sys.exit("bench ooxml: LibreOffice (soffice) is needed to make the inputs")
    with tempfile.TemporaryDirectory(prefix="pennorak-bench-ooxml-") as tmp:
        from pathlib import Path
        work = Path(tmp)
        project = work / "project"
        project.mkdir()
        profile = work / "profile"
        env = harness.private_data_env(work / "data")

        big_deck(work, profile)
        size = f"{os.path.getsize(project / 'deck.pptx') / 1e6:.1f} MB pptx"
        harness.commands("ooxml_unpack of a deck with many images vs unzip -q",
                         harness.tool_cmd("ooxml_unpack", json.dumps({"path": "deck.pptx", "out_dir": "u"}), project),
                         ["unzip", "-q", "-o", "deck.pptx", "-d", "ref_u"], size, env=env, cwd=project)
        harness.commands("ooxml_pack of that deck vs zip -q -r",
                         harness.tool_cmd("ooxml_pack", json.dumps({"dir": "u", "out_path": "out.pptx"}), project),
                         ["sh", "-c", "rm -f ref.pptx && cd u && zip -q -r ../ref.pptx ."], size, env=env, cwd=project)

        doc_bytes = big_document(work, profile)
        subprocess.run(harness.tool_cmd("ooxml_unpack", json.dumps({"path": "doc.docx", "out_dir": "d"}), project),
                       env=env, check=True, stdout=subprocess.DEVNULL)
        parse = "import xml.etree.ElementTree as E; E.parse('d/word/document.xml')"
        ours, _ = harness.commands(
            "validate+pack of a 5 MB document.xml vs Python's XML parser",
            harness.tool_cmd("ooxml_pack", json.dumps({"dir": "d", "out_path": "doc_out.docx"}), project),
            [sys.executable, "-c", parse], f"{doc_bytes / 1e6:.1f} MB document.xml", env=env, cwd=project)
        print(f"  validation and packing: {doc_bytes / 1e6 / ours:.0f} MB/s of document.xml (goal: at least 30)")


if __name__ == "__main__":
    main()
