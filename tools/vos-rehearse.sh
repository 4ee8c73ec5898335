#!/usr/bin/env bash
# vos-rehearse: tries an update on simulated appliances before it ships.
#
#   vos-rehearse [-p PRESET]... [-s SCENARIO.json]... [-k KEYDIR] [--json] UPDATE_DIR
#
# For each preset (default: every preset in sim/presets/ of the update's
# platform), in a throwaway appliance built by vos-appliance, with the update
# unpacked at /volume1/@autoupdate as the upgrade service leaves it:
#   1. vos-verify-update -k KEYDIR (only with -k); a refusal ends the preset,
#      as the service would not go on;
#   2. "updater -p" and its verdict (not on a network install, where -p is
#      ignored and the whole update would run);
#   3. the whole update ("updater" from the update directory), with the trail
#      of progress records it wrote;
#   4. the result with its meaning from the table of docs/exit-status.md;
#   5. the update log and the syslog warnings and errors of the run;
#   6. the boot partition read back against its checksum.tavo (cksum -o 3 per
#      file, and "updater -a" on it), the staged files against theirs;
#   7. the boot lock (its semaphore) and the install counter after the run.
# Prints a progress line per preset on stderr, the details and a summary
# table on stdout (or, with --json, one JSON document), and exits 0 only when
# every preset's update succeeded and every check holds; 1 otherwise; 2 for a
# bad command line or a missing tool.
set -uo pipefail

src=@VOS_SOURCE_DIR@
bin=@VOS_BIN_DIR@
# Run from the source tree: the default build.
if [[ $src == @*@ ]]; then
  src=$(cd "$(dirname "$0")/.." && pwd)
  bin=$src/build/bin
fi
presets_dir=$src/sim/presets
exit_table=$src/docs/exit-status.md

