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
out=$(mktemp /tmp/vos-bench-out.XXXXXX)
trap 'rm -f "$out"' EXIT
for b in "${benches[@]}"; do
  echo "== $(basename "$b")"
  "$b" --benchmark_min_time=0.2 --benchmark_out="$out" --benchmark_out_format=csv
  if [[ $(basename "$b") == bench_kv_lookup ]]; then
    # The lookup of the last line against grep's scan of the file: grep's
    # processor time for the last line less that for the first line (its
    # process start), both per run.
    awk -F, '{ gsub(/"/, "", $1); cpu[$1] = $NF }
      END {
        scan = cpu["BM_GrepM1/99999"] - cpu["BM_GrepM1/1"]
        if (scan <= 0) { print "   lookup ratio: grep scan not measurable"; exit }
        printf "   lookup ratio (processor time, last line): %.2f of grep'"'"'s scan (%.0f us against %.0f us; goal: at most 1.0)\n", \
          cpu["BM_KLIBCFileGetKeyValue/99999"] / scan, cpu["BM_KLIBCFileGetKeyValue/99999"], scan
      }' "$out"
  fi
done
echo "   load average: $(cut -d' ' -f1-3 /proc/loadavg)"
# The paired end-to-end run of a whole update in the simulated appliance.
echo "== update_e2e"
bash "$(dirname "$0")/../tests/bench/update_e2e.sh" "$build"
# Verifying a signed update against b2sum over the same files, and its memory.
echo "== verify_update"
bash "$(dirname "$0")/../tests/bench/verify_update.sh" "$build"
