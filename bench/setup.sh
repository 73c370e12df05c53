#!/usr/bin/env bash
# What the benchmarks need: everything the build and the tests need, and the peers
# they measure against (fzf: quickopen, ripgrep: search, fd-find: walk, xterm: pty,
# gedit: memory). Every bench/*/run.sh runs it first; safe to run again.
set -euo pipefail
cd "$(dirname "$0")/.."
exec scripts/setup.sh fzf ripgrep fd-find xterm gedit
