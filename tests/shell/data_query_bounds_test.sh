#!/usr/bin/env bash
# data_query as its own process under a table of address-space bounds
# (ulimit -v): each run answers whole or says memory ran short, and none
# ends by a signal. The bounds start where the system's loader can map the
# program's own libraries (some 48 MiB); below that it refuses to start it
# before any of our code runs. Sources: a CSV, a small workbook, and one whose sheet is
# large enough to be streamed under the smaller bounds.
set -u
BIN="$1"
SANITIZED="${2:-0}"
if [ "$SANITIZED" = 1 ]; then
  echo "skipped: a sanitizer build cannot start under an address-space bound"
  exit 0
fi
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
project="$work/project"
mkdir -p "$project"
# A data folder of its own: a program running beside the test keeps its own.
export XDG_DATA_HOME="$work/data"
failures=0
fail() { echo "FAIL $*"; failures=$((failures + 1)); }

printf 'a,b\n1,x\n2,y\n3,z\n' >"$project/small.csv"
/usr/bin/python3 - "$project" <<'PY' || { echo "FAIL making the workbooks"; exit 1; }
import sys, zipfile
MAIN = "http://schemas.openxmlformats.org/spreadsheetml/2006/main"
def book(path, rows):
    with zipfile.ZipFile(path, "w", zipfile.ZIP_DEFLATED) as z:
        z.writestr("[Content_Types].xml",
                   '<Types xmlns="http://schemas.openxmlformats.org/package/2006/content-types">'
                   '<Default Extension="rels" ContentType="application/vnd.openxmlformats-package.relationships+xml"/>'
                   '<Default Extension="xml" ContentType="application/xml"/>'
                   '<Override PartName="/xl/workbook.xml" '
                   'ContentType="application/vnd.openxmlformats-officedocument.spreadsheetml.sheet.main+xml"/>'
                   '<Override PartName="/xl/worksheets/sheet1.xml" '
                   'ContentType="application/vnd.openxmlformats-officedocument.spreadsheetml.worksheet+xml"/></Types>')
        z.writestr("_rels/.rels",
                   '<Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships">'
                   '<Relationship Id="rId1" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/'
                   'officeDocument" Target="xl/workbook.xml"/></Relationships>')
        z.writestr("xl/workbook.xml", f'<workbook xmlns="{MAIN}" xmlns:r="http://schemas.openxmlformats.org/'
                   'officeDocument/2006/relationships"><sheets><sheet name="S" sheetId="1" r:id="rId1"/></sheets></workbook>')
        z.writestr("xl/_rels/workbook.xml.rels",
                   '<Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships">'
                   '<Relationship Id="rId1" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/'
                   'worksheet" Target="worksheets/sheet1.xml"/></Relationships>')
        with z.open("xl/worksheets/sheet1.xml", "w") as f:
            f.write(f'<worksheet xmlns="{MAIN}"><sheetData><row r="1"><c r="A1" t="inlineStr"><is><t>a</t></is></c>'
                    '<c r="B1" t="inlineStr"><is><t>b</t></is></c></row>'.encode())
            for r in range(2, rows + 2):
                f.write(f'<row r="{r}"><c r="A{r}"><v>{r}</v></c><c r="B{r}" t="inlineStr"><is><t>w{r % 1000}</t>'
                        f'</is></c></row>'.encode())
            f.write(b"</sheetData></worksheet>")
book(sys.argv[1] + "/small.xlsx", 3)
book(sys.argv[1] + "/large.xlsx", 600000)
PY

# source, then the count it answers
sources="small.csv 3
small.xlsx 3
large.xlsx 600000"
for mb in 48 64 96 128 192 256 288 320 352 384 448 512 640 768 1024 2048; do
  while read -r src n; do
    out=$( (ulimit -v $((mb * 1024)); exec "$BIN" tool data_query \
      "{\"sources\":[{\"name\":\"t\",\"path\":\"$src\"}],\"sql\":\"SELECT count(*) AS n FROM t\"}" \
      --project "$project") 2>&1)
    status=$?
    if [ "$status" -ge 128 ]; then
      fail "$mb MiB $src: ended by signal $((status - 128)): $(echo "$out" | tail -3)"
    elif [ "$status" = 0 ] && [ "$out" = "{\"data\":[{\"n\":\"Int64($n)\"}],\"rows\":1}" ]; then
      echo "ok   $mb MiB $src: answered"
    elif [ "$status" != 0 ] && [[ "$out" == "execution error: memory ran short: "* ]]; then
      echo "ok   $mb MiB $src: ${out:0:150}"
    else
      fail "$mb MiB $src: status $status: $out"
    fi
  done <<<"$sources"
done
# Without a bound every source answers.
while read -r src n; do
  out=$("$BIN" tool data_query "{\"sources\":[{\"name\":\"t\",\"path\":\"$src\"}],\"sql\":\"SELECT count(*) AS n FROM t\"}" \
    --project "$project" 2>&1)
  [ "$out" = "{\"data\":[{\"n\":\"Int64($n)\"}],\"rows\":1}" ] || fail "unbounded $src: $out"
done <<<"$sources"
[ "$failures" = 0 ] && echo "all passed"
exit $((failures > 0))
