#!/usr/bin/env bash
# The program itself needs no toolkit; opening a window loads the window
# module, which finds everything else it needs in the program.
set -u
BIN="$1"
work=$(mktemp -d)
pid=""
trap '[ -n "$pid" ] && kill "$pid" 2>/dev/null; rm -rf "$work"' EXIT
export XDG_DATA_HOME="$work/data"
fail() { echo "FAIL $*"; exit 1; }

if ldd "$BIN" | grep -E 'libgtk|libwebkit'; then fail "the program links the toolkit"; fi
"$BIN" invoke list_models >/dev/null || fail "invoke list_models"

xvfb-run -a -s "-screen 0 1280x800x24" "$BIN" >"$work/out" 2>"$work/err" &
pid=$!
# A loaded machine may take long to start the window; the limit only guards a hang.
deadline=$((SECONDS + 120))
while [ "$SECONDS" -lt "$deadline" ]; do
  win=$(pgrep -P "$pid" -f "^$BIN\$" || true)
  [ -n "$win" ] && grep -q pennorak-window.so "/proc/$win/maps" 2>/dev/null && break
  kill -0 "$pid" 2>/dev/null || fail "the window ended: $(cat "$work/err")"
  sleep 0.05
done
[ -n "${win:-}" ] || fail "no window process"
grep -q pennorak-window.so "/proc/$win/maps" || fail "the window module is not loaded"
sleep 2
kill -0 "$win" 2>/dev/null || fail "the window ended: $(cat "$work/err")"
kill "$win"
wait "$pid" 2>/dev/null
pid=""
grep -q "cannot load" "$work/err" && fail "$(cat "$work/err")"
echo "ok   the window opens from its module"
