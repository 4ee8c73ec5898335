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
# Each target's whole output goes to a log beside the build; a run that ends
# well shows its last lines (the final figures), a failing one shows its log
# whole, with the sanitizer's or libFuzzer's report, and fails the script.
logs="$build/fuzz-logs"
mkdir -p "$logs"
failed=()
for t in "${targets[@]}"; do
  name=$(basename "$t")
  corpus="$root/tests/fuzz/corpus/${name#fuzz_}"
  mkdir -p "$corpus"
  echo "fuzz: $name for ${seconds}s"
  status=0
  "$t" -max_total_time="$seconds" -runs="$runs" -print_final_stats=1 -artifact_prefix="$logs/$name-" "$corpus" \
    >"$logs/$name.log" 2>&1 || status=$?
  if ((status == 0)); then
    tail -n 12 "$logs/$name.log"
  else
    cat "$logs/$name.log"
    echo "fuzz: $name FAILED (status $status); log in $logs/$name.log"
    failed+=("$name")
  fi
done
if ((${#failed[@]} > 0)); then
  echo "fuzz: failed: ${failed[*]}"
  exit 1
fi
