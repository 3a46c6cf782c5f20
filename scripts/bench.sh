#!/usr/bin/env bash
# Builds the benchmarks in a Release build (build/bench) and runs every one of them.
# Usage: scripts/bench.sh [Google Benchmark arguments, e.g. --benchmark_filter=Run]
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup-deps.sh
build=${KOLV_BENCH_BUILD_DIR:-build/bench}
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DKOLV_SANITIZE=OFF \
  -DKOLV_BUILD_BENCH=ON >/dev/null
cmake --build "$build" --target kolv_benchmarks
status=0
for src in bench/*.cpp; do
  name=$(basename "$src" .cpp)
  echo "== $name"
  "$build/bench/$name" "$@" || status=1
done
exit $status
