#!/bin/sh
# Runs a command inside a private D-Bus session with a throwaway, unlocked
# gnome-keyring, so Secret Service tests never touch the user's own keyring.
# Usage: with_keyring.sh COMMAND [ARGS...]. The whole run is time-limited.
set -eu

if ! command -v dbus-run-session >/dev/null || ! command -v gnome-keyring-daemon >/dev/null; then
  echo "with_keyring.sh: dbus-run-session and gnome-keyring-daemon are needed" >&2
  exit 1
fi

scratch=$(mktemp -d "${TMPDIR:-/tmp}/kiv-keyring.XXXXXX")
trap 'rm -rf "$scratch"' EXIT INT TERM
mkdir -p "$scratch/home" "$scratch/config" "$scratch/data" "$scratch/cache" "$scratch/runtime"
chmod 700 "$scratch/runtime"

export HOME="$scratch/home"
export XDG_CONFIG_HOME="$scratch/config"
export XDG_DATA_HOME="$scratch/data"
export XDG_CACHE_HOME="$scratch/cache"
export XDG_RUNTIME_DIR="$scratch/runtime"
export KIV_TEST_KEYRING=1
unset DISPLAY WAYLAND_DISPLAY 2>/dev/null || true

# Inside the session: start the keyring with a throwaway password (it creates
# and unlocks the default "login" collection), then run the command.
inner='
  printf "%s" "kiv-test-password" | gnome-keyring-daemon --unlock --components=secrets >/dev/null
  exec "$@"
'
exec timeout --kill-after=10 "${KIV_KEYRING_TIMEOUT:-300}" dbus-run-session -- sh -c "$inner" sh "$@"
