#!/usr/bin/env bash
# Large replies, events and round trips of the real window against the web view's
# own floor (bench/replies/floor.cpp), in one run. BENCH_ROUNDS rounds (default 5).
# Uses build/ unless LUMRA_BUILD_DIR is set.
set -euo pipefail
cd "$(dirname "$0")/../.."
. bench/lib/build.sh lumra-ide-automation
mkdir -p bench/out
. bench/replies/floor.sh
export LUMRA_E2E_APP="$PWD/$build/lumra-ide-automation" BENCH_REPLIES_FLOOR="$PWD/$floor" NO_AT_BRIDGE=1
exec scripts/session.sh xvfb-run -a -s "-screen 0 1600x1000x24" node bench/replies/bench.mjs
