#!/usr/bin/env bash
# The write lock has one owner: only the write door (core/atomic_write)
# takes it, for a write's commit and for a rewrite begun there, and only
# the lock's own module knows its folder. A tool that took the lock itself
# would make a second way to rewrite a file.
#
# Usage: write_lock_owner_test.sh SOURCE_DIR
set -u
src=${1:?usage: $0 SOURCE_DIR}/src
failures=0
check() {
  local what=$1 pattern=$2
  shift 2
  local found
  found=$(grep -rlE --include='*.cpp' --include='*.h' "$pattern" "$src" | sed "s|^$src/||" | sort)
  for f in $found; do
    local allowed=no
    for a in "$@"; do [ "$f" = "$a" ] && allowed=yes; done
    if [ $allowed = no ]; then
      echo "FAIL $f: $what"
      failures=$((failures + 1))
    fi
  done
}
check "takes the write lock itself" '\b(take_write_lock|hold_for_this_thread)\b' \
  core/rewrite_lock.h core/rewrite_lock.cpp core/atomic_write.cpp
check "names the lock folder" 'pennorak-locks|lock_folder_at|LockFolderPlaces' \
  core/rewrite_lock.h core/rewrite_lock.cpp
[ $failures -eq 0 ] && echo "the write lock is taken by the write door alone"
exit $((failures > 0))
