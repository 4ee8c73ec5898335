#!/usr/bin/env bash
# Paired end-to-end benchmark of a whole update in the simulated appliance:
#
#   updater   - the real program applying an update whose system archive is
#               about 200 MB (xz-compressed tar), of two kinds: incompressible
#               bytes (xz stores them, so decompressing costs nothing) and a
#               system tree (about 200 MB of this machine's /usr, picked once
#               and kept in VOS_BENCH_CACHE, default /var/tmp/vos-bench-cache,
#               packed by mkupdate as a release is), which compresses 3 to 5
#               times and whose decompression is the longest step;
#   baseline  - a plain shell script in an identical appliance doing the same
#               work by hand: back up the boot files and sync, copy the new
#               ones, read them back with cksum, the migration copy, the same
#               "xz -cd" of the archive, the same cksum of the staged tar, the
#               companions, the clean-up, and last a sync of the volume: the
#               updater reports success only once the staged files are on
#               disk, so the script's work is done when they are too. The
#               script's time before that sync is given beside it.
#
# Both are timed inside the appliance (its set-up is not counted), in
# alternating pairs; the updater's fixed 5-second settle wait before reading
# the boot partition back is subtracted. For the system tree, the staging
# step alone (from the start of the decompression to the checksum run on the
# staged tar, from strace's timestamps) against a single-threaded "xz -cd" of
# the same archive to the same volume, in alternating pairs, and the peak
# memory (VmHWM) of the xz process in each. Then, in separate runs, the peak
# resident memory (VmHWM) of the updater process with a 20 MB and a 200 MB
# archive, and the delay between xz exiting and the updater starting the
# next step of the staging (the cksum of the staged tar), from strace's
# timestamps.
#
# Usage: update_e2e.sh BUILD_DIR [PAIRS]   (root needed; about ten minutes with
# the default five pairs)
set -euo pipefail
build=${1:?build dir}
# Five pairs: the median of three moved by a few hundredths from run to run.
pairs=${2:-5}
bin=$build/bin
for prog in updater vos-appliance mkupdate; do
  [[ -x $bin/$prog ]] || { echo "update_e2e: $bin/$prog missing" >&2; exit 2; }
done
if [[ $(id -u) -ne 0 ]]; then
  echo "update_e2e: skipped (the simulated appliance needs root)"
  exit 0
fi

work=$(mktemp -d /tmp/vos-bench.XXXXXX)
trap 'rm -rf "$work"' EXIT
cache=${VOS_BENCH_CACHE:-/var/tmp/vos-bench-cache}

# An update whose archive holds about mb MB of incompressible data and some
# text, packed with a fast xz level.
make_update() { # dir mb
  local out=$1 mb=$2 src=$work/src-$2
  mkdir -p "$src/boot" "$src/root/usr/lib/vos" "$src/root/usr/share" "$src/pkg/Base"
  head -c 3000000 /dev/urandom >"$src/boot/zImage"
  head -c 1500000 /dev/urandom >"$src/boot/rd.gz"
  printf '3581447226 2048 grub.cfg\n' >"$src/boot/grub_cksum.tavo"
  printf 'base\n' >"$src/pkg/Base/INFO"
  "$bin/mkupdate" -o "$out" -B "$src/boot" -r "$src/pkg" --packages "$src/pkg" -u tavology_x86_heron8p \
    -M 7 -m 1 -n 25001 -V 7.1 --updater "$bin/updater" >/dev/null
  head -c $((mb * 1000 * 1024)) /dev/urandom >"$src/root/usr/lib/vos/image.bin"
  # Some text that compresses, as a system's configuration does.
  for i in $(seq 1 200); do cat "$0"; done >"$src/root/usr/share/text"
  tar cf "$src/root.tar" -C "$src/root" .
  xz -0 -T2 -c "$src/root.tar" >"$out/hda1.tgz"
  local kb=$(( ($(stat -c %s "$src/root.tar") + 1023) / 1024 ))
  sed -i "s/^extractsize=.*/extractsize=\"$kb\"/" "$out/VERSION"
  rm -rf "$src"
}

