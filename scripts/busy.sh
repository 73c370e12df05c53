#!/usr/bin/env bash
# Runs a command while every core is kept busy, to show that the tests hold on a loaded machine:
#
#   scripts/busy.sh scripts/test.sh
#   scripts/busy.sh tests/e2e/run.sh tests/e2e/search.test.mjs
#
# Twice `nproc` shell loops spin while the command runs; the script ends them when it ends, also after
# a failure or Ctrl+C (a TERM to the script alone takes effect once the command has ended). The exit
# status is the command's.
set -euo pipefail
[ $# -gt 0 ] || { echo "usage: scripts/busy.sh COMMAND [ARGUMENT...]" >&2; exit 2; }

loops=()
stop_loops() {
  [ ${#loops[@]} -gt 0 ] || return 0
  kill "${loops[@]}" 2>/dev/null || true
  wait "${loops[@]}" 2>/dev/null || true
}
trap stop_loops EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

for _ in $(seq $((2 * $(nproc)))); do
  (while :; do :; done) &
  loops+=($!)
done
"$@"
