#!/usr/bin/env bash
# Runs a command on a private D-Bus session bus with a gnome-keyring-daemon
# of its own: an empty, unlocked login keyring in a throw-away home, so the
# user's real keyring is never touched. Works as root without a desktop.
# The command sees PENNORAK_KEYRING_DAEMON=running, or =failed when the
# daemon could not be started (the tests then skip).
set -u

if [[ -z "${PENNORAK_KEYRING_BUS:-}" ]]; then
  exec env PENNORAK_KEYRING_BUS=1 dbus-run-session -- "$0" "$@"
fi

scratch=$(mktemp -d "${TMPDIR:-/tmp}/pennorak-keyring.XXXXXX") || exit 1
chmod 700 "$scratch"
export HOME="$scratch/home" XDG_DATA_HOME="$scratch/data" XDG_CONFIG_HOME="$scratch/config" \
  XDG_CACHE_HOME="$scratch/cache" XDG_RUNTIME_DIR="$scratch/run"
mkdir -p "$HOME" "$XDG_DATA_HOME" "$XDG_CONFIG_HOME" "$XDG_CACHE_HOME" "$XDG_RUNTIME_DIR"
chmod 700 "$XDG_RUNTIME_DIR"

daemon_pid=""
cleanup() {
  if [[ -n "$daemon_pid" ]]; then
    kill "$daemon_pid" 2>/dev/null
    wait "$daemon_pid" 2>/dev/null
  fi
  rm -rf "$scratch"
}
trap cleanup EXIT

# A password on standard input creates and unlocks the login keyring,
# which becomes the default collection (an empty one creates nothing).
# The keyring lives in the scratch folder and is deleted with it, so its
# password guards nothing.
printf 'throwaway' | gnome-keyring-daemon --foreground --unlock --components=secrets >"$scratch/daemon.log" 2>&1 &
daemon_pid=$!

# Ready once our daemon owns the name (asked without activating another
# one) and has a default collection.
ready() {
  dbus-send --session --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus \
    org.freedesktop.DBus.NameHasOwner string:org.freedesktop.secrets 2>/dev/null | grep -q 'boolean true' &&
    dbus-send --session --print-reply --dest=org.freedesktop.secrets /org/freedesktop/secrets \
      org.freedesktop.Secret.Service.ReadAlias string:default 2>/dev/null | grep -q 'collection/'
}

state=failed
deadline=$((SECONDS + 60))
while [ "$SECONDS" -lt "$deadline" ]; do
  if ready; then state=running; break; fi
  kill -0 "$daemon_pid" 2>/dev/null || break
  sleep 0.05
done
if [[ "$state" != running ]]; then
  echo "gnome-keyring-daemon did not start:" >&2
  cat "$scratch/daemon.log" >&2
fi

PENNORAK_KEYRING_DAEMON=$state "$@"
exit $?
