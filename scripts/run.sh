#!/usr/bin/env bash
# Installs what is needed, builds the program, and starts it (in a graphical session).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
scripts/build.sh lumra-ide  # the program alone; scripts/test.sh builds the rest
exec build/lumra-ide
