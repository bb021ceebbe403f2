#!/bin/sh
# Builds the libFuzzer targets of every reader and decoder with clang (option BENCH_FUZZ) together
# with their seed corpora, runs each target for the given number of seconds (default 60) and fails
# on any finding: a crash, a sanitizer report, a leak, a timeout or running out of memory.
#
#   sh scripts/fuzz.sh [seconds-per-target]
#
# The targets run FUZZ_PARALLEL at a time (default 4), each a single process. Every target starts
# from its seeds, its regression inputs (<program>/tests/regression/<target>/) and the corpus it
# grew in earlier runs (build/fuzz/corpus/<target>/). Logs are in build/fuzz/logs/, the inputs of
# findings in build/fuzz/findings/.
set -eu
cd "$(dirname "$0")/.."
seconds=${1:-60}
parallel=${FUZZ_PARALLEL:-4}

sh scripts/install-deps.sh clang libclang-rt-14-dev

build=build/fuzz
jobs=$(nproc 2>/dev/null || echo 4)
CC=clang CXX=clang++ cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DBENCH_FUZZ=ON -DBENCH_TESTS=OFF
cmake --build "$build" -j "$jobs"

mkdir -p "$build/logs" "$build/findings"
targets=$(cd "$build/fuzz-seeds" && for d in */; do printf '%s ' "${d%/}"; done)

run_target() {
  target=$1
  program=${target%%_fuzz_*}
  corpus="$build/corpus/$target"
  mkdir -p "$corpus"
  regression="$program/tests/regression/$target"
  [ -d "$regression" ] || regression=""
  "$build/bin/$target" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -malloc_limit_mb=2048 \
    -close_fd_mask=3 -print_final_stats=1 -artifact_prefix="$build/findings/$target-" \
    "$corpus" "$build/fuzz-seeds/$target" $regression > "$build/logs/$target.log" 2>&1
}

# One line a target: the executions and the coverage libFuzzer reached.
summary() {
  target=$1
  log="$build/logs/$target.log"
  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -n 1)
  cov=$(grep -o 'cov: [0-9]* ft: [0-9]*' "$log" | tail -n 1)
  echo "$target: ${runs:-?} runs, ${cov:-no coverage line}"
}

failed=""
set -- $targets
while [ $# -gt 0 ]; do
  batch=""
  n=0
  while [ $# -gt 0 ] && [ "$n" -lt "$parallel" ]; do
    rm -f "$build/logs/$1.ok"
    ( if run_target "$1"; then touch "$build/logs/$1.ok"; fi ) &
    batch="$batch $1"
    n=$((n + 1))
    shift
  done
  wait
  for target in $batch; do
    if [ -f "$build/logs/$target.ok" ]; then
      summary "$target"
    else
      echo "$target: FINDING (log: $build/logs/$target.log)"
      grep -E 'ERROR|SUMMARY|Test unit written|artifact_prefix' "$build/logs/$target.log" | head -n 20 || true
      failed="$failed $target"
    fi
  done
done

if [ -n "$failed" ]; then
  echo "fuzzing found faults in:$failed"
  exit 1
fi
echo "fuzzing: no findings in $seconds s per target"
