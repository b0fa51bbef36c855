#!/usr/bin/env python3
"""html_to_pdf of a 30-page HTML report against Chromium's own headless
print (`--print-to-pdf`). Both print with the same Chromium; our row
includes starting it and serving the page through the request filter, as a
fresh `pennorak tool` call does."""
import os
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import harness  # noqa: E402


def make_report(folder, pages=30):
    parts = ["<!doctype html><html><head><meta charset='utf-8'><style>"
             "body{font-family:sans-serif} table{border-collapse:collapse;width:100%}"
             "td,th{border:1px solid #999;padding:4px} h2{color:#246} .pb{break-after:page}</style></head><body>"
             "<h1>季度经营报告 Quarterly Report</h1>"]
    for p in range(pages):
        rows = "".join(f"<tr><td>项目 {p}-{r}</td><td>{r * 17 % 101}</td><td>说明文字 {r}</td></tr>"
                       for r in range(18))
        parts.append(f"<section class='pb'><h2>第 {p + 1} 章 Section {p + 1}</h2>"
                     f"<p>{'这是报告正文，用于测量打印速度。 ' * 12}</p>"
                     f"<table><tr><th>项目</th><th>数值</th><th>备注</th></tr>{rows}</table></section>")
    parts.append("</body></html>")
    with open(os.path.join(folder, "report.html"), "w", encoding="utf-8") as f:
        f.write("".join(parts))


def main():
    work = tempfile.mkdtemp(prefix="pnk-bench-html-")
    project = os.path.join(work, "project")
    os.makedirs(project)
    make_report(project)
    env = harness.private_data_env(os.path.join(work, "data"))
    ours = harness.tool_cmd("html_to_pdf", '{"path":"report.html","out_path":"out/report.pdf"}', project)
    ref = ["chromium", "--headless", "--no-sandbox", "--disable-gpu", "--no-pdf-header-footer",
           "--print-to-pdf=" + os.path.join(work, "chromium.pdf"), "file://" + os.path.join(project, "report.html")]
    harness.commands("html_to_pdf 30-page report", ours, ref, "30 pages", env=env)


if __name__ == "__main__":
    main()
