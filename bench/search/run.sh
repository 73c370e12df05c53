#!/usr/bin/env bash
# Times fs_search against ripgrep with the same semantics on /usr/share, /usr/include
# and a generated tree. Uses LUMRA_BRIDGE when set, else build/lumra-bridge (built
# when missing). Further bridges given as arguments (another build's lumra-bridge)
# take turns in the same rounds: A/B figures from one run.
set -euo pipefail
cd "$(dirname "$0")/../.."
bench/setup.sh
bridge=${LUMRA_BRIDGE:-build/lumra-bridge}
if [ -z "${LUMRA_BRIDGE:-}" ] && [ ! -x "$bridge" ]; then scripts/build.sh lumra-bridge; fi
exec python3 bench/search/search_bench.py "$bridge" "$@"
