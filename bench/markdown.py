#!/usr/bin/env python3
"""markdown_to_html of a 100 KB report against node running marked on the
same text. Ours includes the engine start, front matter, highlighting, the
post-processing and writing the page with its assets."""
import os
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import harness  # noqa: E402

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
MARKED = os.path.join(ROOT, "tools", "markdown-bundles", "node_modules", "marked", "lib", "marked.cjs")


def make_report(path, size=100 * 1024):
    parts = ["---\ntitle: 季度报告\nauthor: Bench\n---\n# 季度报告\n"]
    n = 0
    while sum(len(p.encode("utf-8")) for p in parts) < size:
        n += 1
        parts.append(f"\n## 第 {n} 节\n\n{'这是报告正文，用于测量转换速度。 ' * 8}\n\n"
                     "| 项目 | 数值 | 备注 |\n|---|---:|---|\n"
                     + "".join(f"| 项目 {r} | {r * 17 % 101} | 说明 {r} |\n" for r in range(6))
                     + "\n```python\ndef f(x):\n    return x * 2\n```\n\n- 要点一\n- 要点二\n")
    with open(path, "w", encoding="utf-8") as f:
        f.write("".join(parts))


def main():
    work = tempfile.mkdtemp(prefix="pnk-bench-md-")
    project = os.path.join(work, "project")
    os.makedirs(project)
    src = os.path.join(project, "report.md")
    make_report(src)
    env = harness.private_data_env(os.path.join(work, "data"))
    ours = harness.tool_cmd("markdown_to_html",
                            '{"path":"report.md","out_path":"out/report.html","profile":"report"}', project)
    script = (f"const m=require({MARKED!r});const fs=require('fs');"
              f"fs.writeFileSync({os.path.join(work, 'node.html')!r},m.marked.parse(fs.readFileSync({src!r},'utf8')));")
    harness.commands("markdown_to_html 100 KB report", ours, ["node", "-e", script], "100 KB", env=env)


if __name__ == "__main__":
    main()
