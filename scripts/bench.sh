#!/usr/bin/env bash
# Runs every benchmark program of a build.
# Usage: bench.sh BUILD_DIR
set -euo pipefail
build=${1:?build dir}
shopt -s nullglob
benches=("$build"/bin/bench_*)
if ((${#benches[@]} == 0)); then
  echo "bench: no benchmarks built yet"
  exit 0
fi
for b in "${benches[@]}"; do
  echo "== $(basename "$b")"
  "$b" --benchmark_min_time=0.2
done
# The paired end-to-end run of a whole update in the simulated appliance.
echo "== update_e2e"
bash "$(dirname "$0")/../tests/bench/update_e2e.sh" "$build"
# Verifying a signed update against b2sum over the same files, and its memory.
echo "== verify_update"
bash "$(dirname "$0")/../tests/bench/verify_update.sh" "$build"
