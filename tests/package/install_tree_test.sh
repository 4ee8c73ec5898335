#!/usr/bin/env bash
# cmake --install into a scratch prefix: the exact set of files with their
# modes, the same bytes as the build, a klibc.pc that builds a C program
# against that prefix, and a manual page that man renders without warnings.
# Usage: install_tree_test.sh BUILD_DIR SOURCE_DIR
set -u
build=$1 src=$2
here=$(cd "$(dirname "$0")" && pwd)
. "$here/lib.sh"

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
prefix=$work/prefix
status=0

if ! cmake --install "$build" --prefix "$prefix" >"$work/install.log" 2>&1; then
	cat "$work/install.log" >&2
	fail "cmake --install"
	exit 1
fi

expected_files "$src" >"$work/want"
(cd "$prefix" && find . -type f -o -type l | sed 's|^\./||' | LC_ALL=C sort) >"$work/got"
same_list "installed files" "$work/want" "$work/got" || status=1

# Same bytes as what the build made and the sources hold.
while read -r installed from; do
	cmp -s "$prefix/$installed" "$from" || { fail "$installed is not $from"; status=1; }
done <<LIST
bin/updater $build/bin/updater
bin/vos-verify-update $build/bin/vos-verify-update
bin/mkupdate $build/bin/mkupdate
lib/libklibc.a $build/lib/libklibc.a
lib/baycache.o $build/lib/baycache.o
include/klibc.h $src/corelib/include/klibc.h
include/baycache.h $src/baycache/baycache.h
LIST
for f in "$src"/checks/texts/*/strings; do
	rel=bin/texts/${f#"$src"/checks/texts/}
	cmp -s "$prefix/$rel" "$f" || { fail "$rel is not $f"; status=1; }
done
zcat "$prefix/share/man/man8/updater.8.gz" | cmp -s - "$src/docs/updater.8" ||
	{ fail "updater.8.gz does not hold docs/updater.8"; status=1; }

# The program is executable by all, nothing else is, and nobody but the
# owner may write.
while read -r mode path; do
	case $path in
	bin/updater | bin/vos-verify-update | bin/mkupdate) want=755 ;;
	*) want=644 ;;
	esac
	[ "$mode" = "$want" ] || { fail "$path has mode $mode, want $want"; status=1; }
done < <(cd "$prefix" && find . -type f -printf '%m %P\n')
bad_dirs=$(cd "$prefix" && find . -type d ! -perm 755 -printf '%m %P\n')
[ -z "$bad_dirs" ] || { fail "directories not 755: $bad_dirs"; status=1; }

# klibc.pc points at this prefix, and a C program builds and runs from it.
export PKG_CONFIG_PATH=$prefix/lib/pkgconfig
got_prefix=$(pkg-config --variable=prefix klibc)
[ "$got_prefix" = "$prefix" ] || { fail "klibc.pc prefix is '$got_prefix', want '$prefix'"; status=1; }
mkdir "$work/consumer"
check_consumer "$here/klibc_consumer.c" "$work/consumer" || status=1

check_manpage -l "$prefix/share/man/man8/updater.8.gz" || status=1
zcat "$prefix/share/man/man8/vos-verify-update.8.gz" | cmp -s - "$src/docs/vos-verify-update.8" ||
	{ fail "vos-verify-update.8.gz does not hold docs/vos-verify-update.8"; status=1; }
check_verify_manpage -l "$prefix/share/man/man8/vos-verify-update.8.gz" || status=1
# The verifier's key directory is there, empty: no key is shipped.
[ -d "$prefix/share/vos-updater/keys" ] && [ -z "$(ls -A "$prefix/share/vos-updater/keys")" ] ||
	{ fail "share/vos-updater/keys is not an empty directory"; status=1; }

# The installed mkupdate puts the installed English texts into what it builds.
mkdir -p "$work/rel/boot"
printf 'k' >"$work/rel/boot/zImage"
printf 'r' >"$work/rel/boot/rd.gz"
printf '1 2 grub.cfg\n' >"$work/rel/boot/grub_cksum.tavo"
if "$prefix/bin/mkupdate" -o "$work/rel/upd" -B "$work/rel/boot" -u tavology_x86_heron8p -M 7 -m 2 -n 25100 \
	>"$work/mkupdate.out" 2>&1; then
	cmp -s "$work/rel/upd/texts/enu/strings" "$src/checks/texts/enu/strings" ||
		{ fail "the installed mkupdate did not copy bin/texts into the update"; status=1; }
else
	cat "$work/mkupdate.out" >&2
	fail "the installed mkupdate"
	status=1
fi

# The developer component: the simulated appliance and the rehearsal, apart.
if cmake --install "$build" --component developer --prefix "$work/dev" >"$work/dev.log" 2>&1; then
	printf '%s\n' bin/vos-appliance bin/vos-rehearse bin/vos-standin share/doc/vos-updater/sim/README.md \
		>"$work/dev-want"
	(cd "$work/dev" && find . -type f | sed 's|^\./||' | LC_ALL=C sort) >"$work/dev-got"
	same_list "developer component" "$work/dev-want" "$work/dev-got" || status=1
else
	cat "$work/dev.log" >&2
	fail "cmake --install --component developer"
	status=1
fi

[ "$status" -eq 0 ] && echo "install tree: ok"
exit $status
