#!/usr/bin/env bash
# The language-server benchmark in the real window: an echo server's round trip
# and clangd's hover latency through the program, beside the same servers driven
# over plain pipes by a native client, in the same run. BENCH_RUNS runs (default 3).
# Uses build/ unless LUMRA_BUILD_DIR is set.
set -euo pipefail
cd "$(dirname "$0")/../.."
. bench/lib/build.sh lumra-ide-automation
mkdir -p bench/out
client=bench/out/lsp_pipe_client
if [ ! "$client" -nt bench/lsp/pipe_client.cpp ]; then
  g++ -std=c++20 -O2 -o "$client" bench/lsp/pipe_client.cpp
fi
. bench/replies/floor.sh
export LUMRA_E2E_APP="$PWD/$build/lumra-ide-automation" BENCH_PIPE_CLIENT="$PWD/$client" BENCH_REPLIES_FLOOR="$PWD/$floor" NO_AT_BRIDGE=1
exec scripts/session.sh xvfb-run -a -s "-screen 0 1600x1000x24" node bench/lsp/bench.mjs
