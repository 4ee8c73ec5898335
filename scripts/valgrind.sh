#!/usr/bin/env bash
# Runs the updater under valgrind (memcheck) inside simulated appliances, over
# the main scenarios: a whole update, an update that fails its read-back and
# rolls back, the pre-update checks, the version hooks, the disk and recovery
# checks on a missing directory, the factory partition and BIOS modes, and the
# usage text. Each run must end with the updater's own status for the
# scenario and no memcheck error; definite and indirect leaks count as
# errors, memory still reachable at exit does not.
#
# First the check itself is shown able to fail: a planted program that leaks,
# and one that ends with another status than expected, must each be found.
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
prog=/volume1/@autoupdate/updater
# run NAME UPDATE_DIR EXPECTED -- ARGS...   (EXPECTED: the run's exit status)
run() {
  local name=$1 upd=$2 expect=$3
  shift 4
  local out=$work/out-$name
  rm -rf "$out"
  local status=0
  "$bin/vos-appliance" --preset x86-raid -o "$out" -P "$upd=/volume1/@autoupdate" -C /volume1/@autoupdate \
    -e /tmp -- "${vg[@]}" "$prog" "$@" >"$work/$name.log" 2>&1 || status=$?
  runs=$((runs + 1))
  # valgrind -q leaves an empty log per process when it finds nothing; no
  # log at all means it never ran.
  local logs
  if compgen -G "$out/files/tmp/valgrind.*" >/dev/null; then
    logs=$(cat "$out"/files/tmp/valgrind.*)
  else
    logs="no valgrind log was written"
  fi
  if [[ $status != "$expect" ]] || [[ -n $logs ]]; then
    bad=$((bad + 1))
    printf 'valgrind: %-18s FAIL (status %s, expected %s)\n' "$name" "$status" "$expect"
    [[ -n $logs ]] && printf '%s\n' "$logs" | head -n 60
    tail -n 20 "$work/$name.log"
  else
    printf 'valgrind: %-18s ok (status %s, no memcheck error)\n' "$name" "$status"
  fi
}

# The planted programs: each must be found, else the check cannot fail.
mkdir -p "$work/planted"
printf '%s\n' '#include <stdlib.h>' '#include <string.h>' \
  'int main(int argc, char **argv)' '{' '	char *lost = malloc(64);' '	strcpy(lost, "never freed");' \
  '	lost = NULL;' '	return argc > 1 ? atoi(argv[1]) : 0;' '}' >"$work/planted/leak.c"
printf '%s\n' '#include <stdlib.h>' 'int main(int argc, char **argv) { return argc > 1 ? atoi(argv[1]) : 0; }' \
  >"$work/planted/clean.c"
cc -g -O0 -o "$work/planted/leak" "$work/planted/leak.c"
cc -g -O0 -o "$work/planted/clean" "$work/planted/clean.c"
prog=/volume1/@autoupdate/leak
run planted-leak   "$work/planted" 0 -- 0
prog=/volume1/@autoupdate/clean
run planted-status "$work/planted" 0 -- 1
run planted-clean  "$work/planted" 0 -- 0
if ((bad != 2)); then
  echo "valgrind: the planted leak and the planted status must be found, and only they ($bad found)"
  exit 1
fi
echo "valgrind: the check finds the planted leak and the planted status"
runs=0 bad=0
prog=/volume1/@autoupdate/updater

run update      "$work/update" 0   --
run rollback    "$work/bad"    21  --
run precheck    "$work/update" 0   -- -p
run hook-pre    "$work/update" 0   -- -k pre
run hook-post   "$work/update" 0   -- -k post
run disk-check  "$work/update" 255 -- -d /volume1/none
run recovery    "$work/update" 255 -- -a /volume1/none
run factory     "$work/update" 0   -- -f /volume1/@autoupdate
run bios        "$work/update" 0   -- -b /volume1/@autoupdate
run usage       "$work/update" 0   -- -h

echo "valgrind: $runs runs, $bad with an unexpected status or a memcheck finding"
((bad == 0))
