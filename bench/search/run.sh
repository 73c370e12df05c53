#!/usr/bin/env bash
# Times fs_search against ripgrep with the same semantics on /usr/share, /usr/include
# and a generated tree, and regular expressions against literal controls on
# /usr/include and /usr/lib/python3.11. Uses LUMRA_BRIDGE when set, else
# build/lumra-bridge (built when missing). Further bridges given as arguments
# (another build's lumra-bridge) take turns in the same rounds: A/B figures from one
# run. BENCH_PARTS picks sections (trees,expressions).
set -euo pipefail
cd "$(dirname "$0")/../.."
bench/setup.sh
bridge=${LUMRA_BRIDGE:-build/lumra-bridge}
if [ -z "${LUMRA_BRIDGE:-}" ] && [ ! -x "$bridge" ]; then scripts/build.sh lumra-bridge; fi
exec python3 bench/search/search_bench.py "$bridge" "$@"
