"""Office documents: office_read_to_markdown of a 200-page Word file against
pandoc, its peak memory on a zip bomb against that of the 200-page file, and
office_convert of a .doc against LibreOffice converting it with a fresh
(cold) and with a reused (warm) profile."""
import json
import os
import statistics
import subprocess
import sys
import tempfile
import time
import zipfile

sys.path.insert(0, os.path.dirname(__file__))
import harness  # noqa: E402

W = "http://schemas.openxmlformats.org/wordprocessingml/2006/main"
R = "http://schemas.openxmlformats.org/officeDocument/2006/relationships"
PKG = "http://schemas.openxmlformats.org/package/2006/relationships"
WORDS = ("report revenue quarter growth region north south market product customer plan budget team "
         "result forecast risk cost margin supply demand share target").split()


def para(text, style=None, num=None):
    ppr = ""
    if style or num:
        ppr = "<w:pPr>"
        if style:
            ppr += f'<w:pStyle w:val="{style}"/>'
        if num:
            ppr += f'<w:numPr><w:ilvl w:val="0"/><w:numId w:val="{num}"/></w:numPr>'
        ppr += "</w:pPr>"
    return f'<w:p>{ppr}<w:r><w:t xml:space="preserve">{text}</w:t></w:r></w:p>'


def sentence(i, n):
    return " ".join(WORDS[(i * 7 + k * 3) % len(WORDS)] for k in range(n)).capitalize() + "."


def page(p):
    """About one printed page: a heading, five paragraphs, a list, a table."""
    out = [para(f"Section {p + 1}", "Heading1")]
    for k in range(5):
        out.append(para(" ".join(sentence(p * 11 + k * 5 + s, 14) for s in range(5))))
    for k in range(4):
        out.append(para(sentence(p + k, 8), num=1))
    rows = "".join("<w:tr>" + "".join(f"<w:tc><w:p><w:r><w:t>{WORDS[(p + r + c) % len(WORDS)]} {r * c}</w:t></w:r></w:p></w:tc>"
                                      for c in range(4)) + "</w:tr>" for r in range(6))
    out.append(f"<w:tbl>{rows}</w:tbl>")
    out.append('<w:p><w:r><w:br w:type="page"/></w:r></w:p>')
    return "".join(out)


def write_docx(path, pages):
    with zipfile.ZipFile(path, "w", zipfile.ZIP_DEFLATED) as z:
        z.writestr("[Content_Types].xml",
                   '<Types xmlns="http://schemas.openxmlformats.org/package/2006/content-types">'
                   '<Default Extension="rels" ContentType="application/vnd.openxmlformats-package.relationships+xml"/>'
                   '<Default Extension="xml" ContentType="application/xml"/>'
                   '<Override PartName="/word/document.xml" ContentType="application/vnd.openxmlformats-officedocument.'
                   'wordprocessingml.document.main+xml"/>'
                   '<Override PartName="/word/styles.xml" ContentType="application/vnd.openxmlformats-officedocument.'
                   'wordprocessingml.styles+xml"/>'
                   '<Override PartName="/word/numbering.xml" ContentType="application/vnd.openxmlformats-officedocument.'
                   'wordprocessingml.numbering+xml"/></Types>')
        z.writestr("_rels/.rels", f'<Relationships xmlns="{PKG}"><Relationship Id="rId1" Type="{R}/officeDocument" '
                   'Target="word/document.xml"/></Relationships>')
        z.writestr("word/_rels/document.xml.rels",
                   f'<Relationships xmlns="{PKG}"><Relationship Id="rId1" Type="{R}/styles" Target="styles.xml"/>'
                   f'<Relationship Id="rId2" Type="{R}/numbering" Target="numbering.xml"/></Relationships>')
        z.writestr("word/styles.xml", f'<w:styles xmlns:w="{W}"><w:style w:type="paragraph" w:styleId="Heading1">'
                   '<w:name w:val="heading 1"/><w:pPr><w:outlineLvl w:val="0"/></w:pPr></w:style></w:styles>')
        z.writestr("word/numbering.xml", f'<w:numbering xmlns:w="{W}"><w:abstractNum w:abstractNumId="0"><w:lvl '
                   'w:ilvl="0"><w:numFmt w:val="bullet"/><w:lvlText w:val="-"/></w:lvl></w:abstractNum>'
                   '<w:num w:numId="1"><w:abstractNumId w:val="0"/></w:num></w:numbering>')
        body = "".join(page(p) for p in range(pages))
        z.writestr("word/document.xml", f'<w:document xmlns:w="{W}" xmlns:r="{R}"><w:body>{body}</w:body></w:document>')


