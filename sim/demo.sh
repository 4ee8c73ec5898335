#!/usr/bin/env bash
# A whole update, start to finish, in a throwaway simulated appliance:
#
#   1. the appliance: an x86 RAID model with VOS 7.1 build 25000 installed;
#   2. an update one build newer (25001), built with tools/mkupdate;
#   3. `updater -p`, the pre-update checks the user interface runs before the
#      user confirms, and their verdict "/tmp/customized_reason"; then
#      `updater` run inside the appliance from the update's directory, the way
#      the upgrade service starts it, with a live bar drawn from the progress
#      file "/tmp/update.progress" (stage letter and percent);
#   4. what it left: the update log, the syslog lines, the new boot partition
#      checked against its checksum file, and the files staged for the next
#      boot.
#
# Exits 0 only when the update succeeded and every check holds.
# Usage: sim/demo.sh [BUILD_DIR]   (default: build, as `make demo` builds it)
set -euo pipefail
cd "$(dirname "$0")/.."
source sim/sample_update.sh
build=${1:-build}
bin=$build/bin

for prog in updater vos-appliance mkupdate; do
  if [[ ! -x $bin/$prog ]]; then
    echo "demo: $bin/$prog is missing; run 'make demo' (it builds everything first)" >&2
    exit 2
  fi
done
if [[ $(id -u) -ne 0 ]]; then
  echo "demo: the simulated appliance needs root (namespaces, loop devices, mounts)" >&2
  exit 2
fi

work=$(mktemp -d /tmp/vos-demo.XXXXXX)
trap 'rm -rf "$work"' EXIT

bold= plain=
if [[ -t 1 ]]; then
  bold=$(tput bold 2>/dev/null || true)
  plain=$(tput sgr0 2>/dev/null || true)
fi
section() { printf '\n%s== %s ==%s\n' "$bold" "$*" "$plain"; }
failures=()
check() { # check "what" command...
  local what=$1
  shift
  if "$@"; then
    printf '  [ok]   %s\n' "$what"
  else
    printf '  [FAIL] %s\n' "$what"
    failures+=("$what")
  fi
}

# ---------------------------------------------------------------- 1. appliance
section "1. The appliance"
cat <<'EOF'
  Preset x86-raid (sim/presets/x86-raid.json): an HERON8+ with VOS 7.1 build 25000,
  boot partitions /dev/tavoboot1 (factory, GRUB) and /dev/tavoboot2 (kernel,
  ramdisk, checksum.tavo), system partition /dev/md0 and data volume /volume1,
  all real loop-backed file systems in private namespaces; nothing of this
  machine is touched. It carries version 2 of the document suite (Tabulon),
  which the pre-update checks tell the user about.
EOF

# ---------------------------------------------------------------- 2. update
section "2. Building the update (tools/mkupdate)"
# A system archive that takes a moment to unpack (about 4 MB of text), so the
# bar has something to show; the pre-update checks' texts travel with it.
sample_update "$bin" "$work/update" 3000000 1500000 3900
echo "  $work/update, as the upgrade service unpacks it onto /volume1/@autoupdate:"
(cd "$work/update" && ls -l | sed -n '2,$p' | awk '{printf "    %10s  %s\n", $5, $9}')
echo "  VERSION:"
sed 's/^/    /' "$work/update/VERSION"

# ---------------------------------------------------------------- 3. run
# Runs inside the appliance: starts the updater in the background, draws the
# progress file until it ends, then gathers what the host shows afterwards.
cat >"$work/inside.sh" <<'EOF'
#!/bin/sh
out=/demo
mkdir -p $out
name() {
  case $1 in
  A) echo "analysis: version, platform, space" ;;
  P) echo "programming the boot partition" ;;
  C) echo "copying the system archive" ;;
  R) echo "ready: the next boot finishes the update" ;;
  S) echo "ready (silent)" ;;
  *) echo "?" ;;
  esac
}
bar() { # stage value: a percent, 0 once ready, minus the result on failure
  pct=$2 label="$2%"
  case $1 in R|S) pct=100 label=done ;; esac
  if [ "$2" -lt 0 ]; then pct=0 label="failed, result $((-$2))"; fi
  n=$((pct * 30 / 100))
  fill=$(printf '%*s' "$n" '' | tr ' ' '#')
  rest=$(printf '%*s' $((30 - n)) '' | tr ' ' '.')
  printf '  %s [%s%s] %5s  %s' "$1" "$fill" "$rest" "$label" "$(name "$1")"
}
tty=no
[ -t 1 ] && tty=yes

