#!/usr/bin/env bash
# Runs the end-to-end tests: the automation build of the real window under a
# virtual display with a window manager (move and maximise need one) and a
# private session bus, driven through WebKitWebDriver. Extra arguments go to
# node --test (for example a single test file).
set -euo pipefail
cd "$(dirname "$0")/../.."
export NO_AT_BRIDGE=1
export LUMRA_E2E_APP="${LUMRA_E2E_APP:-$PWD/build/lumra-ide-automation}"
[ -x "$LUMRA_E2E_APP" ] || { echo "run.sh: $LUMRA_E2E_APP is not built" >&2; exit 1; }
files=("$@")
[ ${#files[@]} -gt 0 ] || files=(tests/e2e/)

exec scripts/session.sh xvfb-run -a -s "-screen 0 1600x1000x24" bash -c '
  openbox >/dev/null 2>&1 &
  wm=$!
  trap "kill $wm 2>/dev/null" EXIT
  # The window manager owns the screen before the first window opens.
  for _ in $(seq 50); do xprop -root _NET_SUPPORTING_WM_CHECK 2>/dev/null | grep -q "window id" && break; sleep 0.1; done
  # A hung test file fails after ten minutes rather than holding up the whole run.
  node --test --test-concurrency=1 --test-timeout=600000 "$@"
' run "${files[@]}"
