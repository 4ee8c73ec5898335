#!/usr/bin/env bash
# vos-rehearse end to end: a good signed update over every preset (JSON
# report), the same on a dual-head platform (whose migration copy fails on
# any top-level file that checksum.tavo does not list), an update the
# appliance refuses, and a signed update changed after signing.
# Usage: rehearse_test.sh BUILD_DIR SOURCE_DIR
set -u
build=$1 src=$2
bin=$build/bin
if [[ $(id -u) -ne 0 ]]; then
  echo "rehearse: skipped (the simulated appliance needs root)"
  exit 0
fi
source "$src/sim/sample_update.sh"
work=$(mktemp -d /tmp/vos-rehearse-test.XXXXXX)
trap 'rm -rf "$work"' EXIT
status=0
fail() {
  echo "FAIL: $*" >&2
  status=1
}

sample_update "$bin" "$work/upd" 200000 100000 200 || { echo "FAIL: building the update" >&2; exit 1; }
mkdir "$work/keys"
"$bin/mkupdate" --keygen "$work/release" >/dev/null && cp "$work/release.pub" "$work/keys/" &&
  "$bin/mkupdate" --sign "$work/release.key" "$work/upd" || { echo "FAIL: signing" >&2; exit 1; }

# 1. Every preset, signature checked, JSON for a pipeline.
"$bin/vos-rehearse" -k "$work/keys" --json "$work/upd" >"$work/all.json" 2>"$work/all.err"
rc=$?
[[ $rc -eq 0 ]] || { fail "good update: exit $rc"; cat "$work/all.err" >&2; }
want_presets=$(cd "$src/sim/presets" && ls *.json | sed 's/\.json$//' | tr '\n' ' ')
got_presets=$(jq -r '[.presets[].preset] | join(" ")' "$work/all.json")
[[ "$got_presets " == "$want_presets" ]] || fail "presets in the report: '$got_presets', want '$want_presets'"
[[ $(jq -r .ok "$work/all.json") == true ]] || fail "report not ok"
# The update is for the RAID model: the other platform's preset is skipped, not failed.
[[ $(jq -r '.presets[] | select(.preset == "x86-nonraid") | .status' "$work/all.json") == skipped ]] ||
  fail "x86-nonraid is not skipped"
complete=$(awk -F'|' '$2 ~ /^ 0 $/ {gsub(/^ +| +$/, "", $3); print $3; exit}' "$src/docs/exit-status.md")
bad=$(jq -r --arg complete "$complete" '.presets[] | select(.status != "skipped") |
  select(.status != "ok" or .verify.status != 0 or .result.code != 0 or .result.meaning != $complete
         or (.progress | last) != "R:0:" or .boot_partition.verified != true or .boot_partition.updater_a != 0
         or (.boot_partition.files | length) != 3 or .staged.verified != true
         or (.staged.files | map(.name) | index("TavoUpgrade.tar")) == null
         or .boot_lock_free != true or .install_counter != 0
         or (.update_log | last | test("Congratulations")) != true
         or (.syslog_warnings_errors | length) == 0) | .preset' "$work/all.json")
[[ -z $bad ]] || fail "presets whose record is not a clean success: $bad"
[[ $(jq -r '.presets[] | select(.preset == "network-install") | .precheck' "$work/all.json") == null ]] ||
  fail "updater -p ran on a network install"
for p in $want_presets; do
  grep -q "^\[[0-9]/[0-9]\] $p: \(ok\|skipped\)" "$work/all.err" || fail "no progress line for $p"
done

# 2. A dual-head platform: the signature directory does not disturb the
# migration copy, whose failure there ends the update with 61.
printf '{"platform": {"support_dual_head": "yes"}}\n' >"$work/dual.json"
"$bin/vos-rehearse" -p x86-raid -s "$work/dual.json" -k "$work/keys" "$work/upd" >"$work/dual.out" 2>&1 ||
  { fail "signed update on a dual-head platform"; cat "$work/dual.out" >&2; }

# 3. Refused by the appliance: the same build as installed.
cp -a "$work/upd" "$work/same"
rm -rf "$work/same/signature"
sed -i 's/^buildnumber=.*/buildnumber="25000"/' "$work/same/VERSION"
"$bin/vos-rehearse" -p x86-raid "$work/same" >"$work/same.out" 2>"$work/same.err"
rc=$?
[[ $rc -eq 1 ]] || fail "same build: exit $rc, want 1"
ten=$(awk -F'|' '$2 ~ /^ 10 $/ {gsub(/^ +| +$/, "", $3); print $3; exit}' "$src/docs/exit-status.md")
grep -qxF "x86-raid: result 10: $ten" "$work/same.out" || { fail "no reason line for the refusal"; cat "$work/same.out" >&2; }
grep -qE "^x86-raid +- +[a-z]+ +10 $(cut -c1-20 <<<"$ten")" "$work/same.out" || fail "no table row with result 10"
grep -qx "vos-rehearse: FAILED" "$work/same.out" || fail "no FAILED line"
grep -q '^\[1/1\] x86-raid: FAILED: result 10' "$work/same.err" || fail "no failing progress line"

# 4. Changed after signing: the verifier stops it before the updater runs.
cp -a "$work/upd" "$work/tampered"
printf 'X' | dd of="$work/tampered/zImage" bs=1 seek=1000 conv=notrunc status=none
"$bin/vos-rehearse" -p x86-raid -k "$work/keys" --json "$work/tampered" >"$work/tampered.json" 2>/dev/null
rc=$?
[[ $rc -eq 1 ]] || fail "tampered update: exit $rc, want 1"
[[ $(jq -r '.presets[0].reason' "$work/tampered.json") == \
  "signature refused (status 4): changed: zImage differs from the signed file" ]] ||
  fail "tampered reason: $(jq -r '.presets[0].reason' "$work/tampered.json")"
[[ $(jq -r '.presets[0].result' "$work/tampered.json") == null ]] || fail "the updater ran on a tampered update"

[[ $status -eq 0 ]] && echo "rehearse: ok"
exit $status