# The pre-update checks first, as the user interface runs them before the
# user confirms; their verdict is what the user would be shown.
./updater -p >$out/precheck.out 2>&1
echo $? >$out/precheck.status
cp /tmp/customized_reason $out/precheck.verdict 2>/dev/null

./updater >$out/updater.out 2>&1 &
pid=$!
last= laststage=
while :; do
  rec=$(cat /tmp/update.progress 2>/dev/null | tr -d ' ')
  if [ -n "$rec" ] && [ "$rec" != "$last" ]; then
    stage=${rec%%:*}
    pct=${rec#*:}
    pct=${pct%%:*}
    if [ $tty = yes ]; then
      [ -n "$laststage" ] && [ "$stage" != "$laststage" ] && printf '\n'
      printf '\r\033[K'
      bar "$stage" "$pct"
    else
      bar "$stage" "$pct"
      printf '\n'
    fi
    last=$rec laststage=$stage
  fi
  kill -0 $pid 2>/dev/null || break
  sleep 0.05
done
wait $pid
status=$?
[ $tty = yes ] && printf '\n'
echo $status >$out/status
cp /var/log/tavoupdate.log $out/update.log 2>/dev/null
cat /tmp/update.progress >$out/progress 2>/dev/null
logger -t demo -- "---- the update is over; what follows is the demo's own checking ----"

# The new boot partition, read back from the device, against its checksum file.
mkdir -p /tmp/verify/.tavo/patch
if mount -o ro -t ext2 /dev/tavoboot2 /tmp/verify/.tavo/patch; then
  ls -l /tmp/verify/.tavo/patch | sed -n '2,$p' >$out/boot.ls
  cp /tmp/verify/.tavo/patch/checksum.tavo $out/boot.checksum
  : >$out/boot.table
  while read -r crc size file rest; do
    case $crc in '#'*|'') continue ;; esac
    got=$(cd /tmp/verify/.tavo/patch && /usr/bin/cksum -o 3 "$file" 2>/dev/null)
    set -- $got
    if [ "$1" = "$crc" ] && [ "$2" = "$size" ]; then v=ok; else v=MISMATCH; fi
    printf '%-16s %12s %10s  %s\n' "$file" "$crc" "$size" "$v" >>$out/boot.table
  done <$out/boot.checksum
  # The program's own verifier, the one the update ran after writing.
  ./updater -a /tmp/verify >/dev/null 2>&1
  echo $? >$out/boot.verify
  umount /tmp/verify/.tavo/patch
else
  echo "cannot mount /dev/tavoboot2" >$out/boot.ls
  echo 1 >$out/boot.verify
fi

# What the next boot finds on the target volume.
ls -l /volume1 | sed -n '2,$p' | grep -v -e 'lost+found' -e '@autoupdate' >$out/staged.ls
cp /volume1/checksum.tavo $out/staged.checksum 2>/dev/null
( cd /volume1 && /usr/bin/cksum -o 3 TavoUpgrade.tar ) >$out/staged.cksum 2>/dev/null
[ -d /volume1/TavoUpgradePackages ] && ls -R /volume1/TavoUpgradePackages >$out/staged.packages
[ -e /volume1/tavob@ckup ] && echo present >$out/backup.left
exit $status
EOF

section "3. Running updater in the appliance"
cat <<'EOF'
  /volume1/@autoupdate/updater, started as root from the update's directory.
  The bar is read from /tmp/update.progress ("<stage>:<value>:"), as the appliance's
  user interface reads it: A analysis, P programming the boot partition (the new
  files are read back after a 5-second settle wait), C copying the system archive,
  R ready. Records written faster than the 50 ms polling show up merged.
EOF
set +e
"$bin/vos-appliance" --preset x86-raid -P "$work/update=/volume1/@autoupdate" -P "$work/inside.sh=/demo-inside.sh" \
  -j '{"files": {"/var/packages/Tabulon/INFO": "package=\"Tabulon\"\nversion=\"2.4.1\"\n"}}' \
  -C /volume1/@autoupdate -e /demo -o "$work/out" -- /bin/sh /demo-inside.sh
