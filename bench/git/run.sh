#!/usr/bin/env bash
# Times git_status against each of its git commands alone and against plain git status.
# Further arguments are more bridge programs, timed in the same rounds (an A/B of two builds).
# Uses LUMRA_BRIDGE when set, else build/lumra-bridge (built when missing).
set -euo pipefail
cd "$(dirname "$0")/../.."
bench/setup.sh
bridge=${LUMRA_BRIDGE:-build/lumra-bridge}
if [ -z "${LUMRA_BRIDGE:-}" ] && [ ! -x "$bridge" ]; then scripts/build.sh lumra-bridge; fi
exec python3 bench/git/git_bench.py "$bridge" "$@"