def write_links_docx(path, links):
    """One paragraph per link, each link with a relationship of its own."""
    with zipfile.ZipFile(path, "w", zipfile.ZIP_DEFLATED) as z:
        z.writestr("[Content_Types].xml",
                   '<Types xmlns="http://schemas.openxmlformats.org/package/2006/content-types">'
                   '<Default Extension="rels" ContentType="application/vnd.openxmlformats-package.relationships+xml"/>'
                   '<Default Extension="xml" ContentType="application/xml"/>'
                   '<Override PartName="/word/document.xml" ContentType="application/vnd.openxmlformats-officedocument.'
                   'wordprocessingml.document.main+xml"/></Types>')
        z.writestr("_rels/.rels", f'<Relationships xmlns="{PKG}"><Relationship Id="rId1" Type="{R}/officeDocument" '
                   'Target="word/document.xml"/></Relationships>')
        z.writestr("word/_rels/document.xml.rels", f'<Relationships xmlns="{PKG}">' + "".join(
            f'<Relationship Id="rL{i}" Type="{R}/hyperlink" Target="https://x.test/{i}" TargetMode="External"/>'
            for i in range(links)) + "</Relationships>")
        body = "".join(f'<w:p><w:hyperlink r:id="rL{i}"><w:r><w:t>link {i}</w:t></w:r></w:hyperlink></w:p>'
                       for i in range(links))
        z.writestr("word/document.xml", f'<w:document xmlns:w="{W}" xmlns:r="{R}"><w:body>{body}</w:body></w:document>')


