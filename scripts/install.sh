#!/usr/bin/env bash
# Installs what is needed, builds the program, and installs it with its desktop entry
# and icons under a prefix: the first argument, else /usr/local.
set -euo pipefail
prefix=$(realpath -m "${1:-/usr/local}")
cd "$(dirname "$0")/.."
scripts/setup.sh
scripts/build.sh lumra-ide  # the program alone, as scripts/run.sh

# sudo only where the user may not write: the prefix, or its nearest folder that exists.
sudo=""
if [ "$(id -u)" -ne 0 ]; then
  existing=$prefix
  while [ ! -e "$existing" ]; do existing=$(dirname "$existing"); done
  [ -w "$existing" ] || sudo="sudo"
fi
$sudo cmake --install build --prefix "$prefix"
# cmake --install writes its list of installed files into build/: keep it the user's,
# so a later install or the install test can write it again.
if [ -n "$sudo" ]; then
  sudo chown "$(id -u):$(id -g)" build/install_manifest.txt
fi
