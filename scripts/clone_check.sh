#!/usr/bin/env bash
# A checkout wherever it lives: a fresh clone of this checkout's HEAD in a
# directory under /var/tmp whose name holds a blank builds and runs one test
# in the simulated appliance, and a short fuzz smoke of the cluster
# membership target (whose private view covers /var) on the clone's corpus.
# Usage: clone_check.sh FUZZ_BUILD_DIR [SECONDS]   (root needed)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
fuzz_build=$(cd "${1:?fuzz build dir}" && pwd)
seconds=${2:-5}
jobs=${JOBS:-$(nproc)}
base=${VOS_CLONE_CHECK_DIR:-/var/tmp}

dir=$(mktemp -d "$base/vos clone.XXXXXX")
trap 'rm -rf "$dir"' EXIT
clone="$dir/src tree"
echo "clone_check: cloning into $clone"
git clone -q "$root" "$clone"
cd "$clone"

cmake --preset default >/dev/null
cmake --build --preset default -j "$jobs" --target sysinfo_appliance_test >/dev/null
ctest --preset default -R '^appliance\.sysinfo_appliance_test$' --no-tests=error

echo "clone_check: fuzz_cluster_member for ${seconds}s from $clone"
"$fuzz_build/bin/fuzz_cluster_member" -max_total_time="$seconds" -print_final_stats=1 \
  "$clone/tests/fuzz/corpus/cluster_member" >"$dir/fuzz.log" 2>&1 || {
  tail -n 20 "$dir/fuzz.log"
  echo "clone_check: the fuzz smoke failed from $clone" >&2
  exit 1
}
tail -n 3 "$dir/fuzz.log"
echo "clone_check: passed in $clone"
