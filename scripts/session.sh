#!/usr/bin/env bash
# Runs a command inside a private session bus with an unlocked secret store, the
# way a desktop session has them. Used by the test runs.
set -euo pipefail
if [ -z "${LUMRA_IN_SESSION:-}" ]; then
  export LUMRA_IN_SESSION=1
  exec dbus-run-session -- "$0" "$@"
fi
# A non-empty password: an empty one asks for a prompter, which fails headless.
export GNOME_KEYRING_CONTROL=
eval "$(printf 'lumra-test' | gnome-keyring-daemon --unlock --components=secrets 2>/dev/null)" || true
exec "$@"