def peak_memory(cmd):
    """Seconds and peak resident MiB of one run of cmd, whatever its exit status."""
    start = time.perf_counter()
    child = subprocess.Popen(cmd, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    _, _, usage = os.wait4(child.pid, 0)
    return time.perf_counter() - start, usage.ru_maxrss / 1024


def main():
    runs = int(os.environ.get("BENCH_OFFICE_RUNS", "5"))
    with tempfile.TemporaryDirectory() as tmp:
        project = os.path.join(tmp, "project")
        os.makedirs(project)
        docx = os.path.join(project, "long.docx")
        write_docx(docx, 200)
        harness.commands("office_read_to_markdown 200-page docx vs pandoc",
                         harness.tool_cmd("office_read_to_markdown", json.dumps({"path": "long.docx"}), project),
                         ["pandoc", "-f", "docx", "-t", "markdown", "-o", os.devnull, docx],
                         f"{os.path.getsize(docx) // 1024} KiB", runs=runs)

        # Links each with a target of its own: the time per link stays flat
        # from 10,000 to 100,000 links.
        # pandoc takes minutes on 100,000 links, so it stands beside the
        # smaller file only.
        per_link = {}
        for n in (10_000, 100_000):
            name = f"links-{n}.docx"
            write_links_docx(os.path.join(project, name), n)
            cmd = harness.tool_cmd("office_read_to_markdown", json.dumps({"path": name}), project)
            if n == 10_000:
                ours, _ = harness.commands(f"office_read_to_markdown {n} distinct links vs pandoc", cmd,
                                           ["pandoc", "-f", "docx", "-t", "markdown", "-o", os.devnull,
                                            os.path.join(project, name)], f"{n} links", runs=min(runs, 3))
            else:
                ours = statistics.median(harness.time_command(cmd) for _ in range(min(runs, 3)))
            per_link[n] = ours / n
        harness.print_row("office_read_to_markdown time per link, 100,000 vs 10,000 links", per_link[100_000],
                          per_link[10_000], "distinct targets")

        # The same on documents LibreOffice made from pages of links, at two
        # sizes ten times apart (it takes minutes to make one of 100,000).
        lo_per_link = {}
        for n in (2_000, 20_000):
            html = os.path.join(tmp, f"lo-links-{n}.html")
            with open(html, "w") as f:
                f.write("<html><body>" + "".join(f'<p><a href="https://x.test/{i}">link {i}</a></p>' for i in range(n))
                        + "</body></html>")
            subprocess.run(["soffice", f"-env:UserInstallation=file://{tmp}/links-profile", "--headless", "--norestore",
                            "--convert-to", "docx:MS Word 2007 XML", "--outdir", project, html],
                           check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            name = f"lo-links-{n}.docx"
            cmd = harness.tool_cmd("office_read_to_markdown", json.dumps({"path": name}), project)
            ours, _ = harness.commands(f"office_read_to_markdown LibreOffice docx, {n} links vs pandoc", cmd,
                                       ["pandoc", "-f", "docx", "-t", "markdown", "-o", os.devnull,
                                        os.path.join(project, name)], f"{n} links", runs=min(runs, 3))
            lo_per_link[n] = ours / n
        harness.print_row("office_read_to_markdown LibreOffice docx time per link, 20,000 vs 2,000", lo_per_link[20_000],
                          lo_per_link[2_000], "distinct targets")

        # A 1.5 MB docx whose document part inflates to 1.5 GiB: refused at
        # once, in less memory than reading the 200-page file.
        bomb = os.path.join(project, "bomb.docx")
        subprocess.run([sys.executable, os.path.join(harness.ROOT, "tests", "tools_office", "make_zip.py"), bomb,
                        "huge-docx"], check=True)
        bomb_s, bomb_mib = peak_memory(harness.tool_cmd("office_read_to_markdown", json.dumps({"path": "bomb.docx"}),
                                                        project))
        _, long_mib = peak_memory(harness.tool_cmd("office_read_to_markdown", json.dumps({"path": "long.docx"}),
                                                   project))
        what = "office_read_to_markdown bomb peak memory vs 200-page docx"
        print(f"{what:<58} {f'{bomb_mib:.0f} MiB':>12} {f'{long_mib:.0f} MiB':>12} {bomb_mib / long_mib:>7.2f}  "
              f"{os.path.getsize(bomb) // 1024} KiB bomb, refused in {bomb_s:.2f} s", flush=True)

        # The .doc comes from LibreOffice itself, made from a 20-page docx.
        small = os.path.join(tmp, "letter.docx")
        write_docx(small, 20)
        made = os.path.join(tmp, "made")
        subprocess.run(["soffice", f"-env:UserInstallation=file://{tmp}/make-profile", "--headless", "--norestore",
                        "--convert-to", "doc:MS Word 97", "--outdir", made, small],
                       check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        os.replace(os.path.join(made, "letter.doc"), os.path.join(project, "letter.doc"))
        out = os.path.join(project, "letter-converted.docx")
        ours = ["sh", "-c", f"rm -f '{out}' && exec \"$@\"", "sh",
                *harness.tool_cmd("office_convert", json.dumps({"path": "letter.doc"}), project)]
        ref_out = os.path.join(tmp, "ref-out")
        convert = ["--headless", "--norestore", "--convert-to", "docx:MS Word 2007 XML", "--outdir", ref_out,
                   os.path.join(project, "letter.doc")]
        cold = ["sh", "-c", f"rm -rf '{tmp}/cold' && exec soffice -env:UserInstallation=file://{tmp}/cold \"$@\"",
                "sh", *convert]
        warm = ["soffice", f"-env:UserInstallation=file://{tmp}/warm", *convert]
        harness.commands("office_convert .doc vs soffice (cold profile)", ours, cold, "20-page doc", runs=runs)
        harness.commands("office_convert .doc vs soffice (warm profile)", ours, warm, "20-page doc", runs=runs)


if __name__ == "__main__":
    main()
