#!/usr/bin/env bash
# Programs with data folders of their own writing one workbook at once:
# each waits for the others, and every cell written is in the file after.
set -u
BIN="$1"
work=$(mktemp -d)
pids=()
trap 'for p in "${pids[@]}"; do kill "$p" 2>/dev/null; done; rm -rf "$work"' EXIT
project="$work/project"
mkdir -p "$project"
failures=0
fail() { echo "FAIL $*"; failures=$((failures + 1)); }

# writer N FILE: four cells of column N, one call each.
writer() {
  local n="$1" file="$2" col
  col=$(printf "\\x$(printf %x $((64 + n)))")
  for row in 1 2 3 4; do
    XDG_DATA_HOME="$work/data-$n" "$BIN" tool excel_write \
      "{\"path\":\"$file\",\"cells\":[{\"cell\":\"$col$row\",\"value\":$((n * 10 + row))}]}" \
      --project "$project" >"$work/out-$n-$row" 2>"$work/err-$n-$row" || return 1
  done
}

want='{"rows":[["11","21","31","41"],["12","22","32","42"],["13","23","33","43"],["14","24","34","44"]],"sheet":"Sheet1"}'
# An existing workbook, and one the first writers make between them.
XDG_DATA_HOME="$work/data-0" "$BIN" tool excel_write '{"path":"book.xlsx","cells":[]}' --project "$project" \
  >/dev/null 2>&1 || fail "making book.xlsx"
for file in book.xlsx new.xlsx; do
  for round in 1 2 3; do
    [ "$file" = new.xlsx ] && rm -f "$project/$file"
    pids=()
    for n in 1 2 3 4; do writer "$n" "$file" & pids+=($!); done
    ok=1
    for p in "${pids[@]}"; do wait "$p" || ok=0; done
    pids=()
    [ "$ok" = 1 ] || { fail "$file round $round: a writer failed: $(cat "$work"/out-* "$work"/err-* | grep -v "^{\"path" | head -5)"; continue; }
    got=$(XDG_DATA_HOME="$work/data-0" "$BIN" tool excel_read "{\"path\":\"$file\"}" --project "$project" 2>&1)
    if [ "$got" != "$want" ]; then fail "$file round $round: $got"; else echo "ok   $file round $round"; fi
  done
done
# Whoever may read the workbook may lock it for reading (a POSIX lock and a
# flock both); no write waits for that.
python3 - "$project/book.xlsx" "$work/held" <<'PY' &
import fcntl, sys, time
f = open(sys.argv[1], "rb")
fcntl.lockf(f, fcntl.LOCK_SH)
fcntl.flock(f, fcntl.LOCK_SH)
open(sys.argv[2], "w").close()
time.sleep(300)
PY
pids=($!)
for _ in $(seq 200); do [ -e "$work/held" ] && break; sleep 0.05; done
[ -e "$work/held" ] || fail "the reader did not lock the workbook"
if out=$(XDG_DATA_HOME="$work/data-1" timeout 30 "$BIN" tool excel_write \
    '{"path":"book.xlsx","cells":[{"cell":"E1","value":5}]}' --project "$project" 2>&1); then
  echo "ok   a reader's lock holds off no write"
else
  fail "a reader's lock held off excel_write: $out"
fi
kill "${pids[@]}" 2>/dev/null
wait 2>/dev/null
pids=()
# No temporary is left beside the workbooks.
left=$(ls -A "$project" | grep -v -x -e book.xlsx -e new.xlsx)
[ -z "$left" ] || fail "left in the project: $left"
[ "$failures" = 0 ] || exit 1
echo "all passed"
