#!/usr/bin/env bash
# `pennorak tool` end to end: the real program on a real project folder.
set -u
BIN="$1"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
export XDG_DATA_HOME="$work/data"
project="$work/project"
mkdir -p "$project/docs" "$work/outside"
printf 'hello\n' > "$project/notes.txt"
printf 'secret\n' > "$work/outside/x"
failures=0

# expect NAME STATUS STDOUT -- ARGS...
expect() {
  local what="$1" status="$2" want="$3"
  shift 4
  local got rc
  got=$("$BIN" tool "$@" 2>"$work/stderr")
  rc=$?
  if [ "$rc" != "$status" ] || [ "$got" != "$want" ]; then
    echo "FAIL $what: exit $rc (want $status), output: $got (want $want); stderr: $(cat "$work/stderr")"
    failures=$((failures + 1))
  else
    echo "ok   $what"
  fi
}

expect "listing" 0 '{"entries":[{"is_dir":false,"name":"notes.txt"},{"is_dir":true,"name":"docs"}]}' -- \
  fs_list '{"path":"."}' --project "$project"
expect "read" 0 '{"content":"hello\n"}' -- fs_read '{"path":"notes.txt"}' --project "$project"
expect "sandbox" 1 'sandbox error: invalid path' -- fs_read '{"path":"../outside/x"}' --project "$project"
expect "invalid args" 1 'invalid args: path required' -- fs_write '{"content":"x"}' --project "$project"
expect "unknown tool" 1 'unknown tool: no_such_tool' -- no_such_tool '{}' --project "$project"
expect "template id" 1 'invalid args: template required' -- markdown_read_template '{}' --project "$project"
expect "no project" 2 '' -- fs_list '{}'
expect "missing folder" 2 '' -- fs_list '{}' --project "$work/none"
expect "unknown model" 2 '' -- fs_list '{}' --project "$project" --model nope
# Arguments that are not an object are refused before the tool runs.
expect "array args" 1 '参数必须是 JSON 对象（{…}），收到的是数组。' -- fs_list '[1]' --project "$project"
expect "string args" 1 '参数必须是 JSON 对象（{…}），收到的是字符串。' -- fs_write '"x"' --project "$project"
expect "null args" 1 '参数必须是 JSON 对象（{…}），收到的是空值。' -- fs_list 'null' --project "$project"
# The roots a project of the page's may not have.
for root in / /proc /proc/self /sys; do
  "$BIN" tool fs_list '{"path":"."}' --project "$root" >"$work/out" 2>"$work/stderr"
  rc=$?
  if [ "$rc" != 2 ] || [ -s "$work/out" ] ||
     ! grep -q '^项目目录不能是文件系统的根目录或系统文件夹：' "$work/stderr"; then
    echo "FAIL root $root: exit $rc, output: $(cat "$work/out"); stderr: $(cat "$work/stderr")"
    failures=$((failures + 1))
  else
    echo "ok   root $root refused"
  fi
done
expect "write" 0 "{\"written\":\"$(realpath "$project")/docs/new.txt\"}" -- fs_write '{"path":"docs/new.txt","content":"hi"}' --project "$project"
[ "$(cat "$project/docs/new.txt")" = "hi" ] || { echo "FAIL write: file content"; failures=$((failures + 1)); }
# An answer written ahead as JSON text is printed as it is.
expect "excel write" 0 "{\"path\":\"$(realpath "$project")/b.xlsx\"}" -- excel_write \
  '{"path":"b.xlsx","cells":[{"cell":"A1","value":1},{"cell":"B2","value":"say \"hi\"\n"}]}' --project "$project"
expect "excel read" 0 '{"rows":[["1"],["","say \"hi\"\n"]],"sheet":"Sheet1"}' -- excel_read '{"path":"b.xlsx"}' \
  --project "$project"
rm "$project/b.xlsx"

