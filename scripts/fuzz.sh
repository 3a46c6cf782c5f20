#!/usr/bin/env bash
# Builds the libFuzzer targets (clang, AddressSanitizer, UndefinedBehaviorSanitizer) in build/fuzz
# and runs them.
#
#   scripts/fuzz.sh                          smoke run: every target for KOLV_FUZZ_SECONDS (30)
#   scripts/fuzz.sh long SECONDS [target...] long run of the named targets (default: all)
#   scripts/fuzz.sh build                    build only
#   scripts/fuzz.sh run TARGET...            run the named targets for KOLV_FUZZ_SECONDS in an
#                                            existing build (KOLV_FUZZ_BUILD_DIR), without building
#                                            (ctest's fuzz.<target> tests use this)
#
# Targets start from the seeds in fuzz/corpus/<target>/, copied to build/fuzz/corpus-work/<target>
# (the inputs found are kept there between runs; the repository's seeds are never written). A
# crash, a leak, a sanitizer report, an input that hangs (KOLV_FUZZ_TIMEOUT, 10 s) or one that
# still takes more than 1 s when replayed on its own fails the script and leaves the reproducer in
# build/fuzz/artifacts/. (Inputs slower than 1 s while the machine is busy are saved as slow-unit-*
# and replayed alone, so load alone fails nothing.) Replay one with
#   build/fuzz/fuzz/fuzz_<target> build/fuzz/artifacts/<file>
set -euo pipefail

src="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${KOLV_FUZZ_BUILD_DIR:-$src/build/fuzz}"
# The target list lives in fuzz/CMakeLists.txt alone ("name:library" lines).
mapfile -t targets_all < <(sed -n 's/^ *"\([a-z0-9_]*\):[a-z0-9_]*")\{0,1\}$/\1/p' "$src/fuzz/CMakeLists.txt")
[ ${#targets_all[@]} -gt 0 ] || { echo "fuzz.sh: no targets in fuzz/CMakeLists.txt" >&2; exit 2; }

mode="${1:-smoke}"
seconds="${KOLV_FUZZ_SECONDS:-30}"
targets=("${targets_all[@]}")
case "$mode" in
  smoke | build) ;;
  run)
    shift
    [ $# -gt 0 ] || { echo "usage: scripts/fuzz.sh run TARGET..." >&2; exit 2; }
    targets=("$@")
    ;;
  long)
    seconds="${2:?usage: scripts/fuzz.sh long SECONDS [target...]}"
    shift 2
    if [ $# -gt 0 ]; then targets=("$@"); fi
    ;;
  *)
    echo "usage: scripts/fuzz.sh [smoke | build | long SECONDS [target...]]" >&2
    exit 2
    ;;
esac

if ! command -v clang++ >/dev/null; then
  echo "fuzz: clang++ not found (scripts/setup-deps.sh installs it)" >&2
  exit 1
fi

start=$(date +%s)
mkdir -p "$build"
if [ "$mode" != run ]; then
  # Runs started side by side share the build: one builds while the other waits.
  (
    flock 9
    CXX=clang++ cmake -S "$src" -B "$build" -G Ninja -DKOLV_FUZZ=ON -DKOLV_BUILD_TESTS=OFF \
      -DKOLV_BUILD_TOOLS=OFF -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG="-g -O1" >/dev/null
    cmake --build "$build" --target kolv_fuzzers
  ) 9>"$build/.build-lock"
  echo "fuzz: built in $(($(date +%s) - start)) s"
fi
[ "$mode" = build ] && exit 0

mkdir -p "$build/artifacts"
failed=()
summary=()
for t in "${targets[@]}"; do
  bin="$build/fuzz/fuzz_$t"
  [ -x "$bin" ] || { echo "fuzz: no target $t" >&2; exit 2; }
  work="$build/corpus-work/$t"
  mkdir -p "$work"
  cp -n "$src/fuzz/corpus/$t/"* "$work/" 2>/dev/null || true
  opts=(-max_total_time="$seconds" -timeout="${KOLV_FUZZ_TIMEOUT:-10}" -report_slow_units=1
    -print_final_stats=1 -close_fd_mask=1 -artifact_prefix="$build/artifacts/$t-")
  [ -f "$src/fuzz/dict/$t.dict" ] && opts+=(-dict="$src/fuzz/dict/$t.dict")
  log="$build/fuzz-$t.log"
  echo "fuzz: $t for ${seconds} s"
  if "$bin" "${opts[@]}" "$work" >"$log" 2>&1; then status=ok; else status=FAILED; fi
  for unit in "$build/artifacts/$t-slow-unit-"*; do
    [ -f "$unit" ] || continue
    ms=$("$bin" -close_fd_mask=1 "$unit" 2>&1 | sed -n 's/^Executed .* in \([0-9]*\) ms$/\1/p')
    if [ "${ms:-0}" -gt 1000 ]; then
      status=FAILED
      echo "fuzz: $t: $unit takes ${ms} ms on its own" >>"$log"
    else
      rm -f "$unit"
    fi
  done
  execs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -n1)
  cov=$(grep -Eo 'cov: [0-9]+' "$log" | tail -n1 | cut -d' ' -f2)
  corpus=$(find "$work" -type f | wc -l)
  summary+=("$(printf '%-16s %-6s executions %-10s coverage %-6s corpus %s' \
    "$t" "$status" "${execs:-?}" "${cov:-?}" "$corpus")")
  if [ "$status" != ok ]; then
    failed+=("$t")
    grep -E 'ERROR|INVARIANT|runtime error|Test unit written|on its own' "$log" | head -n 20 >&2 || true
    echo "fuzz: $t failed; log $log" >&2
  fi
done

echo "fuzz: summary (${seconds} s per target)"
printf '  %s\n' "${summary[@]}"
if [ ${#failed[@]} -gt 0 ]; then
  echo "fuzz: FAILED: ${failed[*]} (reproducers in $build/artifacts/)" >&2
  exit 1
fi
echo "fuzz: all targets passed"
