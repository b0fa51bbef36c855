"""data_query over the same rows as a workbook saved by openpyxl, by
xlsxwriter and by LibreOffice against DuckDB reading them as CSV, at
20,000, 200,000 and 1,000,000 rows: an aggregate with a filter, time and
peak memory (goal: within 1.2x in time, 2x in memory). Both sides run
through `pennorak tool data_query`, which reads a CSV with DuckDB's own
reader, so the ratio is what the workbook costs over the CSV."""
import csv
import json
import os
import random
import shutil
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(__file__))
import harness  # noqa: E402
import data  # noqa: E402

SQL = ("SELECT region, count(*) AS n, sum(CAST(amount AS DOUBLE)) AS total FROM sales "
       "WHERE product <> 'p7' GROUP BY region ORDER BY region")


def sales_csv(path, rows):
    rng = random.Random(rows)
    with open(path, "w") as f:
        f.write("region,product,amount\n")
        for _ in range(rows):
            f.write(f"r{rng.randrange(20)},p{rng.randrange(500)},{rng.random() * 100:.2f}\n")


def xlsxwriter_sales(csv_path, path):
    """The sales CSV as xlsxwriter writes it (shared strings, spans), the
    amounts as numbers."""
    import xlsxwriter
    wb = xlsxwriter.Workbook(path, {"constant_memory": True})
    ws = wb.add_worksheet()
    with open(csv_path, newline="") as f:
        for r, row in enumerate(csv.reader(f)):
            ws.write_row(r, 0, row if r == 0 else [row[0], row[1], float(row[2])])
    wb.close()


def main():
    runs = int(os.environ.get("BENCH_DATA_RUNS", "5"))
    sizes = [int(n) for n in os.environ.get("BENCH_DATA_WRITER_ROWS", "20000,200000,1000000").split(",")]
    with tempfile.TemporaryDirectory() as tmp:
        project = os.path.join(tmp, "project")
        os.makedirs(project)
        for rows in sizes:
            csv_path = os.path.join(project, f"sales-{rows}.csv")
            sales_csv(csv_path, rows)

            def libreoffice(path):
                out = os.path.join(tmp, "lo-out")
                data.libreoffice_xlsx(csv_path, out, tmp)
                shutil.move(os.path.join(out, f"sales-{rows}.xlsx"), path)

            made_by = {
                # openpyxl and xlsxwriter come from Debian, so the system Python runs them.
                "openpyxl": lambda path: subprocess.run(
                    ["/usr/bin/python3", data.__file__, "--openpyxl-sales", csv_path, path], check=True),
                "xlsxwriter": lambda path: subprocess.run(
                    ["/usr/bin/python3", __file__, "--xlsxwriter-sales", csv_path, path], check=True),
                "LibreOffice": libreoffice,
            }
            ref = harness.tool_cmd("data_query", json.dumps({"sources": [{"name": "sales", "path": os.path.basename(csv_path)}],
                                                             "sql": SQL}), project)
            for maker, make in made_by.items():
                name = f"sales-{rows}-{maker.lower()}.xlsx"
                make(os.path.join(project, name))
                ours = harness.tool_cmd("data_query", json.dumps({"sources": [{"name": "sales", "path": name}],
                                                                  "sql": SQL}), project)
                harness.commands(f"data_query {maker} xlsx vs CSV (goal 1.2x)", ours, ref, f"{rows} rows", runs=runs)
                harness.memory_row(f"data_query {maker} xlsx memory vs CSV (goal 2x)", ours, ref, f"{rows} rows", runs)
                os.remove(os.path.join(project, name))


if __name__ == "__main__":
    if sys.argv[1:2] == ["--xlsxwriter-sales"]:
        xlsxwriter_sales(sys.argv[2], sys.argv[3])
    else:
        main()
