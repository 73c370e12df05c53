#!/usr/bin/env bash
# The bridge benchmark of the real window: start-up (first frame with content and
# the "booted" line) against an empty page of the same WebKitGTK build, the boot's
# steps, invoke round trips and event throughput. BENCH_RUNS start-up pairs
# (default 7), BENCH_DRIVEN_RUNS runs under WebDriver (default 3). Uses build/
# unless LUMRA_BUILD_DIR is set.
set -euo pipefail
cd "$(dirname "$0")/../.."
build=${LUMRA_BUILD_DIR:-build}
if [ "$build" = build ]; then scripts/build.sh lumra-ide-automation >/dev/null; fi
mkdir -p bench/out
floor=bench/out/empty_page
if [ ! "$floor" -nt bench/bridge/empty_page.cpp ]; then
  g++ -std=c++20 -O2 -o "$floor" bench/bridge/empty_page.cpp $(pkg-config --cflags --libs gtk+-3.0 webkit2gtk-4.1)
fi
export LUMRA_E2E_APP="$PWD/$build/lumra-ide-automation" BENCH_FLOOR="$PWD/$floor" NO_AT_BRIDGE=1
exec scripts/session.sh xvfb-run -a -s "-screen 0 1600x1000x24" node bench/bridge/bench.mjs
