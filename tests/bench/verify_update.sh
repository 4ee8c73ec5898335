#!/usr/bin/env bash
# Benchmark of vos-verify-update: verifying a signed update of about 200 MB
# against "b2sum -l 256" over the same files (the same BLAKE2b-256 digests,
# without the signature, the listing or the comparison), in alternating
# pairs with the files in the page cache; the ratio of the medians, goal at
# most 1.2. Then the verifier's peak resident memory with a 20 MB and a
# 200 MB update: goal flat, at most 8 MiB.
#
# Usage: verify_update.sh BUILD_DIR [PAIRS]
set -euo pipefail
build=${1:?build dir}
pairs=${2:-5}
bin=$build/bin
for prog in mkupdate vos-verify-update; do
  [[ -x $bin/$prog ]] || { echo "verify_update: $bin/$prog missing" >&2; exit 2; }
done
for tool in b2sum /usr/bin/time; do
  command -v "$tool" >/dev/null || { echo "verify_update: $tool missing" >&2; exit 2; }
done

work=$(mktemp -d /tmp/vos-verify-bench.XXXXXX)
trap 'rm -rf "$work"' EXIT
"$bin/mkupdate" --keygen "$work/release" >/dev/null
mkdir "$work/keys"
cp "$work/release.pub" "$work/keys/"

# An update of mb MB: the archive takes most of it, as in a real update; the
# boot files, a few packages and texts make the rest.
make_update() { # dir mb
  local d=$1 mb=$2
  mkdir -p "$d/packages/Base" "$d/packages/Storage" "$d/texts/enu"
  printf 'unique="tavology_x86_heron8p"\nmajorversion="7"\nminorversion="1"\nbuildnumber="25001"\n' >"$d/VERSION"
  head -c 3000000 /dev/urandom >"$d/zImage"
  head -c 1500000 /dev/urandom >"$d/rd.gz"
  head -c $((mb * 1000 * 1000 - 5000000)) /dev/urandom >"$d/hda1.tgz"
  for i in $(seq 1 20); do head -c 20000 /dev/urandom >"$d/packages/Base/part$i"; done
  printf 'package Storage 1.0\n' >"$d/packages/Storage/INFO"
  printf 'key="text"\n' >"$d/texts/enu/strings"
  "$bin/mkupdate" --sign "$work/release.key" "$d"
}
make_update "$work/u200" 200
make_update "$work/u20" 20

files=()
while IFS= read -r -d '' f; do files+=("$f"); done < <(cd "$work/u200" && find . -type f ! -path ./signature/MANIFEST ! -path ./signature/MANIFEST.sig -print0 | sort -z)

now() { date +%s%N; }
verify() { "$bin/vos-verify-update" -k "$work/keys" "$work/u200" >/dev/null; }
b2() { (cd "$work/u200" && b2sum -l 256 "${files[@]}" >/dev/null); }
# Warm the page cache; both read the same files.
verify
b2

declare -a tv tb
for ((i = 0; i < pairs; i++)); do
  t0=$(now); verify; t1=$(now); b2; t2=$(now)
  tv+=($(((t1 - t0) / 1000000)))
  tb+=($(((t2 - t1) / 1000000)))
done
median() { printf '%s\n' "$@" | sort -n | awk '{a[NR] = $1} END {print (NR % 2) ? a[(NR + 1) / 2] : (a[NR / 2] + a[NR / 2 + 1]) / 2}'; }
mv=$(median "${tv[@]}")
mb=$(median "${tb[@]}")
echo "verify_update: ${#files[@]} files, $(du -sm "$work/u200" | cut -f1) MB, $pairs pairs, load $(cut -d' ' -f1-3 /proc/loadavg)"
echo "  vos-verify-update (ms): ${tv[*]}"
echo "  b2sum -l 256      (ms): ${tb[*]}"
awk -v v="$mv" -v b="$mb" 'BEGIN {printf "  ratio of medians verify / b2sum: %.2f (goal at most 1.2)\n", v / b}'

peak() { /usr/bin/time -f %M "$bin/vos-verify-update" -k "$work/keys" "$1" 2>&1 >/dev/null | tail -n1; }
p20=$(peak "$work/u20")
p200=$(peak "$work/u200")
echo "  peak resident memory: 20 MB update ${p20} KiB, 200 MB update ${p200} KiB (goal flat, at most 8192 KiB)"
