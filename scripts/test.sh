#!/bin/sh
# Installs what is missing, builds the Release and the sanitizer configuration
# and runs the whole test suite in both, then fuzzes every reader and decoder
# for a minute and runs the benchmark on a small subset.
set -eu
cd "$(dirname "$0")/.."
# The build, the test framework and the interpreter of the cross-program checks; strace for the
# fault sweep over the output paths and for vesk's tests that kill it at each rename of an encoding's
# last step; acl, attr and e2fsprogs for the attributes the output checks set.
sh scripts/install-deps.sh libgtest-dev python3 strace acl attr e2fsprogs
jobs=$(nproc 2>/dev/null || echo 4)

cmake -S . -B build/release -DCMAKE_BUILD_TYPE=Release -DBENCH_TESTS=ON
cmake --build build/release -j "$jobs"
ctest --test-dir build/release --no-tests=error --output-on-failure -j "$jobs"

cmake -S . -B build/asan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DBENCH_SANITIZE=ON -DBENCH_TESTS=ON
cmake --build build/asan -j "$jobs"
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  ctest --test-dir build/asan --no-tests=error --output-on-failure -j "$jobs"

# Every reader and decoder under coverage-guided fuzzing for a minute each; any finding fails.
sh scripts/fuzz.sh 60

# The benchmark on a small subset, so that it keeps working: every row must restore exactly and
# every own codec's coded sizes must be the expected ones (its set-up installs Python and the peer
# tools), then the checks of its script.
sh bench/run.sh --quick
python3 -m unittest bench/test_bench.py

echo "all checks passed: unit and program tests (Release, sanitizers), fuzzing, benchmark (quick run, sizes as expected)"
