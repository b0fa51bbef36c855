"""One-cell excel_write calls into the last row of large workbooks, time
and peak memory, against openpyxl loading and saving the same book (what a
user would otherwise run for one cell): books saved by openpyxl, xlsxwriter and
LibreOffice, with and without a formula column, of one sheet and of two
large sheets, at 20,000, 200,000 and 400,000 rows of ten values (about
the most a sheet's part may expand to, 256 MiB, holds). The first write
into a book (goal: under 0.5 s), the ones after it (goal: under 0.2 s), and
peak memory (goal: bounded by the rows written, not the sheet: no more at
400,000 rows than at 200,000, the rows at 400,000 held against those;
openpyxl is not run there, a call of it taking minutes and gigabytes).
With PENNORAK_BASELINE_BIN naming an earlier build's pennorak, each is held
against that build too; BENCH_BOOKS_DIR keeps the books made between runs,
and BENCH_SIZES (rows, comma-separated) takes some sizes only."""
import json
import os
import shutil
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(__file__))
import harness  # noqa: E402

SIZES = tuple(int(n) for n in os.environ.get("BENCH_SIZES", "20000,200000,400000").split(","))
# From this size on, rows are held against the same book at the size below.
NO_OPENPYXL_FROM = 400_000


def ten_values(r):
    """One row of ten values: numbers, texts, a boolean."""
    return [r, f"name {r}", r * 1.5, "x", r % 2 == 0, r * 2, f"w{r % 1000}", r / 3, "y", r]


def openpyxl_book(path, rows, formulas, sheets):
    """rows rows of ten values on each of sheets sheets as openpyxl writes a
    large book (write-only: inline strings); with formulas, an eleventh
    column working on the row's first."""
    import openpyxl
    wb = openpyxl.Workbook(write_only=True)
    for s in range(sheets):
        ws = wb.create_sheet(f"Sheet{s + 1}")
        for r in range(1, rows + 1):
            values = ten_values(r)
            if formulas:
                values.append(f"=A{r}*2")
            ws.append(values)
    wb.save(path)


def xlsxwriter_book(path, rows, formulas, sheets):
    """The same rows as xlsxwriter writes a large book (constant memory:
    shared strings, spans on the rows); formulas with their results."""
    import xlsxwriter
    wb = xlsxwriter.Workbook(path, {"constant_memory": True})
    for s in range(sheets):
        ws = wb.add_worksheet(f"Sheet{s + 1}")
        for r in range(1, rows + 1):
            ws.write_row(r - 1, 0, ten_values(r))
            if formulas:
                ws.write_formula(r - 1, 10, f"=A{r}*2", None, r * 2)
    wb.close()


