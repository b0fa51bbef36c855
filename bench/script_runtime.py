#!/usr/bin/env python3
"""The script runtime: an ExcelJS workbook built by skill_run against node
running the same script with the same package; three runs at once against one."""
import json
import os
import subprocess
import sys
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import harness  # noqa: E402

ROWS = 10000
BODY = """
  const wb = new ExcelJS.Workbook();
  const ws = wb.addWorksheet('data');
  ws.columns = [
    { header: 'id', key: 'id', width: 8 },
    { header: 'name', key: 'name', width: 16 },
    { header: 'amount', key: 'amount', width: 14, style: { numFmt: '#,##0.00' } },
  ];
  for (let i = 1; i <= %d; i++) {
    const row = ws.addRow({ id: i, name: 'item ' + i, amount: i * 1.25 });
    if (i %% 2 === 0) row.fill = { type: 'pattern', pattern: 'solid', fgColor: { argb: 'FFEFEFEF' } };
  }
  ws.getRow(1).font = { bold: true };
  await wb.xlsx.writeFile(OUT);
  return OUT;
""" % ROWS

work, env, project = harness.scratch_project("script")

ours_script = "const ExcelJS = require('exceljs');\nconst OUT = 'bench.xlsx';\nasync function main() {%s}\n" % BODY
node_script = os.path.join(work, "bench.js")
with open(node_script, "w") as f:
    f.write("const ExcelJS = require('exceljs');\nconst OUT = %s;\n(async () => {%s})();\n"
            % (json.dumps(os.path.join(work, "node.xlsx")), BODY))
node_env = dict(env)
node_env["NODE_PATH"] = os.path.join(harness.ROOT, "tools", "script-bundles", "node_modules")

ours = harness.tool_cmd("skill_run", json.dumps({"code": ours_script}), project)
harness.row("skill_run ExcelJS styled workbook vs node + exceljs",
            lambda: harness.time_command(ours, env), lambda: harness.time_command(["node", node_script], node_env),
            f"{ROWS} rows", runs=5)


def together(n):
    def run():
        def one(i):
            p = os.path.join(work, f"p{i}")
            os.makedirs(p, exist_ok=True)
            e = harness.private_data_env(os.path.join(work, f"data{i}"))
            subprocess.run(harness.tool_cmd("skill_run", json.dumps({"code": ours_script}), p), env=e,
                           check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        start = time.perf_counter()
        threads = [threading.Thread(target=one, args=(i,)) for i in range(n)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        return time.perf_counter() - start
    return run


harness.row("three skill_run at once vs one", together(3), together(1), f"{ROWS} rows each", runs=3)