# No writing tool replaces AGENTS.md outside /init, by name or through a link to the root.
printf 'mine\n' > "$project/AGENTS.md"
printf 'a,b\n1,2\n' > "$project/t.csv"
ln -s . "$project/dotlink"
agents_refused='invalid args: AGENTS.md can only be written during /init; use /init or edit the file manually'
for out in AGENTS.md dotlink/AGENTS.md agents.md; do
  expect "agents guard $out" 1 "$agents_refused" -- data_query \
    "{\"sources\":[{\"name\":\"t\",\"path\":\"t.csv\"}],\"sql\":\"select * from t\",\"out_path\":\"$out\"}" \
    --project "$project"
done
[ "$(cat "$project/AGENTS.md")" = "mine" ] || { echo "FAIL agents guard: AGENTS.md changed"; failures=$((failures + 1)); }
expect "query written" 0 "{\"path\":\"$(realpath "$project")/q.csv\",\"rows\":1}" -- data_query \
  '{"sources":[{"name":"t","path":"t.csv"}],"sql":"select * from t","out_path":"q.csv"}' --project "$project"
rm "$project/dotlink" "$project/AGENTS.md" "$project/t.csv" "$project/q.csv"

# A FIFO under a document's name is refused at once instead of holding the call.
mkfifo "$project/fifo.pdf"
out=$(timeout 60 "$BIN" tool pdf_read '{"path":"fifo.pdf"}' --project "$project" 2>"$work/stderr")
rc=$?
if [ "$rc" != 1 ] || [ "$out" != "execution error: not a regular file" ]; then
  echo "FAIL fifo: exit $rc, output: $out; stderr: $(cat "$work/stderr")"
  failures=$((failures + 1))
else
  echo "ok   fifo: $out"
fi
rm "$project/fifo.pdf"

# A start removes what killed runs left in the temporary folder, and only that:
# names keyed with this data folder's secret for that folder and the kind of
# entry. The user's own names of a like shape stay, and so do ours put on
# another kind of entry.
mkdir -p "$work/tmp"
# keyed KIND(0 file, 1 folder) PREFIX OWNER REST: the name a run would make.
keyed() {
  python3 - "$XDG_DATA_HOME/com.zentrova.pennorak/names.key" "$work/tmp" "$@" <<'PY'
import hashlib, os, struct, sys
key_file, folder, kind, prefix, owner, rest = sys.argv[1:]
key = hashlib.blake2b(open(key_file, "rb").read(64), digest_size=32).digest()
st = os.stat(folder)
body = (prefix + owner + "a1b2c3").encode()
mac = hashlib.blake2b(struct.pack("<QQB", st.st_dev, st.st_ino, int(kind)) + body + b"\0" + rest.encode(),
                      key=key, digest_size=5).hexdigest()
print(body.decode() + mac + rest)
PY
}
accept=$(keyed 1 pennorak-accept- 999999999-5- "")
export_pdf=$(keyed 0 pennorak-export- 999999999-5- .pdf)
on_file=$(keyed 1 pennorak-print- 999999999-5- "")
mkdir -p "$work/tmp/$accept" "$work/tmp/pennorak-accept-notes" "$work/tmp/pennorak-backup-999999-1-2024q1"
printf 'copy' > "$work/tmp/$accept/copy.docx"
printf 'pdf' > "$work/tmp/$export_pdf"
printf 'mine' > "$work/tmp/$on_file"
printf 'mine' > "$work/tmp/pennorak-backup-999999-1-2024q1/thesis.txt"
printf 'mine' > "$work/tmp/pennorak-notes-999999-1-mythes.txt"
TMPDIR="$work/tmp" "$BIN" tool fs_list '{}' --project "$project" >/dev/null 2>"$work/stderr"
left=$(ls -A "$work/tmp" | tr '\n' ' ')
if [ "$left" != "pennorak-accept-notes pennorak-backup-999999-1-2024q1 pennorak-notes-999999-1-mythes.txt $on_file " ]; then
  echo "FAIL start-up clean-up: left $left; stderr: $(cat "$work/stderr")"
  failures=$((failures + 1))
