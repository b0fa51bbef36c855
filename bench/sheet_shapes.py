"""The cost of reading a sheet by how its XML is laid out: data_query (an
aggregate) over 250,000 rows of six columns in each valid shape against
the same rows in the plain shape (shared strings, numbers in shortest
form, rows in order, no whitespace), time and peak memory (goal: within
1.5x): two rows swapped, pretty-printed XML, inline strings, and numbers
not in shortest form."""
import json
import os
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(__file__))
import harness  # noqa: E402
from data import write_xlsx  # noqa: E402

ROWS = 250_000
HEADER = ["id", "amount", "region", "product", "qty", "note"]
REGIONS = [f"r{i}" for i in range(20)]
PRODUCTS = [f"p{i}" for i in range(500)]


def cell_ref(col, row):
    return f"{chr(ord('A') + col)}{row}"


def values(r):
    return [r, (r % 997) * 0.25, REGIONS[r % 20], PRODUCTS[r % 500], r % 13, f"n{r % 100}"]


def sheet(path, shape):
    """One workbook of the rows in shape."""
    strings, index = [], {}

    def text_cell(ref, text):
        if shape == "inline":
            return f'<c r="{ref}" t="inlineStr"><is><t>{text}</t></is></c>'
        if text not in index:
            index[text] = len(strings)
            strings.append(text)
        return f'<c r="{ref}" t="s"><v>{index[text]}</v></c>'

    def number_cell(ref, number):
        text = f"{number:.15f}" if shape == "long-numbers" else repr(number) if isinstance(number, float) else str(number)
        if shape != "long-numbers" and isinstance(number, float) and text.endswith(".0"):
            text = text[:-2]
        return f'<c r="{ref}"><v>{text}</v></c>'

    nl, ind = ("\n", "  ") if shape == "pretty" else ("", "")
    rows = []
    header = "".join(text_cell(cell_ref(c, 1), h) for c, h in enumerate(HEADER))
    rows.append(f'{ind}<row r="1">{nl}{header}{nl}{ind}</row>{nl}')
    order = list(range(2, ROWS + 2))
    if shape == "swapped":
        order[10], order[11] = order[11], order[10]
    for r in order:
        cells = []
        for c, v in enumerate(values(r)):
            ref = cell_ref(c, r)
            cells.append(ind * 2 + (text_cell(ref, v) if isinstance(v, str) else number_cell(ref, v)) + nl)
        rows.append(f'{ind}<row r="{r}">{nl}{"".join(cells)}{ind}</row>{nl}')
    write_xlsx(path, "".join(rows), shared=None if shape == "inline" else strings)


def main():
    runs = int(os.environ.get("BENCH_DATA_RUNS", "5"))
    with tempfile.TemporaryDirectory() as tmp:
        project = os.path.join(tmp, "project")
        os.makedirs(project)
        env = harness.private_data_env(os.path.join(tmp, "data"))
        sql = ("SELECT region, count(*) AS n, sum(CAST(amount AS DOUBLE)) AS total FROM t "
               "GROUP BY region ORDER BY region")

        def query(name):
            return harness.tool_cmd("data_query", json.dumps({"sources": [{"name": "t", "path": name}], "sql": sql}),
                                    project)

        # Made in a process of its own: a command forked from this one would
        # count its memory as the command's.
        for shape in ("plain", "swapped", "pretty", "inline", "long-numbers"):
            subprocess.run([sys.executable, __file__, "--sheet", os.path.join(project, f"{shape}.xlsx"), shape],
                           check=True)
        for shape in ("swapped", "pretty", "inline", "long-numbers"):
            harness.commands(f"data_query {shape} rows vs plain (goal 1.5x)", query(f"{shape}.xlsx"),
                             query("plain.xlsx"), f"{ROWS}x6", env=env, runs=runs)
            harness.memory_row(f"data_query {shape} rows memory vs plain (goal 1.5x)", query(f"{shape}.xlsx"),
                               query("plain.xlsx"), f"{ROWS}x6", runs, env=env)


if __name__ == "__main__":
    if sys.argv[1:2] == ["--sheet"]:
        sheet(sys.argv[2], sys.argv[3])
    else:
        main()
