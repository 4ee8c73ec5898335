#!/usr/bin/env bash
# Runs the updater under valgrind (memcheck) inside simulated appliances, over
# the main scenarios: a whole update, an update that fails its read-back and
# rolls back, the pre-update checks, the version hooks, the disk and recovery
# checks on a missing directory, and the usage text. Each run must end with
# the updater's own expected status and no memcheck error; definite and
# indirect leaks count as errors, memory still reachable at exit does not.
#
# Usage: valgrind.sh BUILD_DIR   (root needed)
set -euo pipefail
build=${1:?build dir}
bin=$build/bin
for prog in updater vos-appliance mkupdate; do
  [[ -x $bin/$prog ]] || { echo "valgrind: $bin/$prog missing" >&2; exit 2; }
done
command -v valgrind >/dev/null || { echo "valgrind: valgrind is not installed" >&2; exit 2; }
if [[ $(id -u) -ne 0 ]]; then
  echo "valgrind: the simulated appliance needs root" >&2
  exit 2
fi

work=$(mktemp -d /tmp/vos-valgrind.XXXXXX)
trap 'rm -rf "$work"' EXIT

# An update one build newer than the x86-raid preset's installed system.
source "$(dirname "$0")/../sim/sample_update.sh"
sample_update "$bin" "$work/update" 300000 200000 100

# The same update whose kernel no longer matches its checksum line: the
# boot partition is written, fails its read-back and is rolled back.
cp -r "$work/update" "$work/bad"
printf 'x' | dd of="$work/bad/zImage" bs=1 seek=1000 conv=notrunc status=none

vg=(valgrind -q --error-exitcode=97 --leak-check=full --show-leak-kinds=definite,indirect
    --errors-for-leak-kinds=definite,indirect --track-fds=no --log-file=/tmp/valgrind.%p)

runs=0 bad=0
# run NAME UPDATE_DIR EXPECTED -- ARGS...   (EXPECTED: statuses, or "nonzero"
# for a failure the run must report without valgrind or the launcher failing)
run() {
  local name=$1 upd=$2 expect=$3
  shift 4
  local out=$work/out-$name
  rm -rf "$out"
  local status=0
  "$bin/vos-appliance" --preset x86-raid -o "$out" -P "$upd=/volume1/@autoupdate" -C /volume1/@autoupdate \
    -e /tmp -- "${vg[@]}" /volume1/@autoupdate/updater "$@" >"$work/$name.log" 2>&1 || status=$?
  runs=$((runs + 1))
  # valgrind -q leaves an empty log per process when it finds nothing; no
  # log at all means it never ran.
  local logs
  if compgen -G "$out/files/tmp/valgrind.*" >/dev/null; then
    logs=$(cat "$out"/files/tmp/valgrind.*)
  else
    logs="no valgrind log was written"
  fi
  local want=no
  if [[ $expect == nonzero ]]; then
    # Not 97 (memcheck), 125 (no appliance) or 129-192 (killed by a signal).
    ((status != 0 && status != 97 && status != 125 && (status <= 128 || status > 192))) && want=yes
  elif [[ " $expect " == *" $status "* ]]; then
    want=yes
  fi
  if [[ $want == no ]] || [[ -n $logs ]]; then
    bad=$((bad + 1))
    printf 'valgrind: %-18s FAIL (status %s, expected one of: %s)\n' "$name" "$status" "$expect"
    [[ -n $logs ]] && printf '%s\n' "$logs" | head -n 60
    tail -n 20 "$work/$name.log"
  else
    printf 'valgrind: %-18s ok (status %s, no memcheck error)\n' "$name" "$status"
  fi
}

run update      "$work/update" "0"     -- 
run rollback    "$work/bad"    "nonzero" -- 
run precheck    "$work/update" "0 62"  -- -p
run hook-pre    "$work/update" "0"     -- -k pre
run hook-post   "$work/update" "0"     -- -k post
run disk-check  "$work/update" "nonzero"   -- -d /volume1/none
run recovery    "$work/update" "nonzero"   -- -a /volume1/none
run usage       "$work/update" "0"     -- -h

echo "valgrind: $runs runs, $bad with an unexpected status or a memcheck finding"
((bad == 0))