launcher=$?
set -e
d=$work/out/files/demo
precheck=$(cat "$d/precheck.status" 2>/dev/null || echo "?")
echo "  before the update, updater -p (the pre-update checks) exit status: $precheck"
echo "  (0: nothing to tell the user; 62: the user interface shows the verdict)"
echo "  its verdict, /tmp/customized_reason:"
sed 's/^/    /' "$d/precheck.verdict" 2>/dev/null || echo "    (none)"
status=$(cat "$d/status" 2>/dev/null || echo "?")
echo "  updater exit status: $status"

# ---------------------------------------------------------------- 4. report
section "4. Update log (/var/log/tavoupdate.log)"
sed 's/^/  /' "$d/update.log" 2>/dev/null || echo "  (none)"

section "5. Syslog of the run"
if [[ -f $work/out/syslog ]]; then
  sed -n '/---- the update is over/q;p' "$work/out/syslog" | sed 's/^/  /'
fi

section "6. The new boot partition (/dev/tavoboot2) against its checksum.tavo"
echo "  files on the partition:"
sed 's/^/    /' "$d/boot.ls" 2>/dev/null || true
echo "  each entry read back with 'cksum -o 3' (CRC, size):"
sed 's/^/    /' "$d/boot.table" 2>/dev/null || true
echo "  the updater's own verifier (updater -a on the mounted partition): exit $(cat "$d/boot.verify" 2>/dev/null || echo '?')"

section "7. Staged for the next boot (/volume1)"
sed 's/^/    /' "$d/staged.ls" 2>/dev/null || true
echo "  checksum.tavo beside it:"
sed 's/^/    /' "$d/staged.checksum" 2>/dev/null || true
if [[ -f $d/staged.packages ]]; then
  echo "  TavoUpgradePackages:"
  sed 's/^/    /' "$d/staged.packages"
fi

section "Checks"
check "the appliance was built and torn down (launcher status $launcher)" test "$launcher" -ne 125
docsuite=$(sed -n 's/^update_to_desko3="\(.*\)"$/\1/p' "$bin/texts/enu/strings")
check "updater -p has something to tell the user (exit 62)" test "$precheck" = 62
check "its verdict lets the update go on and names the document suite" \
  sh -c 'printf "can_continue=yes\nreason=%s<br>\n" "$1" | cmp -s - "$2"' sh "$docsuite" "$d/precheck.verdict"
check "updater exited 0" test "$status" = 0
check "the progress file ends at stage R, 0%" grep -q '^R:0:' "$d/progress"
check "the update log ends with the Congratulations line" \
  sh -c "tail -n1 '$d/update.log' | grep -q 'Congratulations!! The update has been completed!!'"
check "the boot partition holds the update's kernel" cmp -s "$work/update/zImage" "$work/out/devices/tavoboot2/zImage"
check "the boot partition holds the update's ramdisk" cmp -s "$work/update/rd.gz" "$work/out/devices/tavoboot2/rd.gz"
check "every checksum.tavo entry of the boot partition matches" \
  sh -c "test -s '$d/boot.table' && ! grep -q MISMATCH '$d/boot.table'"
check "the updater's verifier accepts the boot partition" test "$(cat "$d/boot.verify" 2>/dev/null)" = 0
check "the system archive is staged as TavoUpgrade.tar" grep -q ' TavoUpgrade.tar$' "$d/staged.ls"
check "its checksum line matches the staged file" \
  sh -c "read c s n <'$d/staged.cksum' && grep -q \"^\$c \$s TavoUpgrade.tar \" '$d/staged.checksum'"
check "the packages are staged as TavoUpgradePackages" test -f "$d/staged.packages"
check "the backup of the old boot files (tavob@ckup) was removed" test ! -e "$d/backup.left"
check "the boot lock's install counter is back at 0" sh -c "head -n1 '$work/out/install_flag' | grep -qx 0"

if ((${#failures[@]})); then
  printf '\n%sdemo: FAILED (%d check(s))%s\n' "$bold" "${#failures[@]}" "$plain"
  exit 1
fi
printf '\n%sdemo: the update from build 25000 to 25001 succeeded and every check holds.%s\n' "$bold" "$plain"
