#!/usr/bin/env bash
# Installs what is missing, builds everything with clang, AddressSanitizer and
# UndefinedBehaviorSanitizer (the libFuzzer targets included), and runs every test: unit,
# end-to-end, the CI-sized fault matrix and a short run of every fuzz target.
# Usage: scripts/test.sh [ctest arguments...], e.g. scripts/test.sh -L unit
#        KOLV_SOAK=1 scripts/test.sh -R '[Ff]ault'   (the fault matrix at full size)
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup-deps.sh
build=${KOLV_TEST_BUILD_DIR:-build/test}
# The systemd container test boots a Debian root that tests/e2e/container_root.sh makes (about a
# minute of CPU, mostly dpkg): it is made beside the compile rather than after it, unless it is
# already there. It runs at the compile's priority: the container test, the longest of the suite,
# starts first and waits for it, so a root starved by the compile (at nice 10 it took 22 minutes
# beside a busy compile) is the whole run's critical path.
if [ "$(id -u)" = 0 ] && command -v mmdebstrap >/dev/null; then
  mkdir -p "$build"
  bash tests/e2e/container_root.sh "$build/nspawn-root" "$build/mmdebstrap.log" \
    >"$build/container-root.log" 2>&1 &
fi
# ccache keys on paths inside the tree relative to the build folder, so a clone anywhere (CI's, for
# one) reuses what another clone compiled; whatever bakes a path in (the tests' source and build
# folder defines) still compiles anew.
export CCACHE_BASEDIR=${CCACHE_BASEDIR:-$PWD}
# clang compiles this tree in about half the time gcc takes, and one build serves the tests and
# the fuzz targets. Line tables (-g1) are all the sanitizer reports need; unity batches, the tests'
# precompiled header (see the README's Tests section) and lld take a third off a build from scratch.
cmake -S . -B "$build" -G Ninja -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_BUILD_TYPE=Debug \
  -DKOLV_SANITIZE=ON -DKOLV_FUZZ=ON -DKOLV_UNITY=ON -DCMAKE_CXX_FLAGS_DEBUG="-O1 -g1" \
  -DCMAKE_EXE_LINKER_FLAGS="-fuse-ld=lld" >/dev/null
cmake --build "$build"
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
src=$PWD
cd "$build"
# ctest orders the tests without a COST of their own (the unit tests) by the times of its last run
# here; a fresh build folder has none, and then the long unit tests started last, in file order,
# and ran on alone at the end. It gets the times of a past run (tests/ctest_costs.txt: name, runs,
# seconds; a unit test not listed there runs after the listed ones).
if [ ! -e Testing/Temporary/CTestCostData.txt ]; then
  mkdir -p Testing/Temporary
  cp "$src/tests/ctest_costs.txt" Testing/Temporary/CTestCostData.txt
fi
# Four at a time: the slots each test takes (tests/CMakeLists.txt) keep two CPU-bound ones at most.
ctest --output-on-failure -j4 "$@"
