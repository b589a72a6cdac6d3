#!/usr/bin/env bash
# Runs a command inside a private D-Bus session that has a fresh gnome-keyring, unlocked, as its
# Secret Service. The keyring lives in a temporary home that is removed afterwards.
#   testing/with_keyring.sh COMMAND [ARGS...]
set -euo pipefail

if [ -z "${VX_KEYRING_SESSION:-}" ]; then
  export VX_KEYRING_SESSION=1
  exec dbus-run-session -- "$0" "$@"
fi

home=$(mktemp -d)
keyring_pid=
cleanup() {
  [ -n "$keyring_pid" ] && kill "$keyring_pid" 2>/dev/null || true
  rm -rf "$home"
}
trap cleanup EXIT
mkdir -m 0700 "$home/run"
export HOME="$home" XDG_DATA_HOME="$home/data" XDG_CONFIG_HOME="$home/config" XDG_RUNTIME_DIR="$home/run"

# The password on standard input creates and unlocks the default keyring.
printf 'vexorandel-test-keyring' | gnome-keyring-daemon --foreground --unlock --components=secrets >/dev/null 2>&1 &
keyring_pid=$!

owned=false
for _ in $(seq 1 100); do
  if dbus-send --session --print-reply --dest=org.freedesktop.DBus / org.freedesktop.DBus.NameHasOwner \
       string:org.freedesktop.secrets 2>/dev/null | grep -q 'boolean true'; then
    owned=true
    break
  fi
  sleep 0.05
done
if [ "$owned" != true ]; then
  echo "with_keyring: gnome-keyring did not take org.freedesktop.secrets" >&2
  exit 1
fi

"$@"
