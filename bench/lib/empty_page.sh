#!/usr/bin/env bash
# Builds bench/out/empty_page (the floor of the start-up and memory benchmarks)
# when it is missing or older than its source.
set -euo pipefail
cd "$(dirname "$0")/../.."
mkdir -p bench/out
floor=bench/out/empty_page
if [ ! "$floor" -nt bench/bridge/empty_page.cpp ] || [ ! "$floor" -nt bench/lib/bench_files.hpp ]; then
  g++ -std=c++20 -O2 -o "$floor" bench/bridge/empty_page.cpp $(pkg-config --cflags --libs gtk+-3.0 webkit2gtk-4.1)
fi
