#!/bin/sh
# Starts a secret store on the current session bus, unlocked with the tests' password, and prints the
# variables it sets, for `eval "$(scripts/keyring.sh)"`. It returns once the store owns its bus name:
# a call that came before would make the bus start a second, locked store, which also prints its
# variables on the bus's own standard output.
set -eu
# A non-empty password: an empty one asks for a prompter, which fails headless.
variables=$(printf 'lumra-test' | gnome-keyring-daemon --unlock --components=secrets 2>/dev/null)
gdbus wait --session --timeout 60 org.freedesktop.secrets >/dev/null
printf '%s\n' "$variables"