else
  echo "ok   start-up clean-up"
fi

# A project that holds the data folder (the home folder) never sees the keys.
printf '[api_keys]\ndeepseek = "sk-1"\n' > "$XDG_DATA_HOME/com.zentrova.pennorak/config.toml"
ln -s "$XDG_DATA_HOME/com.zentrova.pennorak" "$work/keys"
expect "data folder" 1 'sandbox error: path escapes project sandbox' -- \
  fs_read '{"path":"data/com.zentrova.pennorak/config.toml"}' --project "$work"
expect "data folder link" 1 'sandbox error: path escapes project sandbox' -- \
  fs_read '{"path":"keys/config.toml"}' --project "$work"

# A running program holds the data folder: the command refuses, naming the
# folder and the way round it; the tools' own help still answers.
data="$XDG_DATA_HOME/com.zentrova.pennorak"
exec 9>"$data/pennorak.lock"
flock -n 9
out=$("$BIN" tool fs_list '{}' --project "$project" 2>&1)
rc=$?
want="Pennorak 已在运行。数据文件夹 $data 正由另一个 Pennorak 进程使用；如需同时运行，请把 XDG_DATA_HOME 设为另一个文件夹。
Pennorak is already running: the data folder $data is in use by another Pennorak process; to run beside it, set XDG_DATA_HOME to another folder."
if [ "$rc" != 1 ] || [ "$out" != "$want" ]; then
  echo "FAIL lock: exit $rc, output: $out"
  failures=$((failures + 1))
else
  echo "ok   single instance: $out"
fi
list=$("$BIN" tool --list 2>"$work/stderr")
rc=$?
exec 9>&-
if [ "$rc" != 0 ] || ! grep -qx 'fs_read  *Read a UTF-8 text file inside the project.' <<<"$list" ||
   [ "$(grep -c . <<<"$list")" -lt 30 ]; then
  echo "FAIL tool --list: exit $rc, output: $list; stderr: $(cat "$work/stderr")"
  failures=$((failures + 1))
else
  echo "ok   tool --list ($(grep -c . <<<"$list") tools)"
fi
shown=$("$BIN" tool data_query --help 2>"$work/stderr")
rc=$?
if [ "$rc" != 0 ] || ! grep -q '^data_query (' <<<"$shown" || ! grep -q '^参数（JSON Schema）：$' <<<"$shown" ||
   ! grep -q '"properties"' <<<"$shown"; then
  echo "FAIL tool NAME --help: exit $rc, output: $shown; stderr: $(cat "$work/stderr")"
  failures=$((failures + 1))
else
  echo "ok   tool NAME --help"
fi

# The commands, found from the command line.
commands=$("$BIN" invoke --list 2>"$work/stderr")
rc=$?
if [ "$rc" != 0 ] || [ "$(grep -c . <<<"$commands")" != 33 ] ||
   ! grep -qx 'create_project  *把一个文件夹添加为项目' <<<"$commands"; then
  echo "FAIL invoke --list: exit $rc, output: $commands; stderr: $(cat "$work/stderr")"
  failures=$((failures + 1))
else
  echo "ok   invoke --list"
fi
usage=$("$BIN" invoke --help 2>"$work/stderr")
rc=$?
if [ "$rc" != 0 ] || ! grep -q '^用法：pennorak invoke 命令名' <<<"$usage" || ! grep -q '^send_message  ' <<<"$usage"; then
  echo "FAIL invoke --help: exit $rc, output: $usage"
  failures=$((failures + 1))
else
  echo "ok   invoke --help"
fi
shown=$("$BIN" invoke create_project --help 2>"$work/stderr")
rc=$?
if [ "$rc" != 0 ] || ! grep -qF '{"req": {"name": "<名称>", "root_path": "<已有文件夹的绝对路径>"}}' <<<"$shown"; then
  echo "FAIL invoke NAME --help: exit $rc, output: $shown"
  failures=$((failures + 1))
else
  echo "ok   invoke NAME --help"
