"""Spreadsheets and SQL: excel_read of a 2,000,000-cell sheet against
openpyxl in read-only mode (time, and peak resident memory), data_query
GROUP BY over a 1,000,000-row CSV
against the sqlite3 shell importing the same file, data_query over the same
1,000,000 rows as xlsx against DuckDB reading them as CSV in three shapes
(aggregate, filter, join; goal: within 1.2x in time, 2x in memory),
excel_describe's peak memory at 20,000 and 200,000 rows against openpyxl in
read-only mode taking the same preview (goal: flat with the rows; its
bounds on what a reader builds cost excel_read within 10 % beside openpyxl),
excel_describe and a data_query aggregate over a workbook at the format's
row limit (1,048,576 rows of ten columns) against openpyxl in read-only
mode, and the query against DuckDB reading the same rows as CSV (time and
memory),
34 excel_write calls adding 10,000 rows against openpyxl opening, adding
and saving as often, one-cell excel_write calls into sheets of four shapes
(made by openpyxl, by LibreOffice with shared strings, by xlsxwriter, and
as excel_write writes them), each at 1, 10,000 and 200,000 rows of ten
columns, into a cell of the top, the middle and the last row: into
10,000 rows against into 1 row (goal: within 2x), the first into 200,000
rows no other program has stretched (goal: under 0.5 s) and the ones after
it (goal: under 0.2 s), xlsx_recalc of a
10,000-formula workbook against LibreOffice converting it, data_query over an unchanged 10,000-row .xls
(its conversion kept from the warm-up) against the same data as .xlsx
(goal: within 1.5x), and data_query over four cells reaching column XFD
against the same cells ending at column J (goal: within 2x)."""
import json
import os
import random
import shutil
import statistics
import subprocess
import sys
import tempfile
import time
import zipfile

sys.path.insert(0, os.path.dirname(__file__))
import harness  # noqa: E402

MAIN = "http://schemas.openxmlformats.org/spreadsheetml/2006/main"
REL = "http://schemas.openxmlformats.org/officeDocument/2006/relationships"


def write_xlsx(path, rows_xml, shared=None, dimension=None):
    """A one-sheet workbook around the given sheetData rows, with a
    shared-strings part when shared lists its strings and a dimension
    element when dimension gives its range."""
    with zipfile.ZipFile(path, "w", zipfile.ZIP_DEFLATED) as z:
        z.writestr("[Content_Types].xml",
                   '<Types xmlns="http://schemas.openxmlformats.org/package/2006/content-types">'
                   '<Default Extension="rels" ContentType="application/vnd.openxmlformats-package.relationships+xml"/>'
                   '<Default Extension="xml" ContentType="application/xml"/>'
                   '<Override PartName="/xl/workbook.xml" '
                   'ContentType="application/vnd.openxmlformats-officedocument.spreadsheetml.sheet.main+xml"/>'
                   '<Override PartName="/xl/worksheets/sheet1.xml" '
                   'ContentType="application/vnd.openxmlformats-officedocument.spreadsheetml.worksheet+xml"/>'
                   + ('<Override PartName="/xl/sharedStrings.xml" '
                      'ContentType="application/vnd.openxmlformats-officedocument.spreadsheetml.sharedStrings+xml"/>'
                      if shared is not None else '') + '</Types>')
        z.writestr("_rels/.rels",
                   '<Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships">'
                   '<Relationship Id="rId1" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/'
                   'officeDocument" Target="xl/workbook.xml"/></Relationships>')
        z.writestr("xl/workbook.xml", f'<workbook xmlns="{MAIN}" xmlns:r="{REL}"><sheets>'
                   '<sheet name="Data" sheetId="1" r:id="rId1"/></sheets></workbook>')
        z.writestr("xl/_rels/workbook.xml.rels",
                   '<Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships">'
                   '<Relationship Id="rId1" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/'
                   'worksheet" Target="worksheets/sheet1.xml"/>'
                   + ('<Relationship Id="rId2" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/'
                      'sharedStrings" Target="sharedStrings.xml"/>' if shared is not None else '')
                   + '</Relationships>')
        dim = f'<dimension ref="{dimension}"/>' if dimension else ""
        z.writestr("xl/worksheets/sheet1.xml", f'<worksheet xmlns="{MAIN}">{dim}<sheetData>{rows_xml}</sheetData></worksheet>')
        if shared is not None:
            items = "".join(f"<si><t>{t}</t></si>" for t in shared)
            z.writestr("xl/sharedStrings.xml", f'<sst xmlns="{MAIN}" count="{len(shared)}">{items}</sst>')


