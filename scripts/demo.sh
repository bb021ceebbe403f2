#!/bin/sh
# Installs what is missing, builds the programs and runs the system's main
# job on small samples: every program codes a sample and restores it, the
# sizes are printed and the restored file must be identical to the original.
set -eu
cd "$(dirname "$0")/.."
root=$(pwd)
# What the programs' build needs.
sh scripts/install-deps.sh
jobs=$(nproc 2>/dev/null || echo 4)
# The programs only: the main job needs no test framework.
cmake -S . -B build/demo -DCMAKE_BUILD_TYPE=Release -DBENCH_TESTS=OFF
cmake --build build/demo -j "$jobs"
bin="$root/build/demo/bin"

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failures=0

size() { wc -c < "$1" | tr -d ' '; }

# check NAME ORIGINAL RESTORED CODED...: prints the sizes and compares.
check() {
  name=$1 original=$2 restored=$3
  shift 3
  coded=0
  for f in "$@"; do coded=$((coded + $(size "$f"))); done
  if cmp -s "$original" "$restored"; then verdict="identical"; else verdict="DIFFERENT"; failures=$((failures + 1)); fi
  printf '%-9s %-28s %9s bytes -> %9s bytes, restored %s\n' "$name" "$(basename "$original")" "$(size "$original")" "$coded" "$verdict"
}

if [ -x "$bin/filecopy" ]; then
  "$bin/filecopy" --input README.md --output "$work/README.copy" --output-format jpc
  check filecopy README.md "$work/README.copy" "$work/README.copy"
fi

if [ -x "$bin/pramo" ]; then
  cat $(git ls-files '*.cpp' '*.h' 2>/dev/null || find . -name '*.cpp' -not -path './build/*') > "$work/sources.txt"
  "$bin/pramo" e "$work/sources.txt" "$work/sources.pramo" >/dev/null
  "$bin/pramo" d "$work/sources.pramo" "$work/sources.out" >/dev/null
  check pramo "$work/sources.txt" "$work/sources.out" "$work/sources.pramo"
fi

if [ -x "$bin/tolva" ]; then
  "$bin/tolva" e samples/sample.pgm "$work/sample.tolva"
  "$bin/tolva" d "$work/sample.tolva" "$work/sample.out.pgm"
  check tolva samples/sample.pgm "$work/sample.out.pgm" "$work/sample.tolva"
fi

if [ -x "$bin/vesk" ] && [ -x "$bin/j2kcoder" ]; then
  # vesk keeps its JPEG-2000 side files in the current directory.
  mkdir "$work/vesk"
  (cd "$work/vesk" && "$bin/vesk" -e "$root/samples/sample.ppm" code.bin && "$bin/vesk" -d code.bin out.ppm)
  check vesk samples/sample.ppm "$work/vesk/out.ppm" "$work/vesk/code.bin" \
    "$work/vesk/coded_Y.jpc" "$work/vesk/coded_U0.jpc" "$work/vesk/coded_V0.jpc"
fi

for program in filecopy pramo tolva vesk j2kcoder; do
  [ -x "$bin/$program" ] || { echo "$program: not built"; failures=$((failures + 1)); }
done
if [ "$failures" -ne 0 ]; then
  echo "demo: $failures failure(s)"
  exit 1
fi
echo "demo: every sample restored exactly"