usage() {
  cat <<EOF
Usage: vos-rehearse [-p PRESET]... [-s SCENARIO.json]... [-k KEYDIR] [--json] UPDATE_DIR

Tries the update in UPDATE_DIR on simulated appliances (root needed).
  -p, --preset NAME      a preset of $presets_dir (repeatable; default: every
                         preset whose platform is the update's)
  -s, --scenario FILE    merge this scenario over each preset (repeatable)
  -k, --keys DIR         verify the signature with the public keys in DIR first
      --json             write one JSON document instead of the report
  -h, --help             this text
Exit status: 0 every update succeeded and every check holds, 1 otherwise,
2 bad command line or missing tool.
EOF
}

die() {
  echo "vos-rehearse: $*" >&2
  exit 2
}

presets=() scenarios=() keydir="" json=0 upd=""
while (($#)); do
  case $1 in
  -p | --preset) (($# >= 2)) || die "$1 needs a value"; presets+=("$2"); shift 2 ;;
  -s | --scenario) (($# >= 2)) || die "$1 needs a value"; scenarios+=("$2"); shift 2 ;;
  -k | --keys) (($# >= 2)) || die "$1 needs a value"; keydir=$2; shift 2 ;;
  --json) json=1; shift ;;
  -h | --help) usage; exit 0 ;;
  --) shift; break ;;
  -*) usage >&2; exit 2 ;;
  *) [[ -z $upd ]] || die "one update directory only"; upd=$1; shift ;;
  esac
done
if (($#)); then
  [[ -z $upd && $# -eq 1 ]] || die "one update directory only"
  upd=$1
fi
[[ -n $upd ]] || { usage >&2; exit 2; }
[[ -d $upd ]] || die "$upd is not a directory"
upd=$(cd "$upd" && pwd)
[[ -f $upd/VERSION ]] || die "$upd holds no VERSION: not an update directory"
[[ -x $upd/updater ]] || die "$upd holds no updater program to run"
for f in "${scenarios[@]}"; do [[ -r $f ]] || die "cannot read scenario $f"; done
if [[ -n $keydir ]]; then
  [[ -d $keydir ]] || die "$keydir is not a directory"
  keydir=$(cd "$keydir" && pwd)
fi
for prog in vos-appliance vos-verify-update; do
  [[ -x $bin/$prog ]] || die "$bin/$prog is missing (make build)"
done
command -v jq >/dev/null || die "jq is missing (scripts/setup.sh installs it)"
[[ -r $exit_table ]] || die "cannot read $exit_table"
[[ $(id -u) -eq 0 ]] || die "the simulated appliance needs root"

# The value of a key of the update's VERSION, quotes removed.
version_key() {
  sed -n "s/^$1=\"\{0,1\}\([^\"]*\)\"\{0,1\}\$/\1/p" "$upd/VERSION" | tail -n1
}
unique=$(version_key unique)
version="$(version_key majorversion).$(version_key minorversion)-$(version_key buildnumber)"

# Meanings of the update's results: the "status" and "update" columns of the
# first table of docs/exit-status.md that has them ("6, 8" rows give each).
declare -A meaning=()
while IFS=$'\t' read -r codes text; do
  for c in ${codes//,/ }; do meaning[$c]=$text; done
done < <(awk -F'|' '
  /^\| status \| update/ { intable = 1; next }
  intable && /^\|---/ { next }
  intable && /^\|/ {
    codes = $2; text = $3
    gsub(/^ +| +$/, "", codes); gsub(/^ +| +$/, "", text)
    if (text != "") print codes "\t" text
    next
  }
  intable { exit }' "$exit_table")
((${#meaning[@]})) || die "no status table in $exit_table"
meaning_of() {
  local code=$1
  if [[ -n ${meaning[$code]:-} ]]; then
    printf '%s' "${meaning[$code]}"
  else
    printf 'not a documented result'
  fi
}

default_presets=0
if ((${#presets[@]} == 0)); then
  default_presets=1
  for f in "$presets_dir"/*.json; do
    n=${f##*/}
    presets+=("${n%.json}")
  done
fi
for p in "${presets[@]}"; do
  [[ -f $presets_dir/$p.json ]] || die "no preset $p in $presets_dir"
done

work=$(mktemp -d /tmp/vos-rehearse.XXXXXX)
trap 'rm -rf "$work"' EXIT

# ---------------------------------------------------------------- in the appliance
# $1: "verify" to run the verifier first. Everything it finds goes to /rehearse/out.
cat >"$work/inside.sh" <<'EOF'
#!/bin/sh
out=/rehearse/out
upd=/volume1/@autoupdate
mkdir -p $out
cd $upd || exit 1
if [ "$1" = verify ]; then
  /rehearse/vos-verify-update -k /rehearse/keys $upd >$out/verify.out 2>&1
  echo $? >$out/verify.status
  [ "$(cat $out/verify.status)" = 0 ] || exit 0
fi
if [ -e /initrd ]; then
  rm -f /tmp/customized_reason
  ./updater -p >$out/precheck.out 2>&1
  echo $? >$out/precheck.status
  cp /tmp/customized_reason $out/precheck.verdict 2>/dev/null
fi

start=$(date +%s%N)
./updater >$out/updater.out 2>&1 &
pid=$!
last=
: >$out/progress
while :; do
  rec=$(tr -d ' \n' </tmp/update.progress 2>/dev/null)
  if [ -n "$rec" ] && [ "$rec" != "$last" ]; then
    echo "$rec" >>$out/progress
    last=$rec
  fi
  kill -0 $pid 2>/dev/null || break
  sleep 0.05
done
wait $pid
echo $? >$out/status
end=$(date +%s%N)
echo $(((end - start) / 1000000)) >$out/ms
rec=$(tr -d ' \n' </tmp/update.progress 2>/dev/null)
[ -n "$rec" ] && [ "$rec" != "$last" ] && echo "$rec" >>$out/progress
cp /var/log/tavoupdate.log $out/update.log 2>/dev/null
logger -t vos-rehearse -- "---- the update is over ----"

# The boot partition read back from its device: each checksum.tavo entry with
# cksum -o 3, then the update's own verifier on it.
mkdir -p /tmp/rehearse/.tavo/patch
: >$out/boot.table
if mount -o ro -t ext2 /dev/tavoboot2 /tmp/rehearse/.tavo/patch; then
  while read -r crc size name rest; do
    case $crc in '#'* | '') continue ;; esac
    got=$(cd /tmp/rehearse/.tavo/patch && /usr/bin/cksum -o 3 "$name" 2>/dev/null)
    set -- $got
    if [ "$1" = "$crc" ] && [ "$2" = "$size" ]; then v=ok; else v=MISMATCH; fi
    printf '%s %s %s %s\n' "$v" "$crc" "$size" "$name" >>$out/boot.table
  done </tmp/rehearse/.tavo/patch/checksum.tavo
  ./updater -a /tmp/rehearse >/dev/null 2>&1
  echo $? >$out/boot.verify
  umount /tmp/rehearse/.tavo/patch
else
  echo mount >$out/boot.verify
fi

# The staged files against the checksum file staged beside them.
: >$out/staged.table
if [ -f /volume1/checksum.tavo ]; then
  while read -r crc size name rest; do
    case $crc in '#'* | '') continue ;; esac
    got=$(cd /volume1 && /usr/bin/cksum -o 3 "$name" 2>/dev/null)
    set -- $got
    if [ "$1" = "$crc" ] && [ "$2" = "$size" ]; then v=ok; else v=MISMATCH; fi
    printf '%s %s %s %s\n' "$v" "$crc" "$size" "$name" >>$out/staged.table
  done </volume1/checksum.tavo
fi

# The boot lock: its semaphore is free (1) or was never made.
key=0x09335808
sem=absent
id=$(ipcs -s | awk -v k=$key '$1 == k {print $2}')
if [ -n "$id" ]; then
  sem=$(ipcs -s -i "$id" | awk '$1 == "0" && NF >= 2 {print $2; exit}')
fi
echo "$sem" >$out/semaphore
exit 0
EOF

# ---------------------------------------------------------------- per preset
# The platform of a preset with the scenarios merged over it.
preset_unique() {
  local args=(--preset "$1")
  for f in "${scenarios[@]}"; do args+=(-s "$f"); done
  "$bin/vos-appliance" "${args[@]}" --print-scenario 2>/dev/null | jq -r '.platform.unique // ""'
}

lines_json() { # a file's lines as a JSON array (none when it is missing)
  if [[ -f $1 ]]; then jq -R . <"$1" | jq -s .; else echo '[]'; fi
}
table_json() { # "ok CRC SIZE NAME" lines as objects
  if [[ -f $1 ]]; then
    jq -R 'capture("^(?<v>\\S+) (?<crc>\\S+) (?<size>\\S+) (?<name>.*)$") |
           {name, crc, size: (.size | tonumber? // .), ok: (.v == "ok")}' <"$1" | jq -s .
  else
    echo '[]'
  fi
}

# Runs one preset; writes $work/<preset>.json.
rehearse() {
  local p=$1 i=$2 n=$3
  local run=$work/run-$p
  local pu
  pu=$(preset_unique "$p")
  if [[ $pu != "$unique" ]] && ((default_presets)); then
    jq -n --arg name "$p" --arg why "the preset is platform ${pu:-unknown}, the update is for $unique" \
      '{preset: $name, status: "skipped", reason: $why}' >"$work/$p.json"
    printf '[%d/%d] %s: skipped (platform %s)\n' "$i" "$n" "$p" "${pu:-unknown}" >&2
    return
  fi
  printf '[%d/%d] %s: running...\n' "$i" "$n" "$p" >&2
  local args=(--preset "$p")
  for f in "${scenarios[@]}"; do args+=(-s "$f"); done
  args+=(-P "$upd=/volume1/@autoupdate" -P "$work/inside.sh=/rehearse/inside.sh")
  local mode=noverify
  if [[ -n $keydir ]]; then
    args+=(-P "$keydir=/rehearse/keys" -P "$bin/vos-verify-update=/rehearse/vos-verify-update")
    mode=verify
  fi
  args+=(-C /volume1/@autoupdate -e /rehearse/out -o "$run")
  local t0 t1
  t0=$(date +%s%N)
  "$bin/vos-appliance" "${args[@]}" -- /bin/sh /rehearse/inside.sh "$mode" >"$work/$p.launcher" 2>&1
  local launcher=$?
  t1=$(date +%s%N)
  local o=$run/files/rehearse/out
  local val
  val() { cat "$o/$1" 2>/dev/null || true; }

  local verify_status verify_line="" precheck verdict="" can="" result ms
  verify_status=$(val verify.status)
  [[ -n $verify_status && $verify_status != 0 ]] && verify_line=$(grep -m1 -v ': refused$' "$o/verify.out" 2>/dev/null)
  precheck=$(val precheck.status)
  [[ -f $o/precheck.verdict ]] && can=$(sed -n 's/^can_continue=//p' "$o/precheck.verdict")
  result=$(val status)
  ms=$(val ms)
  if [[ -z $precheck ]]; then
    verdict="-"
  elif [[ $precheck == 0 ]]; then
    verdict="pass"
  elif [[ $precheck == 62 && $can == yes ]]; then
    verdict="notice"
  elif [[ $precheck == 62 && $can == no ]]; then
    verdict="refused"
  else
    verdict="error $precheck"
  fi

  local boot_ok=false staged_ok=false lock_free=false counter
  if [[ -s $o/boot.table ]] && ! grep -qv '^ok ' "$o/boot.table" && [[ $(val boot.verify) == 0 ]]; then boot_ok=true; fi
  if [[ -s $o/staged.table ]] && ! grep -qv '^ok ' "$o/staged.table"; then staged_ok=true; fi
  case $(val semaphore) in 1 | absent) lock_free=true ;; esac
  counter=$(head -n1 "$run/install_flag" 2>/dev/null)

  # Why the preset failed, in one line (the first reason found).
  local why=""
  if [[ $launcher -eq 125 || ! -d $o ]]; then
    why="the appliance could not be built: $(tail -n1 "$work/$p.launcher")"
  elif [[ -n $verify_status && $verify_status != 0 ]]; then
    why="signature refused (status $verify_status): ${verify_line#vos-verify-update: }"
  elif [[ -z $result ]]; then
    why="the update did not finish"
  elif [[ $result != 0 ]]; then
    why="result $result: $(meaning_of "$result")"
  elif [[ $boot_ok != true ]]; then
    why="the boot partition does not verify against its checksum.tavo"
  elif [[ $staged_ok != true ]]; then
    why="the staged files do not verify against their checksum.tavo"
  elif [[ $lock_free != true ]]; then
    why="the boot lock is still held (semaphore $(val semaphore))"
  elif [[ $counter != 0 ]]; then
    why="the install counter is ${counter:-unknown} after the run, not 0"
  fi
  local status=ok
  [[ -z $why ]] || status=failed

  local syslog_file=$work/$p.syslog
  sed -n '/---- the update is over ----/q;p' "$run/syslog" 2>/dev/null |
    grep -E '^[a-z0-9]+\.(warning|warn|err|error|crit|alert|emerg|panic) ' >"$syslog_file"

  jq -n \
    --arg preset "$p" --arg status "$status" --arg reason "$why" \
    --arg verify_status "$verify_status" --argjson verify_out "$(lines_json "$o/verify.out")" \
    --arg precheck "$precheck" --arg verdict "$verdict" --argjson verdict_text "$(lines_json "$o/precheck.verdict")" \
    --arg result "$result" --arg result_meaning "$( [[ -n $result ]] && meaning_of "$result")" \
    --arg ms "$ms" --argjson progress "$(lines_json "$o/progress")" \
    --argjson update_log "$(lines_json "$o/update.log")" --argjson syslog "$(lines_json "$syslog_file")" \
    --argjson boot_ok "$boot_ok" --argjson boot_files "$(table_json "$o/boot.table")" --arg boot_a "$(val boot.verify)" \
    --argjson staged_ok "$staged_ok" --argjson staged_files "$(table_json "$o/staged.table")" \
    --argjson lock_free "$lock_free" --arg counter "$counter" --arg semaphore "$(val semaphore)" \
    '{preset: $preset, status: $status, reason: $reason,
      verify: (if $verify_status == "" then null else {status: ($verify_status | tonumber), output: $verify_out} end),
      precheck: (if $precheck == "" then null
                 else {status: ($precheck | tonumber), verdict: $verdict, text: $verdict_text} end),
      result: (if $result == "" then null else {code: ($result | tonumber), meaning: $result_meaning} end),
      seconds: (if $ms == "" then null else ($ms | tonumber) / 1000 end),
      progress: $progress, update_log: $update_log, syslog_warnings_errors: $syslog,
      boot_partition: {verified: $boot_ok, files: $boot_files,
                       updater_a: (if $boot_a == "" then null else ($boot_a | tonumber? // $boot_a) end)},
      staged: {verified: $staged_ok, files: $staged_files},
      boot_lock_free: $lock_free, semaphore: $semaphore,
      install_counter: (if $counter == "" then null else ($counter | tonumber? // $counter) end)}' \
    >"$work/$p.json"
  local secs
  secs=$(awk -v a="$t0" -v b="$t1" 'BEGIN {printf "%.1f", (b - a) / 1e9}')
  if [[ $status == ok ]]; then
    printf '[%d/%d] %s: ok (%s s)\n' "$i" "$n" "$p" "$secs" >&2
  else
    printf '[%d/%d] %s: FAILED: %s (%s s)\n' "$i" "$n" "$p" "$why" "$secs" >&2
  fi
}

i=0
for p in "${presets[@]}"; do
  i=$((i + 1))
  rehearse "$p" "$i" "${#presets[@]}"
done

# ---------------------------------------------------------------- report
doc=$work/report.json
jq -s --arg update "$upd" --arg unique "$unique" --arg version "$version" --argjson signed "$([[ -n $keydir ]] && echo true || echo false)" \
  '{update: $update, unique: $unique, version: $version, signature_checked: $signed,
    presets: .,
    ok: ((map(select(.status != "skipped")) | length > 0) and all(.[]; .status != "failed"))}' \
  $(for p in "${presets[@]}"; do echo "$work/$p.json"; done) >"$doc"

if ((json)); then
  cat "$doc"
else
  echo "Rehearsal of $upd ($unique $version)"
  for p in "${presets[@]}"; do
    jq -r '
      def yn: if . then "yes" else "NO" end;
      if .status == "skipped" then "\n== \(.preset): skipped: \(.reason)"
      else
        "\n== \(.preset)",
        (if .verify then "signature: vos-verify-update exit \(.verify.status)", (.verify.output[] | "  \(.)") else empty end),
        (if .precheck then "updater -p: exit \(.precheck.status) (\(.precheck.verdict))", (.precheck.text[] | "  \(.)")
         elif .verify and .verify.status != 0 then empty
         else "updater -p: not run (network install: -p would run the update)" end),
        (if .result then
           "update: result \(.result.code) (\(.result.meaning)) in \(.seconds) s",
           "progress: \(.progress | join(" "))",
           "update log:", (.update_log[] | "  \(.)"),
           "syslog warnings and errors: \(.syslog_warnings_errors | length)", (.syslog_warnings_errors[] | "  \(.)"),
           "boot partition read back: \(.boot_partition.verified | yn) (updater -a: \(.boot_partition.updater_a))",
           (.boot_partition.files[] | "  \(if .ok then "ok      " else "MISMATCH" end) \(.name) \(.crc) \(.size)"),
           "staged files: \(.staged.verified | yn)",
           (.staged.files[] | "  \(if .ok then "ok      " else "MISMATCH" end) \(.name) \(.crc) \(.size)"),
           "boot lock free: \(.boot_lock_free | yn) (semaphore \(.semaphore)); install counter: \(.install_counter)"
         else empty end),
        (if .status == "failed" then "FAILED: \(.reason)" else "ok" end)
      end' "$work/$p.json"
  done
  echo
  printf '%-16s %-8s %-9s %-44s %7s %-5s %-6s\n' preset signed verdict result time boot staged
  for p in "${presets[@]}"; do
    jq -r --argjson signed "$([[ -n $keydir ]] && echo true || echo false)" '
      def yn: if . then "yes" else "NO" end;
      if .status == "skipped" then [.preset, "-", "-", "skipped (other platform)", "-", "-", "-"]
      else [.preset,
            (if $signed then (if .verify.status == 0 then "yes" else "NO" end) else "-" end),
            (if .precheck then .precheck.verdict else "-" end),
            (if .result then "\(.result.code) \(.result.meaning)" else "not run" end),
            (if .seconds then .seconds else "-" end),
            (if .result then (.boot_partition.verified | yn) else "-" end),
            (if .result then (.staged.verified | yn) else "-" end)]
      end | @tsv' "$work/$p.json" |
      while IFS=$'\t' read -r a b c d e f g; do
        [[ $e == - ]] || e=$(awk -v s="$e" 'BEGIN {printf "%.1f s", s}')
        printf '%-16s %-8s %-9s %-44.44s %7s %-5s %-6s\n' "$a" "$b" "$c" "$d" "$e" "$f" "$g"
      done
  done
  echo
  jq -r 'select(.status == "failed") | "\(.preset): \(.reason)"' $(for p in "${presets[@]}"; do echo "$work/$p.json"; done)
  if [[ $(jq -r .ok "$doc") == true ]]; then
    echo "vos-rehearse: every update succeeded and every check holds"
  elif [[ $(jq '[.presets[] | select(.status != "skipped")] | length' "$doc") == 0 ]]; then
    echo "vos-rehearse: no preset is for platform $unique"
  else
    echo "vos-rehearse: FAILED"
  fi
fi
[[ $(jq -r .ok "$doc") == true ]]
