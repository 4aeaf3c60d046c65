#!/bin/sh
# Runs a command against a real Secret Service of its own: a private session
# bus (dbus-run-session) with an unlocked GNOME Keyring on it, in a
# throw-away home, so no desktop is needed and the user's own keyrings and
# config are never touched. Everything started here ends with the command.
#   tests/keyring/with_keyring.sh <program> [args...]
set -eu

if [ "${QV_IN_KEYRING_SESSION:-}" = 1 ]; then
  # Inside the private bus: start the keyring and wait until it owns its name.
  printf '%s' "throwaway-test-password" |
    gnome-keyring-daemon --unlock --components=secrets >/dev/null
  tries=0
  until dbus-send --session --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus \
      org.freedesktop.DBus.NameHasOwner string:org.freedesktop.secrets 2>/dev/null |
      grep -q 'boolean true'; do
    tries=$((tries + 1))
    if [ "$tries" -gt 100 ]; then
      echo "with_keyring: the keyring did not come up" >&2
      exit 1
    fi
    sleep 0.05
  done
  # The daemon detaches; the bus knows its process, which is stopped at the end.
  daemon=$(dbus-send --session --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus \
    org.freedesktop.DBus.GetConnectionUnixProcessID string:org.freedesktop.secrets |
    awk '/uint32/ { print $2 }')
  status=0
  "$@" || status=$?
  if [ -n "$daemon" ]; then
    kill "$daemon" 2>/dev/null || true
  fi
  exit "$status"
fi

home=$(mktemp -d "${TMPDIR:-/tmp}/qv-keyring.XXXXXX")
trap 'rm -rf "$home"' EXIT
mkdir -m 700 "$home/run" "$home/data" "$home/config"
status=0
env HOME="$home" XDG_RUNTIME_DIR="$home/run" XDG_DATA_HOME="$home/data" \
  XDG_CONFIG_HOME="$home/config" QV_IN_KEYRING_SESSION=1 \
  dbus-run-session -- "$0" "$@" || status=$?
exit "$status"