fi
out=$("$BIN" invoke no_such_command --help 2>"$work/stderr")
rc=$?
if [ "$rc" != 1 ] || [ "$out" != "Command no_such_command not found" ]; then
  echo "FAIL invoke unknown --help: exit $rc, output: $out"
  failures=$((failures + 1))
else
  echo "ok   invoke unknown --help"
fi
# A key for a service nothing reads is refused, keychain or not; so is an array.
for args in '{"provider":"nosuch","apiKey":"sk-1"}' '[{"provider":"deepseek","apiKey":"sk-1"}]'; do
  out=$("$BIN" invoke set_api_key "$args" 2>"$work/stderr")
  rc=$?
  if [ "$rc" != 1 ] || [ -n "$out" ] || ! grep -Eq '^(未知的服务：nosuch。|参数必须是 JSON 对象)' "$work/stderr"; then
    echo "FAIL invoke set_api_key $args: exit $rc, output: $out; stderr: $(cat "$work/stderr")"
    failures=$((failures + 1))
  else
    echo "ok   invoke set_api_key $args refused"
  fi
done

# SIGTERM ends a page being drawn: a 4 KB page of ten thousand
# antialiased fills, drawn for seconds, answers "cancelled" at once.
python3 - "$project/slow.pdf" <<'PY'
import sys
form = "0 0 m 612 0 l 0 792 l f\n" * 100
page = "/Fm0 Do\n" * 100
def stream(d, s):
    return f"<< {d} /Length {len(s)} >>\nstream\n{s}\nendstream"
objs = ["<< /Type /Catalog /Pages 2 0 R >>", "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
        "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Resources << /XObject << /Fm0 5 0 R >> >> "
        "/Contents 4 0 R >>",
        stream("", page), stream("/Type /XObject /Subtype /Form /BBox [0 0 612 792] /Resources << >>", form)]
out, offs = "%PDF-1.4\n", []
for i, o in enumerate(objs):
    offs.append(len(out))
    out += f"{i + 1} 0 obj\n{o}\nendobj\n"
xref = len(out)
out += f"xref\n0 {len(objs) + 1}\n0000000000 65535 f \n" + "".join(f"{o:010} 00000 n \n" for o in offs)
out += f"trailer\n<< /Size {len(objs) + 1} /Root 1 0 R >>\nstartxref\n{xref}\n%%EOF\n"
open(sys.argv[1], "w").write(out)
PY
"$BIN" tool pdf_render_pages '{"path":"slow.pdf","dpi":72}' --project "$project" >"$work/slow.out" 2>"$work/stderr" &
drawer=$!
sleep 1
kill -TERM "$drawer"
wait "$drawer"
rc=$?
out=$(cat "$work/slow.out")
if [ "$rc" != 1 ] || [ "$out" != "execution error: cancelled" ]; then
  echo "FAIL SIGTERM ends a page being drawn: exit $rc, output: $out; stderr: $(cat "$work/stderr")"
  failures=$((failures + 1))
else
  echo "ok   SIGTERM ends a page being drawn"
fi
rm -rf "$project/slow.pdf" "$project/.cache"

# The program alone, without its modules: the file tools answer, and a
# module's tool fails its call with the reason.
mkdir "$work/alone"
cp "$BIN" "$work/alone/pennorak"
BIN="$work/alone/pennorak" expect "file tool without modules" 0 '{"content":"hello\n"}' -- fs_read '{"path":"notes.txt"}' --project "$project"
out=$("$work/alone/pennorak" tool pdf_split '{"path":"a.pdf","out_dir":"x"}' --project "$project" 2>"$work/stderr")
rc=$?
if [ "$rc" != 1 ] || [[ "$out" != "execution error: cannot load the tool module "*pennorak-tools-pdf.so* ]]; then
  echo "FAIL module missing: exit $rc, output: $out; stderr: $(cat "$work/stderr")"
  failures=$((failures + 1))
else
  echo "ok   module missing: $out"
fi
exit $((failures > 0))
