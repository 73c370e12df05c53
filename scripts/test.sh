#!/usr/bin/env bash
# Installs, builds and runs every test suite, printing each runner's summary.
set -uo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh || exit 1
scripts/build.sh || exit 1

status=0
jobs=$(nproc)

echo "== native tests (ctest)"
# Tests get a private session bus with a secret store and a virtual display.
scripts/session.sh xvfb-run -a -s "-screen 0 1600x1000x24" \
  ctest --test-dir build --output-on-failure -j "$jobs" || status=1

if compgen -G "ui/tests/*.test.mjs" >/dev/null; then
  echo "== page tests (node --test)"
  node --test ui/tests/ || status=1
fi

if [ -x tests/e2e/run.sh ]; then
  echo "== end-to-end tests"
  timeout 40m tests/e2e/run.sh || status=1
fi

exit $status
