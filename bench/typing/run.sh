#!/usr/bin/env bash
# Typing in the real window against a bare editor and a plain <textarea> in the
# empty-page program, keys sent through WebDriver and timed in each page.
# BENCH_ROUNDS (default 5) rounds of BENCH_KEYS (default 40) keys per side;
# BENCH_CASES picks cases by their file (one.txt,long.txt,long.js,big.txt,long.c);
# BENCH_PARTS picks sections (typing,options); more automation builds as
# arguments type in the same rounds (an A/B). The screen is wide enough for
# every window side by side. Uses build/ unless LUMRA_BUILD_DIR is set.
set -euo pipefail
cd "$(dirname "$0")/../.."
. bench/lib/build.sh lumra-ide-automation
bench/lib/empty_page.sh
export LUMRA_E2E_APP="$PWD/$build/lumra-ide-automation" BENCH_FLOOR="$PWD/bench/out/empty_page" NO_AT_BRIDGE=1
exec scripts/session.sh xvfb-run -a -s "-screen 0 11200x1000x24" node bench/typing/bench.mjs "$@"
