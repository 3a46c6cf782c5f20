#!/usr/bin/env bash
# Builds the benchmarks in a Release build (build/bench), runs every one of them, and ends with the
# report table "figure | measured | goal | ok" (bench/report.jq) from their JSON output.
# Usage: scripts/bench.sh [Google Benchmark arguments, e.g. --benchmark_filter=Run or
#        --benchmark_repetitions=5 --benchmark_enable_random_interleaving=true]
# Environment: KOLV_BENCH_BUILD_DIR (default build/bench), KOLV_BENCH_TICKS (in-process ticks for
# the memory figure, default 1000), KOLV_BENCH_AGENT_TICKS (ticks of the real agent before its
# memory is read, default 3), KOLV_BENCH_SHELL_MB (terminal output size, default 200).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup-deps.sh
build=${KOLV_BENCH_BUILD_DIR:-build/bench}
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DKOLV_SANITIZE=OFF \
  -DKOLV_BUILD_BENCH=ON >/dev/null
cmake --build "$build" --target kolv_benchmarks

# A metrics tick asks a web service for the public address; here it asks a closed loopback port,
# so the figures do not depend on the Internet.
export KOLV_EXTERNAL_IP_HOST=${KOLV_EXTERNAL_IP_HOST:-127.0.0.1:9}

# Each program's JSON output stays here until the next run (jq -s '[.[].benchmarks[]]'
# "$build"/bench-results/*.json | jq -r -f bench/report.jq prints the table again).
out=$build/bench-results
rm -rf "$out"
mkdir -p "$out"
echo "load average before: $(cut -d' ' -f1-3 /proc/loadavg) on $(nproc) cores"
status=0
for src in bench/*_bench.cpp; do
  name=$(basename "$src" .cpp)
  # A filter that selects nothing in this program skips it rather than failing the run.
  listed=$("$build/bench/$name" --benchmark_list_tests=true "$@" 2>/dev/null || true)
  [ -n "$listed" ] || continue
  echo "== $name"
  "$build/bench/$name" "$@" --benchmark_out="$out/$name.json" --benchmark_out_format=json ||
    status=1
done
echo "load average after: $(cut -d' ' -f1-3 /proc/loadavg)"

shopt -s nullglob
results=("$out"/*.json)
if [ ${#results[@]} -gt 0 ]; then
  echo
  jq -s '[.[].benchmarks[]]' "${results[@]}" | jq -r -f bench/report.jq | column -t -s '|' -o '|'
fi
exit $status