# About 200 MB of this machine's programs, libraries and data, files that are
# compressed already left out; picked in a fixed pseudo-random order once and
# kept in the cache.
system_tree() {
  local tree=$cache/usr-tree
  if [[ ! -f $cache/usr-tree.done ]]; then
    echo "   picking about 200 MB of /usr for $tree (once)" >&2
    rm -rf "$tree" && mkdir -p "$tree"
    find /usr/bin /usr/lib/x86_64-linux-gnu /usr/share -xdev -type f -size -16M \
      \! -regex '.*\.\(gz\|xz\|bz2\|zst\|lz4\|zip\|jar\|png\|jpg\|jpeg\|gif\|svgz\|woff2?\|tgz\|deb\|whl\|mo\|pyc\)$' \
      -print0 2>/dev/null | sort -z | shuf -z --random-source=<(yes) | xargs -0 stat -c '%s %n' 2>/dev/null |
      awk -v lim=$((200 * 1000 * 1024)) '{ s += $1; if (s > lim) exit; sub(/^[0-9]+ /, ""); print }' >"$cache/usr-tree.list"
    tar -cf - -T "$cache/usr-tree.list" 2>/dev/null | tar -xf - -C "$tree"
    touch "$cache/usr-tree.done"
  fi
  echo "$tree"
}

# An update whose archive mkupdate packs from the system tree, kept in the
# cache for this mkupdate and this updater program.
make_update_tree() { # -> prints the update directory
  local tree key out src=$work/src-tree
  tree=$(system_tree)
  # Packed again for another mkupdate or updater program (the update carries
  # the updater that runs it) or another platform.
  key=$({ sha256sum <"$bin/mkupdate"; sha256sum <"$bin/updater"; echo tavology_x86_heron8p; } | sha256sum | cut -c1-16)
  out=$cache/update-$key
  if [[ ! -d $out ]]; then
    echo "   packing the system tree with mkupdate (once per mkupdate and updater build)" >&2
    rm -rf "$cache"/update-* "$src"
    mkdir -p "$src/boot" "$src/pkg/Base"
    head -c 3000000 /dev/urandom >"$src/boot/zImage"
    head -c 1500000 /dev/urandom >"$src/boot/rd.gz"
    printf '3581447226 2048 grub.cfg\n' >"$src/boot/grub_cksum.tavo"
    printf 'base\n' >"$src/pkg/Base/INFO"
    "$bin/mkupdate" -o "$out.tmp" -B "$src/boot" -r "$tree" --packages "$src/pkg" -u tavology_x86_heron8p \
      -M 7 -m 1 -n 25001 -V 7.1 --updater "$bin/updater" >/dev/null
    mv "$out.tmp" "$out"
    rm -rf "$src"
  fi
  echo "$out"
}

# The same work as the updater's default mode, by hand.
cat >"$work/baseline.sh" <<'EOF'
#!/bin/sh
set -e
cd /volume1/@autoupdate
t0=$(date +%s%N)
mkdir -p /tmp/bootmnt /tmpRoot
mount -t ext2 /dev/tavoboot2 /tmp/bootmnt
mkdir -p /volume1/tavob@ckup
for f in zImage rd.gz grub_cksum.tavo checksum.tavo; do cp -f /tmp/bootmnt/$f /volume1/tavob@ckup/; done
sync
: >/tmp/checksum.tavo.tmp
for f in zImage rd.gz grub_cksum.tavo; do
  grep -i "$f" checksum.tavo >>/tmp/checksum.tavo.tmp
  cp -f $f /tmp/bootmnt/
done
cp -f /tmp/checksum.tavo.tmp /tmp/bootmnt/checksum.tavo
umount /tmp/bootmnt
mount -t ext2 /dev/tavoboot2 /tmp/bootmnt
for f in zImage rd.gz grub_cksum.tavo; do (cd /tmp/bootmnt && /usr/bin/cksum -o 3 $f >/tmp/cksum.tmp); done
umount /tmp/bootmnt
mount /dev/md0 /tmpRoot
mkdir -p /tmpRoot/.tavo/patch
for f in VERSION grub_cksum.tavo rd.gz updater zImage; do cp -f $f /tmpRoot/.tavo/patch/; done
cp -f checksum.tavo /tmpRoot/.tavo/patch/
umount /tmpRoot
/usr/bin/xz -cd hda1.tgz >/volume1/TavoUpgrade.tar
(cd /volume1 && /usr/bin/cksum -o 3 TavoUpgrade.tar >/volume1/checksum.tavo)
mv -f packages /volume1/TavoUpgradePackages
rm -rf /volume1/tavob@ckup
t1=$(date +%s%N)
sync -f /volume1
t2=$(date +%s%N)
echo "elapsed_ns $((t2 - t0))"
echo "before_sync_ns $((t1 - t0))"
EOF

cat >"$work/updater.sh" <<'EOF'
#!/bin/sh
cd /volume1/@autoupdate
t0=$(date +%s%N)
./updater >/dev/null 2>&1
st=$?
t1=$(date +%s%N)
echo "elapsed_ns $((t1 - t0))"
exit $st
EOF

