#!/usr/bin/env bash
# Every program and module in a build folder finds its libraries only in
# the system's folders or beside itself: each run path entry is $ORIGIN or
# below it. An empty or relative entry means the folder the program was
# started from, so a library planted there would be loaded.
#
# Usage: runpath_test.sh BUILD_DIR
set -u
build=${1:?usage: $0 BUILD_DIR}
checked=0
failures=0
while IFS= read -r -d '' f; do
  # Linked programs and shared objects only (not objects or archives).
  [ "$(head -c 4 "$f" 2>/dev/null | od -An -c | tr -d ' ')" = '177ELF' ] || continue
  type=$(readelf -h "$f" 2>/dev/null | sed -n 's/^ *Type: *\([A-Z]*\).*/\1/p')
  case "$type" in EXEC | DYN) ;; *) continue ;; esac
  checked=$((checked + 1))
  while IFS= read -r line; do
    # "... (RUNPATH)   Library runpath: [a:b]"
    list=${line#*[}
    list=${list%]}
    # The added ':' keeps an empty last entry ("$ORIGIN:") as a field.
    IFS=: read -r -a entries <<<"$list:"
    for e in "${entries[@]}"; do
      case "$e" in
        '$ORIGIN' | '$ORIGIN/'* | '${ORIGIN}' | '${ORIGIN}/'*) ;;
        *)
          echo "FAIL ${f#"$build"/}: run path entry '$e' in [$list]"
          failures=$((failures + 1))
          ;;
      esac
    done
  done < <(readelf -d "$f" 2>/dev/null | grep -E '\((RUNPATH|RPATH)\)')
done < <(find "$build" -type f \( -name '*.so' -o -name '*.so.*' -o -perm -u+x \) -print0)

if [ "$checked" -eq 0 ]; then
  echo "FAIL no program or module found in $build"
  exit 1
fi
if [ "$failures" -gt 0 ]; then
  echo "$failures bad run path entries in $checked files"
  exit 1
fi
echo "run paths of $checked programs and modules are anchored at \$ORIGIN"