peak_rss, memory_row = harness.peak_rss, harness.memory_row


def col(i):
    s = ""
    i += 1
    while i:
        i, r = divmod(i - 1, 26)
        s = chr(65 + r) + s
    return s


def big_sheet(path, rows, cols):
    rng = random.Random(7)
    out = []
    for r in range(1, rows + 1):
        cells = []
        for c in range(cols):
            ref = f"{col(c)}{r}"
            if c % 2:
                cells.append(f'<c r="{ref}" t="inlineStr"><is><t>w{rng.randrange(1000)}</t></is></c>')
            else:
                cells.append(f'<c r="{ref}"><v>{rng.random() * 1000:.4f}</v></c>')
        out.append(f'<row r="{r}">{"".join(cells)}</row>')
    write_xlsx(path, "".join(out))


def ten_values(r):
    """One row of ten values: numbers, texts, a boolean."""
    return [r, f"name {r}", r * 1.5, "x", r % 2 == 0, r * 2, f"w{r % 1000}", r / 3, "y", r]


def written_sheet(path, rows):
    """rows rows of ten values as excel_write writes them, with a dimension."""
    out = []
    for r in range(1, rows + 1):
        cells = []
        for c, v in enumerate(ten_values(r)):
            ref = f"{col(c)}{r}"
            if isinstance(v, bool):
                cells.append(f'<c r="{ref}" t="b"><v>{int(v)}</v></c>')
            elif isinstance(v, str):
                cells.append(f'<c r="{ref}" t="inlineStr"><is><t xml:space="preserve">{v}</t></is></c>')
            else:
                cells.append(f'<c r="{ref}"><v>{v}</v></c>')
        out.append(f'<row r="{r}">{"".join(cells)}</row>')
    write_xlsx(path, "".join(out), dimension=f"A1:J{rows}")


def openpyxl_sheet(path, rows):
    """rows rows of ten values as openpyxl writes a large sheet (write-only:
    inline strings, no dimension)."""
    import openpyxl
    wb = openpyxl.Workbook(write_only=True)
    ws = wb.create_sheet()
    for r in range(1, rows + 1):
        ws.append(ten_values(r))
    wb.save(path)


def libreoffice_sheet(path, rows, tmp):
    """rows rows of ten values as LibreOffice saves a CSV (shared strings)."""
    import csv
    stem = os.path.splitext(os.path.basename(path))[0]
    source = os.path.join(tmp, stem + ".csv")
    with open(source, "w", newline="") as f:
        w = csv.writer(f)
        for r in range(1, rows + 1):
            w.writerow(ten_values(r))
    libreoffice_xlsx(source, os.path.dirname(path), tmp)


