#!/usr/bin/env bash
# The terminal benchmark, all in one run under one Xvfb: cat of a 50 MB text file
# through lumra-bridge (the native floor), in a shell tab of the automation build,
# and in xterm; then keystroke echo in a tab beside the bare pty round trip.
# Medians over BENCH_RUNS runs (default 5). Uses build/ unless LUMRA_BUILD_DIR is set.
set -euo pipefail
cd "$(dirname "$0")/../.."
. bench/lib/build.sh lumra-ide-automation lumra-bridge
export LUMRA_E2E_APP="$PWD/$build/lumra-ide-automation" LUMRA_BRIDGE="$PWD/$build/lumra-bridge" NO_AT_BRIDGE=1
exec scripts/session.sh xvfb-run -a -s "-screen 0 1600x1000x24" node bench/pty/bench.mjs
