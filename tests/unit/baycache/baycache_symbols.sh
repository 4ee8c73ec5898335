#!/usr/bin/env bash
# Checks what the shipped cache object exports and needs: it defines exactly
# its two entry points, and every symbol it leaves undefined is defined by the
# core library, is one of the enclosure library's five calls, or is exported
# by the C library. Anything else (the C++ runtime, the stand-in's test
# controls, another library) fails the check.
#
# usage: baycache_symbols.sh NM OBJECT LIBKLIBC LIBC_SO
set -euo pipefail
nm=$1 object=$2 klibc=$3 libc=$4
fail=0

exported=$("$nm" -g --defined-only --format=posix "$object" | awk '{print $1}' | sort)
expected=$(printf '%s\n' TAVOEnclosureSetSnToCache TAVOEnclosureSnCacheUpdate | sort)
echo "exported by $(basename "$object"):"
"$nm" -g --defined-only "$object" | sed 's/^/  /'
if [[ "$exported" != "$expected" ]]; then
	echo "FAIL: exports differ from the two entry points:" >&2
	diff <(echo "$expected") <(echo "$exported") >&2 || true
	fail=1
fi

enclosure=$(printf '%s\n' TAVOEnclosureEnumByValidLink TAVOEnclosureListFree \
	TAVOEnclosureIsInternal TAVOEnclosureEepromStrGet TAVOEnclosureModuleSerialNumGet)
klibc_defs=$("$nm" -g --defined-only --format=posix "$klibc" | awk 'NF >= 2 && $1 !~ /:$/ {print $1}' | sort -u)
libc_defs=$("$nm" -D --defined-only --format=posix "$libc" | awk '{sub(/@.*/, "", $1); print $1}' | sort -u)

echo "undefined in $(basename "$object"):"
while read -r sym; do
	[[ -z "$sym" ]] && continue
	if grep -qxF "$sym" <<<"$klibc_defs"; then
		from="core library"
	elif grep -qxF "$sym" <<<"$enclosure"; then
		from="enclosure library"
	elif grep -qxF "$sym" <<<"$libc_defs"; then
		from="C library"
	elif [[ "$sym" == _GLOBAL_OFFSET_TABLE_ ]]; then
		from="linker"
	else
		from="NOT ALLOWED"
		fail=1
	fi
	printf '  %-36s %s\n' "$sym" "$from"
done < <("$nm" -u --format=posix "$object" | awk '{print $1}' | sort -u)

exit $fail