def libreoffice_xlsx(source, outdir, tmp):
    """The CSV source saved by LibreOffice as a workbook of its name in outdir."""
    subprocess.run(["soffice", f"-env:UserInstallation=file://{tmp}/lo-profile-shapes", "--headless", "--norestore",
                    "--convert-to", "xlsx:Calc MS Excel 2007 XML", "--outdir", outdir, source],
                   check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


def openpyxl_sales(csv_path, path):
    """The sales CSV as openpyxl writes a large sheet (write-only: inline
    strings), the amounts as numbers."""
    import csv
    import openpyxl
    wb = openpyxl.Workbook(write_only=True)
    ws = wb.create_sheet()
    with open(csv_path, newline="") as f:
        for i, row in enumerate(csv.reader(f)):
            ws.append(row if i == 0 else [row[0], row[1], float(row[2])])
    wb.save(path)


def xlsxwriter_sheet(path, rows):
    """rows rows of ten values as xlsxwriter writes them (shared strings, a
    dimension, spans on every row)."""
    import xlsxwriter
    wb = xlsxwriter.Workbook(path)
    ws = wb.add_worksheet()
    for r in range(rows):
        ws.write_row(r, 0, ten_values(r + 1))
    wb.close()


def one_cell_rows(project, tmp, runs):
    """One-cell writes into sheets of four shapes, each at 1, 10,000 and
    200,000 rows, into a cell of the top, the middle and the last row: the
    goals of a write that costs what it writes, wherever it writes."""
    def write_cmd(name, cell):
        return harness.tool_cmd("excel_write", json.dumps({"path": name, "cells": [{"cell": cell, "value": 1}]}), project)

    makers = {
        "openpyxl": lambda path, rows: subprocess.run(
            ["/usr/bin/python3", __file__, "--openpyxl-sheet", path, str(rows)], check=True),
        "LibreOffice": lambda path, rows: libreoffice_sheet(path, rows, tmp),
        "xlsxwriter": lambda path, rows: subprocess.run(
            ["/usr/bin/python3", __file__, "--xlsxwriter-sheet", path, str(rows)], check=True),
        "excel_write's": lambda path, rows: subprocess.run(
            [sys.executable, __file__, "--written-sheet", path, str(rows)], check=True),
    }
    # The row of each place in a sheet of so many rows (the top one holds
    # no header here, so C2 is as good a top as any).
    places = {"top": lambda rows: 2, "middle": lambda rows: rows // 2, "last": lambda rows: rows}
    for shape, make in makers.items():
        key = shape.split("'")[0].lower()
        made = {}
        for rows in (1, 10_000, 200_000):
            made[rows] = os.path.join(tmp, f"{key}-{rows}.xlsx")
            make(made[rows], rows)
            shutil.copy(made[rows], os.path.join(project, f"{key}-{rows}.xlsx"))
        small = write_cmd(f"{key}-1.xlsx", "C1")
        for place, row_of in places.items():
            harness.commands(f"excel_write 1 cell, {shape} 10,000 rows vs 1, {place} (goal 2x)",
                             write_cmd(f"{key}-10000.xlsx", f"C{row_of(10_000)}"), small, "1 cell, 10 columns",
                             runs=runs)
            fresh = os.path.join(project, f"{key}-fresh.xlsx")

            def first_write(cell=f"C{row_of(200_000)}"):
                shutil.copy(made[200_000], fresh)
                return harness.time_command(write_cmd(f"{key}-fresh.xlsx", cell))

            harness.row(f"excel_write 1 cell, {shape} 200,000 rows, first, {place} (goal <0.5 s)", first_write,
                        lambda: harness.time_command(small), "1 cell, 10 columns", runs=runs)
            harness.commands(f"excel_write 1 cell, {shape} 200,000 rows, after, {place} (goal <0.2 s)",
                             write_cmd(f"{key}-200000.xlsx", f"C{row_of(200_000)}"), small, "1 cell, 10 columns",
                             runs=runs)


def wide_query_row(project, runs):
    """data_query COUNT(*) over four cells reaching column XFD against the
    same cells ending at column J (goal: within 2x)."""
    for name, last in (("wide.xlsx", "XFD"), ("narrow.xlsx", "J")):
        rows = "".join(f'<row r="{r}"><c r="A{r}"><v>{r}</v></c><c r="{last}{r}"><v>{r}</v></c></row>' for r in (1, 2))
        write_xlsx(os.path.join(project, name), rows)
    wide, narrow = (harness.tool_cmd("data_query", json.dumps({"sources": [{"name": "t", "path": p}],
                                                               "sql": "SELECT count(*) FROM t"}), project)
                    for p in ("wide.xlsx", "narrow.xlsx"))
    harness.commands("data_query 4 cells to column XFD vs to column J (goal 2x)", wide, narrow, "A1:XFD2", runs=runs)


def sales_book(csv_path, path):
    """The CSV's rows as a workbook: header texts, then numbers and shared strings."""
    shared, index, out = [], {}, []

    def text_cell(ref, value):
        if value not in index:
            index[value] = len(shared)
            shared.append(value)
        return f'<c r="{ref}" t="s"><v>{index[value]}</v></c>'

    with open(csv_path) as f:
        for r, line in enumerate(f, start=1):
            region, product, amount = line.rstrip("\n").split(",")
            if r == 1:
                cells = [text_cell(f"{col(i)}1", v) for i, v in enumerate((region, product, amount))]
            else:
                cells = [text_cell(f"A{r}", region), text_cell(f"B{r}", product), f'<c r="C{r}"><v>{amount}</v></c>']
            out.append(f'<row r="{r}">{"".join(cells)}</row>')
    write_xlsx(path, "".join(out), shared)


def query_shape_rows(project, tmp, runs):
    """data_query over sales.xlsx against the same rows as sales.csv, both
    read by DuckDB in one run: an aggregate, a filter and a join with a
    500-row product list (as xlsx and as CSV alike), time and memory; then
    the aggregate over the workbooks openpyxl and LibreOffice save of the
    same rows. Sheet columns load as text, so numbers are cast on both
    sides."""
    with open(os.path.join(project, "products.csv"), "w") as f:
        f.write("region,product,amount\n")
        for p in range(500):
            f.write(f"c{p % 7},p{p},{p}\n")
    subprocess.run([sys.executable, __file__, "--sales-book", os.path.join(project, "products.csv"),
                    os.path.join(project, "products.xlsx")], check=True)
    shapes = {
        "aggregate": "SELECT region, count(*) AS n, sum(CAST(amount AS DOUBLE)) AS total FROM sales "
                     "GROUP BY region ORDER BY region",
        "filter": "SELECT count(*) AS n, sum(CAST(amount AS DOUBLE)) AS total FROM sales "
                  "WHERE product = 'p42' AND CAST(amount AS DOUBLE) > 50",
        "join": "SELECT p.region AS category, count(*) AS n, sum(CAST(s.amount AS DOUBLE)) AS total "
                "FROM sales s JOIN products p ON s.product = p.product GROUP BY p.region ORDER BY p.region",
    }
    for shape, sql in shapes.items():
        ours, ref = (harness.tool_cmd("data_query", json.dumps({"sources": [{"name": "sales", "path": f"sales.{ext}"},
                                                                           {"name": "products", "path": f"products.{ext}"}],
                                                                "sql": sql}), project)
                     for ext in ("xlsx", "csv"))
        harness.commands(f"data_query {shape} 1,000,000 xlsx rows vs CSV (goal 1.2x)", ours, ref, "1000000 rows",
                         runs=runs)
        memory_row(f"data_query {shape} xlsx peak memory vs CSV (goal 2x)", ours, ref, "1000000 rows", runs)
    csv_path = os.path.join(project, "sales.csv")

    def libreoffice_sales(path):
        libreoffice_xlsx(csv_path, os.path.join(tmp, "lo-sales"), tmp)
        shutil.move(os.path.join(tmp, "lo-sales", "sales.xlsx"), path)

    made_by = {
        # openpyxl comes from Debian, so the system Python runs it.
        "openpyxl": lambda path: subprocess.run(["/usr/bin/python3", __file__, "--openpyxl-sales", csv_path, path],
                                                check=True),
        "LibreOffice": libreoffice_sales,
    }
    for maker, make in made_by.items():
        name = f"sales-{maker.lower()}.xlsx"
        make(os.path.join(project, name))
        ours, ref = (harness.tool_cmd("data_query", json.dumps({"sources": [{"name": "sales", "path": path}],
                                                                "sql": shapes["aggregate"]}), project)
                     for path in (name, "sales.csv"))
        harness.commands(f"data_query aggregate {maker} xlsx vs CSV (goal 1.2x)", ours, ref,
                         "1000000 rows", runs=runs)
        memory_row(f"data_query aggregate {maker} xlsx memory vs CSV (goal 2x)", ours, ref, "1000000 rows",
                   runs)


def describe_memory_rows(project, runs):
    """excel_describe's peak memory for a 15-row preview against openpyxl in
    read-only mode counting the rows and keeping the same preview, at
    20,000 and 200,000 rows: ours should stay flat with the rows."""
    for rows in (20_000, 200_000):
        name = f"describe-{rows}.xlsx"
        subprocess.run([sys.executable, __file__, "--big-sheet", os.path.join(project, name), str(rows)], check=True)
        ref = ["/usr/bin/python3", "-c",
               "import openpyxl,sys\n"
               "wb=openpyxl.load_workbook(sys.argv[1],read_only=True)\n"
               "preview=[]; n=0\n"
               "for row in wb.active.iter_rows(values_only=True):\n"
               "  n+=1\n"
               "  if n<=15: preview.append(row)\n", os.path.join(project, name)]
        ours = harness.tool_cmd("excel_describe", json.dumps({"path": name}), project)
        memory_row(f"excel_describe {rows:,} rows peak memory vs openpyxl", ours, ref, f"{rows}x10", runs)


ROW_LIMIT = 1_048_576


def row_limit_sheet(path):
    """A header and rows of ten values down to the format's last row, as
    openpyxl writes a large sheet (write-only: inline strings)."""
    import openpyxl
    wb = openpyxl.Workbook(write_only=True)
    ws = wb.create_sheet()
    ws.append(list("abcdefghij"))
    for r in range(1, ROW_LIMIT):
        ws.append(ten_values(r))
    wb.save(path)


def row_limit_rows(project, tmp, runs):
    """A workbook at the format's row limit (1,048,576 rows of ten
    columns, its sheet past what a part read whole may hold):
    excel_describe against openpyxl in read-only mode counting the rows and
    keeping the same preview, and a data_query aggregate against DuckDB
    reading the same rows as CSV and against openpyxl in read-only mode
    summing them; time and peak memory. Sheet columns load as text, so
    numbers are cast."""
    import csv
    book = os.path.join(project, "row-limit.xlsx")
    subprocess.run(["/usr/bin/python3", __file__, "--row-limit-sheet", book], check=True)
    with open(os.path.join(project, "row-limit.csv"), "w", newline="") as f:
        w = csv.writer(f)
        w.writerow(list("abcdefghij"))
        for r in range(1, ROW_LIMIT):
            w.writerow(ten_values(r))
    size = f"{ROW_LIMIT}x10"

    def once(cmd):
        return lambda: harness.time_command(cmd)

    describe_ref = ["/usr/bin/python3", "-c",
                    "import openpyxl,sys\n"
                    "wb=openpyxl.load_workbook(sys.argv[1],read_only=True)\n"
                    "preview=[]; n=0\n"
                    "for row in wb.active.iter_rows(values_only=True):\n"
                    "  n+=1\n"
                    "  if n<=15: preview.append(row)\n", book]
    describe = harness.tool_cmd("excel_describe", json.dumps({"path": "row-limit.xlsx"}), project)
    harness.row("excel_describe 1,048,576 rows vs openpyxl read-only", once(describe), once(describe_ref), size,
                runs=runs, warmup=0)
    memory_row("excel_describe 1,048,576 rows peak memory vs openpyxl", describe, describe_ref, size, runs)

    sql = ("SELECT g, count(*) AS n, sum(CAST(c AS DOUBLE)) AS total FROM t WHERE g = 'w7' OR g = 'w8' "
           "GROUP BY g ORDER BY g")
    ours, duck = (harness.tool_cmd("data_query", json.dumps({"sources": [{"name": "t", "path": f"row-limit.{ext}"}],
                                                             "sql": sql}), project)
                  for ext in ("xlsx", "csv"))
    sum_ref = ["/usr/bin/python3", "-c",
               "import openpyxl,sys\n"
               "wb=openpyxl.load_workbook(sys.argv[1],read_only=True)\n"
               "n={}; total={}\n"
               "for i,row in enumerate(wb.active.iter_rows(values_only=True)):\n"
               "  if i and row[6] in ('w7','w8'):\n"
               "    n[row[6]]=n.get(row[6],0)+1; total[row[6]]=total.get(row[6],0)+float(row[2])\n", book]
    harness.row("data_query aggregate 1,048,576 xlsx rows vs CSV (DuckDB)", once(ours), once(duck), size,
                runs=runs, warmup=1)
    memory_row("data_query aggregate 1,048,576 xlsx rows memory vs CSV", ours, duck, size, runs)
    harness.row("data_query aggregate 1,048,576 xlsx rows vs openpyxl", once(ours), once(sum_ref), size,
                runs=runs, warmup=0)
    memory_row("data_query aggregate 1,048,576 xlsx rows memory vs openpyxl", ours, sum_ref, size, runs)


def write_batches(rows, calls):
    """The cells of rows rows of five values, split over calls excel_write calls."""
    per = -(-rows // calls)
    batches = []
    for first in range(1, rows + 1, per):
        cells = []
        for r in range(first, min(first + per, rows + 1)):
            cells += [{"cell": f"A{r}", "value": r}, {"cell": f"B{r}", "value": f"name {r}"},
                      {"cell": f"C{r}", "value": r * 1.5}, {"cell": f"D{r}", "value": "x"},
                      {"cell": f"E{r}", "value": r % 2 == 0}]
        batches.append(cells)
    return batches


def formula_book(path, n):
    out = []
    for r in range(1, n + 1):
        f = f"1/(A{r}-{r % 50})" if r % 1000 == 0 else f"A{r}*2+1"
        out.append(f'<row r="{r}"><c r="A{r}"><v>{r}</v></c><c r="B{r}"><f>{f}</f><v>0</v></c></row>')
    write_xlsx(path, "".join(out))


def main():
    runs = int(os.environ.get("BENCH_DATA_RUNS", "3"))
    with tempfile.TemporaryDirectory() as tmp:
        project = os.path.join(tmp, "project")
        os.makedirs(project)

        sheet = os.path.join(project, "big.xlsx")
        # Made in a process of its own: this one stays small for peak_rss.
        subprocess.run([sys.executable, __file__, "--big-sheet", sheet], check=True)
        # openpyxl comes from Debian (python3-openpyxl), so the system Python runs it.
        read_ref = ["/usr/bin/python3", "-c",
                    "import openpyxl,sys\n"
                    "wb=openpyxl.load_workbook(sys.argv[1],read_only=True)\n"
                    "n=sum(1 for row in wb.active.iter_rows(values_only=True) for v in row)\n", sheet]
        read_ours = harness.tool_cmd("excel_read", json.dumps({"path": "big.xlsx"}), project)
        # With the bounds on what a reader builds (cells made, text taken
        # from the shared strings): their cost shows in this ratio.
        harness.commands("excel_read 2,000,000 cells vs openpyxl read-only", read_ours, read_ref, "200000x10", runs=runs)
        memory_row("excel_read 2,000,000 cells peak memory vs openpyxl (goal 2x)", read_ours, read_ref, "200000x10", runs)

        csv = os.path.join(project, "sales.csv")
        rng = random.Random(11)
        with open(csv, "w") as f:
            f.write("region,product,amount\n")
            for _ in range(1_000_000):
                f.write(f"r{rng.randrange(20)},p{rng.randrange(500)},{rng.random() * 100:.2f}\n")
        sql = "SELECT region, count(*) AS n, sum(amount) AS total FROM sales GROUP BY region ORDER BY region"
        db = os.path.join(tmp, "ref.db")
        sqlite_ref = ["sh", "-c", f"rm -f '{db}'; sqlite3 '{db}' -cmd '.import --csv {csv} sales' '{sql}' >/dev/null"]
        harness.commands("data_query GROUP BY 1,000,000 CSV rows vs sqlite3",
                         harness.tool_cmd("data_query", json.dumps({"sources": [{"name": "sales", "path": "sales.csv"}],
                                                                    "sql": sql}), project),
                         sqlite_ref, "1000000 rows", runs=runs)

        # The same rows as a workbook (numbers and shared strings, as office
        # programs write them); DuckDB reading the CSV is the reference.
        subprocess.run([sys.executable, __file__, "--sales-book", csv, os.path.join(project, "sales.xlsx")], check=True)
        query_shape_rows(project, tmp, runs)
        describe_memory_rows(project, runs)
        row_limit_rows(project, tmp, runs)

        written = os.path.join(project, "grown.xlsx")
        batches = write_batches(10_000, 34)

        def ours_writes():
            if os.path.exists(written):
                os.remove(written)
            start = time.perf_counter()
            for cells in batches:
                harness.time_command(harness.tool_cmd("excel_write", json.dumps({"path": "grown.xlsx", "cells": cells}),
                                                      project))
            return time.perf_counter() - start

        ref_book = os.path.join(tmp, "grown-ref.xlsx")
        batch_file = os.path.join(tmp, "batches.json")
        with open(batch_file, "w") as f:
            json.dump(batches, f)
        openpyxl_writes = ["/usr/bin/python3", "-c",
                           "import json,os,sys,openpyxl\n"
                           "p=sys.argv[1]\n"
                           "os.path.exists(p) and os.remove(p)\n"
                           "for cells in json.load(open(sys.argv[2])):\n"
                           "  wb=openpyxl.load_workbook(p) if os.path.exists(p) else openpyxl.Workbook()\n"
                           "  ws=wb.active\n"
                           "  for c in cells: ws[c['cell']]=c['value']\n"
                           "  wb.save(p)\n", ref_book, batch_file]
        harness.row("excel_write 34 calls adding 10,000 rows vs openpyxl", ours_writes,
                    lambda: harness.time_command(openpyxl_writes), "10000x5 in 34 calls", runs=runs, warmup=1)
        one_cell_rows(project, tmp, runs)
        wide_query_row(project, runs)

        book = os.path.join(project, "formulas.xlsx")
        formula_book(book, 10_000)
        profile = os.path.join(tmp, "lo-profile")
        lo_ref = ["soffice", f"-env:UserInstallation=file://{profile}", "--headless", "--norestore",
                  "--convert-to", "xlsx", "--outdir", os.path.join(tmp, "lo-out"), book]
        # The same rows as a legacy workbook, made by LibreOffice.
        ten_k = os.path.join(tmp, "rows.csv")
        with open(ten_k, "w") as f:
            f.write("region,product,amount\n")
            for _ in range(10_000):
                f.write(f"r{rng.randrange(20)},p{rng.randrange(500)},{rng.random() * 100:.2f}\n")
        for ext, flt in (("xls", "xls:MS Excel 97"), ("xlsx", "xlsx:Calc MS Excel 2007 XML")):
            subprocess.run(["soffice", f"-env:UserInstallation=file://{tmp}/lo-profile-rows", "--headless", "--norestore",
                            "--convert-to", flt, "--outdir", project, ten_k], check=True,
                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        rows_sql = "SELECT region, count(*) AS n FROM t GROUP BY region ORDER BY region"
        harness.commands("data_query 10,000-row .xls, unchanged (2nd call) vs .xlsx",
                         harness.tool_cmd("data_query", json.dumps({"sources": [{"name": "t", "path": "rows.xls"}],
                                                                    "sql": rows_sql}), project),
                         harness.tool_cmd("data_query", json.dumps({"sources": [{"name": "t", "path": "rows.xlsx"}],
                                                                    "sql": rows_sql}), project),
                         "10000 rows", runs=runs)

        harness.commands("xlsx_recalc 10,000 formulas (cold) vs soffice convert",
                         harness.tool_cmd("xlsx_recalc", json.dumps({"path": "formulas.xlsx"}), project),
                         lo_ref, "10000 formulas", runs=runs)


if __name__ == "__main__":
    if sys.argv[1:2] == ["--big-sheet"]:
        big_sheet(sys.argv[2], int(sys.argv[3]) if len(sys.argv) > 3 else 200_000, 10)
    elif sys.argv[1:2] == ["--written-sheet"]:
        written_sheet(sys.argv[2], int(sys.argv[3]))
    elif sys.argv[1:2] == ["--openpyxl-sheet"]:
        openpyxl_sheet(sys.argv[2], int(sys.argv[3]))
    elif sys.argv[1:2] == ["--xlsxwriter-sheet"]:
        xlsxwriter_sheet(sys.argv[2], int(sys.argv[3]))
    elif sys.argv[1:2] == ["--row-limit-sheet"]:
        row_limit_sheet(sys.argv[2])
    elif sys.argv[1:2] == ["--openpyxl-sales"]:
        openpyxl_sales(sys.argv[2], sys.argv[3])
    elif sys.argv[1:2] == ["--sales-book"]:
        sales_book(sys.argv[2], sys.argv[3])
    else:
        main()
