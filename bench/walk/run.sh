#!/usr/bin/env bash
# Times fs_walk on trees of 1k, 10k and 60k files against git ls-files, find and
# fd, and the set-up of fs_watch.
# Uses LUMRA_BRIDGE when set, else build/lumra-bridge (built when missing).
set -euo pipefail
cd "$(dirname "$0")/../.."
bench/setup.sh
bridge=${LUMRA_BRIDGE:-build/lumra-bridge}
if [ -z "${LUMRA_BRIDGE:-}" ] && [ ! -x "$bridge" ]; then scripts/build.sh lumra-bridge; fi
exec python3 bench/walk/walk_bench.py "$bridge" "$@"
