#!/usr/bin/env bash
# Builds the Debian package with CPack, checks its control fields and archive
# on the host, then installs, uses and removes it with dpkg inside a throwaway
# simulated appliance (in_appliance.sh).
# Usage: deb_test.sh BUILD_DIR SOURCE_DIR VOS_APPLIANCE
set -u
build=$1 src=$2 appliance=$3
here=$(cd "$(dirname "$0")" && pwd)
. "$here/lib.sh"

out=$build/package-test
rm -rf "$out"
mkdir -p "$out/stage"
status=0

if ! cpack --config "$build/CPackConfig.cmake" -B "$out/cpack" >"$out/cpack.log" 2>&1; then
	cat "$out/cpack.log" >&2
	fail "cpack"
	exit 1
fi
debs=("$out"/cpack/*.deb)
[ ${#debs[@]} -eq 1 ] && [ -f "${debs[0]}" ] || { fail "want one .deb, found: ${debs[*]}"; exit 1; }
deb=${debs[0]}
echo "package: $deb"

field() { dpkg-deb -f "$deb" "$1"; }
[ "$(field Package)" = vos-updater ] || { fail "Package: $(field Package)"; status=1; }
[ "$(field Architecture)" = "$(dpkg --print-architecture)" ] || { fail "Architecture: $(field Architecture)"; status=1; }
version=$(field Version)
[ -n "$version" ] || { fail "no Version"; status=1; }
# The program's shared libraries must be declared, or dpkg would install it
# where it cannot start.
depends=$(field Depends)
for lib in libc6 libjson-c5 libsodium23 libicu libstdc++6; do
	case $depends in
	*"$lib"*) ;;
	*) fail "Depends lacks $lib: $depends"; status=1 ;;
	esac
done

# Everything belongs to root; the programs are the only executable files.
expected_files "$src" | sed 's|^|usr/|' >"$out/want"
dpkg-deb -c "$deb" >"$out/contents"
awk '$1 !~ /^d/ {print $6}' "$out/contents" | sed 's|^\./||' | LC_ALL=C sort >"$out/got"
same_list "files of the package" "$out/want" "$out/got" || status=1
awk '$2 != "root/root" {print}' "$out/contents" | grep . >&2 && { fail "entries not owned by root"; status=1; }
awk '$1 ~ /^d/ && $1 != "drwxr-xr-x" {print}' "$out/contents" | grep . >&2 && { fail "directory modes"; status=1; }
awk '$1 !~ /^d/ && $6 != "./usr/bin/updater" && $6 != "./usr/bin/vos-verify-update" && $6 != "./usr/bin/mkupdate" &&
	$1 != "-rw-r--r--" {print}' \
	"$out/contents" | grep . >&2 && { fail "file modes"; status=1; }
grep -q '^-rwxr-xr-x .* \./usr/bin/updater$' "$out/contents" || { fail "usr/bin/updater is not 0755"; status=1; }
grep -q '^-rwxr-xr-x .* \./usr/bin/vos-verify-update$' "$out/contents" ||
	{ fail "usr/bin/vos-verify-update is not 0755"; status=1; }
grep -q '^-rwxr-xr-x .* \./usr/bin/mkupdate$' "$out/contents" || { fail "usr/bin/mkupdate is not 0755"; status=1; }
grep -q '^drwxr-xr-x .* \./usr/share/vos-updater/keys/$' "$out/contents" ||
	{ fail "no usr/share/vos-updater/keys/ directory"; status=1; }

# What the appliance gets: the package, the expected list and the checks.
cp "$deb" "$out/stage/vos-updater.deb"
cp "$out/want" "$out/stage/expected-files"
cp "$here/lib.sh" "$here/in_appliance.sh" "$here/klibc_consumer.c" "$out/stage/"
echo "$version" >"$out/stage/version"

# A small update signed with a fresh key, for the installed verifier.
mkdir -p "$out/stage/upd/texts" "$out/stage/keys"
printf 'unique="tavology_x86_heron8p"\nmajorversion="7"\nminorversion="1"\nbuildnumber="25001"\n' \
	>"$out/stage/upd/VERSION"
echo kernel >"$out/stage/upd/zImage"
echo strings >"$out/stage/upd/texts/strings"
if ! "$build/bin/mkupdate" --keygen "$out/release" >/dev/null ||
	! "$build/bin/mkupdate" --sign "$out/release.key" "$out/stage/upd"; then
	fail "signing the small update"
	status=1
fi
cp "$out/release.pub" "$out/stage/keys/"

# An installed build older than 7321 makes updater -p write a verdict with a
# text from the installed strings file.
"$appliance" -j '{"version": {"buildnumber": "7000"}}' -P "$out/stage=/root/package" \
	-o "$out/run" -- /bin/bash /root/package/in_appliance.sh
rc=$?
[ "$rc" -eq 0 ] || { fail "in the appliance (status $rc; records in $out/run)"; status=1; }

[ "$status" -eq 0 ] && echo "package: ok"
exit $status
