#!/usr/bin/env bash
# Configures and builds into build/ (CMake + Ninja, release with debug info).
set -euo pipefail
cd "$(dirname "$0")/.."
if [ -x scripts/vendor.sh ]; then scripts/vendor.sh; fi
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
ninja -C build "$@"
