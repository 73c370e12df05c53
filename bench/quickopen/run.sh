#!/usr/bin/env bash
# Quick open's fuzzy score (the page's own module under node) against fzf --filter on the same
# 30,000 real paths, and the palette's redraw after a keystroke in the real window.
# Uses build/ unless LUMRA_BUILD_DIR is set.
set -euo pipefail
cd "$(dirname "$0")/../.."
. bench/lib/build.sh lumra-ide-automation
export LUMRA_E2E_APP="$PWD/$build/lumra-ide-automation" NO_AT_BRIDGE=1
exec scripts/session.sh xvfb-run -a -s "-screen 0 1600x1000x24" node bench/quickopen/bench.mjs
