# Sourced by a benchmark's run.sh with the programs it runs: installs the
# benchmark-only packages, sets $build (build/ unless LUMRA_BUILD_DIR is set) and,
# for build/, builds those programs.
#
#   . bench/lib/build.sh lumra-ide-automation
bench/setup.sh
build=${LUMRA_BUILD_DIR:-build}
if [ "$build" = build ]; then scripts/build.sh "$@" >/dev/null; fi
# Relative to the tree, as the run.sh files put "$PWD/" before it: an absolute folder works too.
build=$(realpath -m --relative-to="$PWD" "$build")
