#!/usr/bin/env bash
# Runs every libFuzzer target of a build for a number of seconds each, on its
# corpus in tests/fuzz/corpus/<target>/ (grown corpora are kept in the tree).
# Usage: fuzz.sh BUILD_DIR SECONDS [RUNS]
# With RUNS, a target stops after that many executions or SECONDS, whichever
# comes first (the campaign: make fuzz FUZZ_SECONDS=3600 FUZZ_RUNS=10000000).
set -euo pipefail
build=${1:?build dir}
seconds=${2:-60}
runs=${3:--1}
root=$(cd "$(dirname "$0")/.." && pwd)
shopt -s nullglob
targets=("$build"/bin/fuzz_*)
if ((${#targets[@]} == 0)); then
  echo "fuzz: no fuzz targets built yet"
  exit 0
fi
for t in "${targets[@]}"; do
  name=$(basename "$t")
  corpus="$root/tests/fuzz/corpus/${name#fuzz_}"
  mkdir -p "$corpus"
  echo "fuzz: $name for ${seconds}s"
  "$t" -max_total_time="$seconds" -runs="$runs" -print_final_stats=1 "$corpus" 2>&1 | tail -n 12
done
