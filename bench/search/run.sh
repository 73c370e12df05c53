#!/usr/bin/env bash
# Times fs_search against ripgrep with the same semantics on /usr/share, /usr/include
# and a generated tree; regular expressions and literals on /usr/include,
# /usr/lib/python3.11 and the page libraries' node_modules (BENCH_SMALL_TREE names
# another tree of small files); then app_info and a pool command while a search of
# /usr runs. Uses LUMRA_BRIDGE when set, else build/lumra-bridge (built when
# missing). Further bridges given as arguments (another build's lumra-bridge) take
# turns in the same rounds: A/B figures from one run. BENCH_PARTS picks sections
# (trees,expressions,latency).
set -euo pipefail
cd "$(dirname "$0")/../.."
bench/setup.sh
bridge=${LUMRA_BRIDGE:-build/lumra-bridge}
if [ -z "${LUMRA_BRIDGE:-}" ] && [ ! -x "$bridge" ]; then scripts/build.sh lumra-bridge; fi
exec python3 bench/search/search_bench.py "$bridge" "$@"
