#!/bin/bash
# The layering check passes on the source tree and catches what it hunts: a
# folder including a header of a folder above it, an include by folder path,
# and two headers of one name. Each fault is planted in a copy of the tree.
set -euo pipefail

src=$1
check=$src/scripts/check_layering.sh
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

bash "$check" "$src" > /dev/null

expect_caught() {
	local what=$1 pattern=$2
	if bash "$check" "$work/tree" > "$work/out" 2>&1; then
		echo "not caught: $what" >&2
		exit 1
	fi
	if ! grep -q -- "$pattern" "$work/out"; then
		echo "caught without naming it: $what" >&2
		cat "$work/out" >&2
		exit 1
	fi
}

plant() {
	rm -rf "$work/tree"
	mkdir "$work/tree"
	cp -r "$src"/{corelib,sysinfo,storage,servicecfg,runtime,checks,bootimg,hooks,driver} "$work/tree"
}

plant
echo '#include "updater_sequence.h"' >> "$work/tree/storage/fs_info_get.cpp"
expect_caught "storage including the driver" 'storage/fs_info_get.cpp:[0-9]*: storage/ includes "updater_sequence.h" of driver/'

plant
echo '#include "boot_lock.h"' >> "$work/tree/checks/updater_space.cpp"
expect_caught "checks including bootimg" 'checks/ includes "boot_lock.h" of bootimg/'

plant
folder_path=storage/storage.h
echo "#include \"$folder_path\"" >> "$work/tree/runtime/updater_log.cpp"
expect_caught "an include by folder path" 'include "storage/storage.h" by its bare name'

plant
touch "$work/tree/hooks/storage.h"
expect_caught "two headers of one name" 'header name also used'

echo "layering check: passes on the tree, catches 4 planted faults"
