#!/usr/bin/env bash
# The bridge benchmark of the real window: start-up (first frame with content and
# the "booted" line) against an empty page of the same WebKitGTK build, the boot's
# steps, invoke round trips and event throughput. BENCH_RUNS start-up pairs
# (default 7), BENCH_DRIVEN_RUNS runs under WebDriver (default 3), BENCH_SLOW_LOGIN
# seconds of the slow login profile (default 1.5); BENCH_PARTS picks
# sections (start-up,steps,invoke); more automation builds as arguments start in
# the same start-up rounds (an A/B). Uses build/ unless LUMRA_BUILD_DIR is set.
set -euo pipefail
cd "$(dirname "$0")/../.."
. bench/lib/build.sh lumra-ide-automation
bench/lib/empty_page.sh
export LUMRA_E2E_APP="$PWD/$build/lumra-ide-automation" BENCH_FLOOR="$PWD/bench/out/empty_page" NO_AT_BRIDGE=1
exec scripts/session.sh xvfb-run -a -s "-screen 0 1600x1000x24" node bench/bridge/bench.mjs "$@"