def libreoffice_book(source, path, tmp):
    """The book at source as LibreOffice saves it (shared strings, results
    of formulas stored)."""
    outdir = os.path.join(tmp, "lo-out")
    os.makedirs(outdir, exist_ok=True)
    subprocess.run(["soffice", f"-env:UserInstallation=file://{tmp}/lo-profile-write", "--headless", "--norestore",
                    "--convert-to", "xlsx:Calc MS Excel 2007 XML", "--outdir", outdir, source],
                   check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    shutil.move(os.path.join(outdir, os.path.basename(source)), path)


def make_books(tmp):
    """Every book of the bench, by its name: (name, saved by, formulas, sheets, rows)."""
    books = []
    for rows in SIZES:
        for formulas in (False, True):
            for sheets in (1, 2):
                stem = f"{rows}-{'f' if formulas else 'v'}-{sheets}"
                plain = os.path.join(tmp, f"openpyxl-{stem}.xlsx")
                lo = os.path.join(tmp, f"libreoffice-{stem}.xlsx")
                xw = os.path.join(tmp, f"xlsxwriter-{stem}.xlsx")
                if not os.path.exists(xw):
                    subprocess.run(["/usr/bin/python3", __file__, "--xlsxwriter", xw, str(rows), str(int(formulas)),
                                    str(sheets)], check=True)
                books.append((xw, "xlsxwriter", formulas, sheets, rows))
                if os.path.exists(plain) and os.path.exists(lo):
                    books += [(plain, "openpyxl", formulas, sheets, rows), (lo, "LibreOffice", formulas, sheets, rows)]
                    continue
                subprocess.run(["/usr/bin/python3", __file__, "--book", plain, str(rows), str(int(formulas)), str(sheets)],
                               check=True)
                books.append((plain, "openpyxl", formulas, sheets, rows))
                staged = os.path.join(tmp, "lo-in", f"libreoffice-{stem}.xlsx")
                os.makedirs(os.path.dirname(staged), exist_ok=True)
                shutil.copy(plain, staged)
                libreoffice_book(staged, lo, tmp)
                books.append((lo, "LibreOffice", formulas, sheets, rows))
    return books


OPENPYXL_SAVE = ("import openpyxl,sys\n"
                 "wb=openpyxl.load_workbook(sys.argv[1])\n"
                 "wb.worksheets[0]['C'+sys.argv[2]]=1\n"
                 "wb.save(sys.argv[1])\n")


def timed_run(cmd):
    """Seconds and peak resident bytes of one run of cmd."""
    start = time.perf_counter()
    proc = subprocess.Popen(cmd, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    _, status, usage = os.wait4(proc.pid, 0)
    elapsed = time.perf_counter() - start
    if os.waitstatus_to_exitcode(status) != 0:
        sys.exit(f"bench: {' '.join(map(str, cmd))} failed: {proc.stderr.read().decode()[-400:]}")
    return elapsed, usage.ru_maxrss * 1024


def median(values):
    values = sorted(values)
    return values[len(values) // 2]


def memory_line(what, ours, ref, size):
    print(f"{what:<58} {ours / 2**20:>8.1f} MiB {ref / 2**20:>8.1f} MiB {ours / ref:>7.2f}  {size}", flush=True)


def main():
    work, _, project = harness.scratch_project("sheet-write")
    runs = int(os.environ.get("BENCH_RUNS", "7"))
    # An earlier build to hold ours against (its pennorak), when given.
    baseline = os.environ.get("PENNORAK_BASELINE_BIN")
    books_dir = os.environ.get("BENCH_BOOKS_DIR") or work
    os.makedirs(books_dir, exist_ok=True)
    measured = {}  # (maker, formulas, sheets, rows): ours, first and after
    for path, maker, formulas, sheets, rows in sorted(make_books(books_dir), key=lambda b: b[4]):
        name = os.path.basename(path)
        shutil.copy(path, os.path.join(project, name))
        ref_copy = os.path.join(work, "ref-" + name)
        shutil.copy(path, ref_copy)
        cell = f"C{rows}"
        what = (f"{maker}, {rows:,} rows, {'formula column' if formulas else 'values'}, "
                f"{sheets} sheet{'s' if sheets > 1 else ''}")
        size = "1 cell into the last row"

        def measure(binary):
            """Median (time, peak) of first writes and of writes after them."""
            args = json.dumps({"path": "w-" + name, "cells": [{"cell": cell, "value": 1}]})
            cmd = [binary, "tool", "excel_write", args, "--project", project]
            firsts = []
            for _ in range(runs):
                shutil.copy(path, os.path.join(project, "w-" + name))
                firsts.append(timed_run(cmd))
            timed_run(cmd)
            after = [timed_run(cmd) for _ in range(runs)]
            return ((median(t for t, _ in firsts), median(m for _, m in firsts)),
                    (median(t for t, _ in after), median(m for _, m in after)))

        (first_t, first_m), (after_t, after_m) = measure(harness.PENNORAK)
        measured[(maker, formulas, sheets, rows)] = (first_t, first_m), (after_t, after_m)
        if rows < NO_OPENPYXL_FROM:
            # openpyxl reads and writes the whole book either way: one run.
            ref_time, ref_rss = timed_run(["/usr/bin/python3", "-c", OPENPYXL_SAVE, ref_copy, str(rows)])
            harness.print_row(f"excel_write first, {what} (<0.5 s)", first_t, ref_time, size)
            harness.print_row(f"excel_write after, {what} (<0.2 s)", after_t, ref_time, size)
            memory_line(f"excel_write first memory, {what}", first_m, ref_rss, size)
            memory_line(f"excel_write after memory, {what}", after_m, ref_rss, size)
        else:
            below = max((r for (m, f, n, r) in measured if (m, f, n) == (maker, formulas, sheets) and r < rows),
                        default=None)
            if below is None:
                print(f"excel_write, {what}: first {first_t:.3f} s {first_m / 2**20:.1f} MiB, "
                      f"after {after_t:.3f} s {after_m / 2**20:.1f} MiB", flush=True)
            else:
                (b_first_t, b_first_m), (b_after_t, b_after_m) = measured[(maker, formulas, sheets, below)]
                against = f"against {below:,} rows"
                harness.print_row(f"excel_write first, {what} (<0.5 s), {against}", first_t, b_first_t, size)
                harness.print_row(f"excel_write after, {what} (<0.2 s), {against}", after_t, b_after_t, size)
                memory_line(f"excel_write first memory, {what}, {against}", first_m, b_first_m, size)
                memory_line(f"excel_write after memory, {what}, {against}", after_m, b_after_m, size)
        if baseline:
            (b_first_t, b_first_m), (b_after_t, b_after_m) = measure(baseline)
            harness.print_row(f"  vs earlier build: first, {what}", first_t, b_first_t, size)
            harness.print_row(f"  vs earlier build: after, {what}", after_t, b_after_t, size)
            memory_line(f"  vs earlier build: first memory, {what}", first_m, b_first_m, size)
            memory_line(f"  vs earlier build: after memory, {what}", after_m, b_after_m, size)


if __name__ == "__main__":
    if sys.argv[1:2] == ["--book"]:
        openpyxl_book(sys.argv[2], int(sys.argv[3]), sys.argv[4] == "1", int(sys.argv[5]))
    elif sys.argv[1:2] == ["--xlsxwriter"]:
        xlsxwriter_book(sys.argv[2], int(sys.argv[3]), sys.argv[4] == "1", int(sys.argv[5]))
    elif sys.argv[1:2] == ["--make"]:
        os.makedirs(sys.argv[2], exist_ok=True)
        for book in make_books(sys.argv[2]):
            print(*book)
    else:
        main()