# Peak resident memory of the updater process itself (children are other
# processes), sampled from /proc until it ends.
cat >"$work/rss.sh" <<'EOF'
#!/bin/sh
cd /volume1/@autoupdate
./updater >/dev/null 2>&1 &
pid=$!
hwm=0
while kill -0 $pid 2>/dev/null; do
  v=$(sed -n 's/^VmHWM:[[:space:]]*\([0-9]*\) kB/\1/p' /proc/$pid/status 2>/dev/null)
  [ -n "$v" ] && hwm=$v
  sleep 0.02
done
wait $pid
st=$?
echo "vmhwm_kb $hwm"
exit $st
EOF

# The updater under strace, following its children: when xz exits and when
# the updater starts the cksum of the staged archive.
cat >"$work/delay.sh" <<'EOF'
#!/bin/sh
cd /volume1/@autoupdate
strace -f --seccomp-bpf -qq -ttt -e trace=execve,exit_group -e signal=none -o /tmp/st ./updater >/dev/null 2>&1
st=$?
xzpid=$(grep 'execve("/usr/bin/xz"' /tmp/st | head -n1 | awk '{print $1}')
t1=$(awk -v p="$xzpid" '$1 == p && /exit_group/ {print $2; exit}' /tmp/st)
t2=$(grep 'execve("/usr/bin/cksum", \["/usr/bin/cksum", "-o", "3", "TavoUpgrade.tar"' /tmp/st | head -n1 | awk '{print $2}')
echo "xz_exit $t1"
echo "cksum_start $t2"
exit $st
EOF

# The staging step of the updater, from strace's timestamps: from the shell
# that runs xz starting to the checksum run on the staged tar; and the peak
# memory of the xz process, sampled from /proc while it runs.
cat >"$work/staging.sh" <<'EOF'
#!/bin/sh
cd /volume1/@autoupdate
strace -f --seccomp-bpf -qq -ttt -e trace=execve -e signal=none -o /tmp/st ./updater >/dev/null 2>&1 &
hwm=0
while [ -z "$(pgrep -x xz)" ] && kill -0 $! 2>/dev/null; do sleep 0.01; done
xzpid=$(pgrep -x xz | head -n1)
while [ -n "$xzpid" ] && kill -0 "$xzpid" 2>/dev/null; do
  v=$(sed -n 's/^VmHWM:[[:space:]]*\([0-9]*\) kB/\1/p' /proc/$xzpid/status 2>/dev/null)
  [ -n "$v" ] && hwm=$v
  sleep 0.02
done
wait $!
st=$?
# The shell is given the command with "exec " in front: it becomes xz.
t1=$(grep 'execve("/bin/sh", \["sh", "-c", "\(exec \)\{0,1\}/usr/bin/xz -cd' /tmp/st | head -n1 | awk '{print $2}')
t2=$(grep 'execve("/usr/bin/cksum", \["/usr/bin/cksum", "-o", "3", "TavoUpgrade.tar"' /tmp/st | head -n1 | awk '{print $2}')
[ -n "$t1" ] && [ -n "$t2" ] || { echo "staging: the shell running xz or the cksum run missing from the trace" >&2; exit 3; }
# %.0f, not %d: awk's %d stops at 2^31 - 1, 2.147 s in nanoseconds.
echo "elapsed_ns $(awk -v a="$t1" -v b="$t2" 'BEGIN { printf "%.0f", (b - a) * 1e9 }')"
echo "vmhwm_kb $hwm"
exit $st
EOF

# The raw tool: one thread, the same archive, the same volume.
cat >"$work/xzalone.sh" <<'EOF'
#!/bin/sh
cd /volume1/@autoupdate
t0=$(date +%s%N)
/usr/bin/xz -cd -T1 hda1.tgz >/volume1/TavoUpgrade.tar &
xzpid=$!
hwm=0
while kill -0 $xzpid 2>/dev/null; do
  v=$(sed -n 's/^VmHWM:[[:space:]]*\([0-9]*\) kB/\1/p' /proc/$xzpid/status 2>/dev/null)
  [ -n "$v" ] && hwm=$v
  sleep 0.02
done
wait $xzpid
st=$?
t1=$(date +%s%N)
echo "elapsed_ns $((t1 - t0))"
echo "vmhwm_kb $hwm"
exit $st
EOF

run() { # script update-dir -> prints the script's output; fails when the run fails
  local script=$1 upd=$2 st=0
  "$bin/vos-appliance" --preset x86-raid -j '{"volumes":[{"mount":"/volume1","size_mb":1200}]}' \
    -P "$upd=/volume1/@autoupdate" -P "$work/$script=/bench.sh" -o "$work/out" -- /bin/sh /bench.sh || st=$?
  rm -rf "$work/out"
  # A failed run has no figure to give: the benchmark stops.
  if ((st != 0)); then echo "update_e2e: $script with $upd ended with $st" >&2; fi
  return $st
}

