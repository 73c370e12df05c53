# Sourced by a benchmark's run.sh: builds the web view's floor program
# (bench/replies/floor.cpp) when it is missing or older than its sources, and sets $floor.
mkdir -p bench/out
floor=bench/out/replies_floor
if [ ! "$floor" -nt bench/replies/floor.cpp ] || [ ! "$floor" -nt bench/lib/bench_files.hpp ]; then
  g++ -std=c++20 -O2 -o "$floor" bench/replies/floor.cpp $(pkg-config --cflags --libs gtk+-3.0 webkit2gtk-4.1)
fi
