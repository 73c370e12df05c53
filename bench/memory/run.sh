#!/usr/bin/env bash
# Memory at rest (proportional set size over all of a program's processes): the
# program with a project open, the empty page of the same WebKitGTK build and
# gedit on a file of that project; then what opening that file in the editor
# adds; then a working day (10 files of five languages, 3 terminals, the
# source-control panel) against the bare editor with the same 10 models; then
# the same 100 small files opened and closed ten times, the web process after
# round 2 and after round 10, beside the bare editor doing the same switches.
# BENCH_RUNS rounds (default 3); BENCH_PARTS picks sections (idle,open,day,tabs).
# Uses build/ unless LUMRA_BUILD_DIR is set.
set -euo pipefail
cd "$(dirname "$0")/../.."
. bench/lib/build.sh lumra-ide lumra-ide-automation
bench/lib/empty_page.sh
export BENCH_APP="$PWD/$build/lumra-ide" LUMRA_E2E_APP="$PWD/$build/lumra-ide-automation" \
  BENCH_FLOOR="$PWD/bench/out/empty_page" NO_AT_BRIDGE=1
exec scripts/session.sh xvfb-run -a -s "-screen 0 1600x1000x24" node bench/memory/memory.mjs