value() { sed -n "s/^$1 //p"; }

echo "== update_e2e: building updates with 20 MB and 200 MB archives"
make_update "$work/upd200" 200
make_update "$work/upd20" 20
updtree=$(make_update_tree)
ls -l "$work/upd200/hda1.tgz" "$work/upd20/hda1.tgz" "$updtree/hda1.tgz" | awk '{printf "   %s %d bytes\n", $9, $5}'
printf '   system tree: %s KB unpacked, %s blocks\n' "$(sed -n 's/^extractsize="\(.*\)"/\1/p' "$updtree/VERSION")" \
  "$(xz --robot -l "$updtree/hda1.tgz" | awk '$1 == "totals" {print $3}')"

median() { printf '%s\n' "$@" | sort -n | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}'; }
secs() { awk -v x="$1" 'BEGIN{printf "%.3f", x/1e9}'; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.3f", a / b }'; }

for kind in incompressible tree; do
  if [[ $kind == tree ]]; then upd=$updtree; else upd=$work/upd200; fi
  echo "== update_e2e: $pairs pairs, updater vs baseline script (200 MB $kind archive; load $(cut -d' ' -f1-3 /proc/loadavg))"
  ratios=()
  unsynced=()
  for i in $(seq 1 "$pairs"); do
    u=$(run updater.sh "$upd" | value elapsed_ns)
    bo=$(run baseline.sh "$upd")
    b=$(echo "$bo" | value elapsed_ns)
    bn=$(echo "$bo" | value before_sync_ns)
    ur=$((u - 5000000000))
    r=$(ratio "$ur" "$b")
    rn=$(ratio "$ur" "$bn")
    ratios+=("$r")
    unsynced+=("$rn")
    printf '   pair %d: updater %s s (%s s without the 5 s settle wait), baseline %s s (%s s before its sync), ratio %s (%s)\n' \
      "$i" "$(secs "$u")" "$(secs "$ur")" "$(secs "$b")" "$(secs "$bn")" "$r" "$rn"
  done
  echo "   median ratio updater/baseline ($kind archive): $(median "${ratios[@]}") (goal: at most 1.00)"
  echo "   median ratio updater/baseline before its sync ($kind archive): $(median "${unsynced[@]}")"
done

echo "== update_e2e: $pairs pairs, the updater's staging vs single-threaded xz -cd (system tree; load $(cut -d' ' -f1-3 /proc/loadavg))"
ratios=()
memratios=()
for i in $(seq 1 "$pairs"); do
  so=$(run staging.sh "$updtree")
  xo=$(run xzalone.sh "$updtree")
  s=$(echo "$so" | value elapsed_ns)
  x=$(echo "$xo" | value elapsed_ns)
  sm=$(echo "$so" | value vmhwm_kb)
  xm=$(echo "$xo" | value vmhwm_kb)
  r=$(ratio "$s" "$x")
  m=$(awk -v s="$sm" -v x="$xm" 'BEGIN { printf "%.2f", (x > 0 ? s / x : 0) }')
  ratios+=("$r")
  memratios+=("$m")
  printf '   pair %d: staging %s s (xz peak %s KiB), xz -cd -T1 %s s (peak %s KiB), ratio %s, memory ratio %s\n' \
    "$i" "$(secs "$s")" "$sm" "$(secs "$x")" "$xm" "$r" "$m"
done
echo "   median staging ratio: $(median "${ratios[@]}") (goal: at most 0.65)"
echo "   median xz peak memory ratio, staging/one thread: $(median "${memratios[@]}") (goal: at most 2)"

echo "== update_e2e: peak resident memory of updater"
for mb in 20 200; do
  kb=$(run rss.sh "$work/upd$mb" | value vmhwm_kb)
  printf '   %3d MB archive: VmHWM %d KiB (%.2f MiB; goal: at most 8 MiB, flat)\n' "$mb" "$kb" \
    "$(awk -v k="$kb" 'BEGIN{print k/1024}')"
done

echo "== update_e2e: delay from xz exiting to the staging going on"
out=$(run delay.sh "$work/upd200")
t1=$(echo "$out" | value xz_exit)
t2=$(echo "$out" | value cksum_start)
awk -v a="$t1" -v b="$t2" 'BEGIN { printf "   %.1f ms (under strace -f; goal: at most 50 ms)\n", (b - a) * 1000 }'
