#!/usr/bin/env bash
# Runs a command inside a private session bus with an unlocked secret store, the
# way a desktop session has them, and a throw-away HOME with a plain login shell,
# so no test reads the developer's own start-up files, settings or keyring. Used
# by the test runs.
set -euo pipefail
if [ -z "${LUMRA_IN_SESSION:-}" ]; then
  export LUMRA_IN_SESSION=1
  home=$(mktemp -d "${TMPDIR:-/tmp}/lumra-test-home.XXXXXX")
  trap 'rm -rf "$home"' EXIT
  export HOME=$home SHELL=/bin/sh
  # Start-up files and data folders the developer may point elsewhere.
  unset XDG_DATA_HOME XDG_CONFIG_HOME XDG_CACHE_HOME XDG_STATE_HOME ZDOTDIR ENV BASH_ENV USERPROFILE
  status=0
  dbus-run-session -- "$0" "$@" || status=$?
  exit $status
fi
export GNOME_KEYRING_CONTROL=
eval "$("$(dirname "$0")/keyring.sh")" || true
exec "$@"
