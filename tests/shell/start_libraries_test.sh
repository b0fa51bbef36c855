#!/usr/bin/env bash
# A tool call opens none of the libraries that only some commands need:
# the HTTP client, the keychain with its D-Bus stack, the page's HTTP
# server, and the TLS and Kerberos libraries below them. Those are opened
# on first use; --serve finds its server in the serve module.
set -u
BIN="$1"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
export XDG_DATA_HOME="$work/data" HOME="$work"
fail() { echo "FAIL $*"; exit 1; }

mkdir -p "$work/project"
printf 'hello\n' >"$work/project/notes.txt"
LD_DEBUG=files LD_DEBUG_OUTPUT="$work/ld" "$BIN" tool fs_list '{"path":"."}' --project "$work/project" \
  >"$work/out" 2>"$work/err" || fail "fs_list: $(cat "$work/err")"
grep -q notes.txt "$work/out" || fail "fs_list listed: $(cat "$work/out")"
opened=$(cat "$work"/ld.* 2>/dev/null | sed -n 's/.*file=\([^ ]*\) .*/\1/p' | sed 's:.*/::' | sort -u)
grep -q '^libc\.so' <<<"$opened" || fail "the loader recorded no library: $opened"
for lib in libcurl libsecret-1 libgio-2.0 libgobject-2.0 libcpp-httplib libssl libgnutls libkrb5 \
  pennorak-serve pennorak-window; do
  if grep -q "^$lib\.so" <<<"$opened"; then fail "fs_list opened $(grep "^$lib\.so" <<<"$opened")"; fi
done
echo "ok   a tool call opens none of the HTTP, keychain or server libraries"

# Without its module beside it, --serve says which file it could not load.
mkdir "$work/alone"
cp "$BIN" "$work/alone/pennorak"
"$work/alone/pennorak" --serve --port 0 >"$work/out" 2>"$work/err" && fail "--serve ran without its module"
grep -q "cannot load the serve module .*pennorak-serve.so" "$work/err" || fail "--serve said: $(cat "$work/err")"
echo "ok   --serve without its module names it"
