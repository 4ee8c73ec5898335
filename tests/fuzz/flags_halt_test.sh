#!/usr/bin/env bash
# A planted fault for the fuzz build: a toy target whose input "UB" makes a
# signed addition overflow. Built with the fuzz build's flags, the target must
# stop with the sanitizer's report and a non-zero status on that input, and
# scripts/fuzz.sh must fail and show the run's log whole (from libFuzzer's
# first line to the report), not only its last lines.
# Usage: flags_halt_test.sh CLANGXX "FLAG;FLAG;..." FUZZ_SH
set -euo pipefail
cxx=${1:?clang++} flags=${2:?flags} fuzzsh=$(realpath "${3:?fuzz.sh}")
IFS=';' read -r -a flag_list <<<"$flags"
work=$(mktemp -d /tmp/vos-fuzz-flags.XXXXXX)
trap 'rm -rf "$work"' EXIT

cat >"$work/toy_fuzz.cpp" <<'SRC'
#include <stddef.h>
#include <stdint.h>
#include <limits.h>
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	volatile int big = INT_MAX;
	if (size >= 2 && data[0] == 'U' && data[1] == 'B')
		big = big + static_cast<int>(size);
	return big == 0;
}
SRC
mkdir -p "$work/build/bin"
# Coverage flags appear twice when both lists carry them; the driver links last.
"$cxx" -g "${flag_list[@]}" -fsanitize=fuzzer "$work/toy_fuzz.cpp" -o "$work/build/bin/fuzz_toy"
printf 'UB' >"$work/input"

cd "$work"
fail=0
status=0
"$work/build/bin/fuzz_toy" "$work/input" >"$work/run.log" 2>&1 || status=$?
if ((status == 0)); then
  echo "flags_halt: undefined behaviour did not stop the target (status 0):"
  cat "$work/run.log"
  fail=1
elif ! grep -q "runtime error: signed integer overflow" "$work/run.log"; then
  echo "flags_halt: the target stopped ($status) without the sanitizer's report:"
  cat "$work/run.log"
  fail=1
else
  echo "flags_halt: the toy target stops on undefined behaviour (status $status)"
fi

# fuzz.sh over a tree whose corpus holds the input: it must fail and show
# the report.
mkdir -p "$work/tree/scripts" "$work/tree/tests/fuzz/corpus/toy"
cp "$fuzzsh" "$work/tree/scripts/fuzz.sh"
cp "$work/input" "$work/tree/tests/fuzz/corpus/toy/ub"
status=0
bash "$work/tree/scripts/fuzz.sh" "$work/build" 5 100 >"$work/fuzzsh.log" 2>&1 || status=$?
if ((status == 0)); then
  echo "flags_halt: fuzz.sh reported success on a failing target:"
  cat "$work/fuzzsh.log"
  fail=1
elif ! grep -q "runtime error: signed integer overflow" "$work/fuzzsh.log" || ! grep -q "INFO: Seed:" "$work/fuzzsh.log"; then
  echo "flags_halt: fuzz.sh failed ($status) but cut the report off:"
  cat "$work/fuzzsh.log"
  fail=1
else
  echo "flags_halt: fuzz.sh fails ($status) and shows the report"
fi
exit "$fail"
