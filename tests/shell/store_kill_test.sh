#!/usr/bin/env bash
# A turn killed with SIGKILL between its steps: the store reopens with every
# step it announced intact and no step half-written.
set -u
BIN="$1"
work=$(mktemp -d)
pid=""
trap '[ -n "$pid" ] && kill -9 "$pid" 2>/dev/null; rm -rf "$work"' EXIT
export XDG_DATA_HOME="$work/data"
db="$work/data/com.zentrova.pennorak/pennorak.db"
project="$work/project"
mkdir -p "$project"
# Enough files that every listing step takes a while.
for i in $(seq 1 400); do : > "$project/file-$i.txt"; done

fail() { echo "FAIL $*"; exit 1; }
field() { sed -n "s/.*\"$1\":\"\([^\"]*\)\".*/\1/p"; }

pid_json=$("$BIN" invoke create_project "{\"req\":{\"name\":\"Kill\",\"root_path\":\"$project\"}}") || fail "create_project"
project_id=$(echo "$pid_json" | field id)
session_json=$("$BIN" invoke create_session \
  "{\"req\":{\"project_id\":\"$project_id\",\"title\":\"k\",\"model\":\"deepseek-v4-flash\"}}") || fail "create_session"
session=$(echo "$session_json" | field id)
[ -n "$session" ] || fail "no session id in $session_json"
sqlite3 "$db" "UPDATE sessions SET model = 'mock' WHERE id = '$session'" || fail "set mock model"

# The mock model lists the folder at every step until the step limit.
: >"$work/events"
"$BIN" invoke send_message "{\"req\":{\"session_id\":\"$session\",\"content\":\"列出目录\",\"attachments\":[]}}" \
  >"$work/out" 2>"$work/events" &
pid=$!
deadline=$((SECONDS + 120))
while [ "$SECONDS" -lt "$deadline" ]; do
  [ "$(grep -c '"tool_result"' "$work/events")" -ge 6 ] && break
  kill -0 "$pid" 2>/dev/null || fail "the turn ended before it was killed: $(tail -3 "$work/events")"
  sleep 0.01
done
kill -9 "$pid"
wait "$pid" 2>/dev/null
pid=""
announced=$(grep -c '"tool_result"' "$work/events")
[ "$announced" -ge 6 ] || fail "only $announced tool results before the kill"
grep -q '"turn_complete"\|Reached maximum' "$work/events" && fail "the turn ended before it was killed"

q() { sqlite3 "$db" "$1"; }
[ "$(q 'PRAGMA integrity_check')" = ok ] || fail "integrity check"
[ "$(q 'PRAGMA journal_mode')" = wal ] || fail "journal mode is $(q 'PRAGMA journal_mode')"

# Every announced result is stored with its tool message.
for id in $(grep '"tool_result"' "$work/events" | field tool_call_id); do
  [ "$(q "SELECT status FROM tool_calls WHERE id = '$id'")" = done ] || fail "call $id not stored as done"
  [ "$(q "SELECT COUNT(*) FROM messages WHERE session_id = '$session' AND role = 'tool' AND tool_call_id = '$id'")" = 1 ] \
    || fail "no tool message for $id"
done
# No step half-written: each result has its tool message and the other way
# round, every assistant reply of a listing step has its call row, and the
# numbering has no gap.
[ "$(q "SELECT COUNT(*) FROM tool_calls tc WHERE (tc.result_json IS NULL) != NOT EXISTS (
        SELECT 1 FROM messages m WHERE m.role = 'tool' AND m.tool_call_id = tc.id)")" = 0 ] \
  || fail "a result without its tool message (or the reverse)"
[ "$(q "SELECT COUNT(*) FROM messages m WHERE m.session_id = '$session' AND m.role = 'assistant'
        AND NOT EXISTS (SELECT 1 FROM tool_calls tc WHERE tc.message_id = m.id)")" = 0 ] \
  || fail "an assistant reply stored without its tool call"
[ "$(q "SELECT MAX(seq) = COUNT(*) AND MIN(seq) = 1 FROM messages WHERE session_id = '$session'")" = 1 ] \
  || fail "seq numbering has a gap"
stored=$(q "SELECT COUNT(*) FROM messages WHERE session_id = '$session' AND role = 'tool'")
[ "$stored" -ge "$announced" ] || fail "$stored tool messages stored, $announced announced"

# The program opens the store again and reads the session.
"$BIN" invoke list_messages "{\"sessionId\":\"$session\"}" >"$work/list" 2>/dev/null || fail "list_messages: $(cat "$work/list")"
echo "ok   $announced announced steps intact after kill -9 ($stored stored)"
