#!/bin/bash
# Runs inside the simulated appliance: installs vos-updater.deb with dpkg, uses
# what it installed, removes and purges it, and checks that /usr and /etc are
# as they were before.
set -u
cd /root/package
. ./lib.sh
status=0
pkg=vos-updater

snapshot() { find /usr /etc -xdev | LC_ALL=C sort; }

installed_state() { dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null; }

[ -z "$(installed_state)" ] || { fail "$pkg is installed before the test: $(installed_state)"; exit 1; }
snapshot >/tmp/before

if ! dpkg -i vos-updater.deb >/tmp/dpkg-install.log 2>&1; then
	cat /tmp/dpkg-install.log >&2
	fail "dpkg -i"
	exit 1
fi
[ "$(installed_state)" = "install ok installed" ] || { fail "status after dpkg -i: $(installed_state)"; status=1; }

# dpkg owns exactly the expected files.
dpkg -L "$pkg" | while read -r p; do [ -d "$p" ] || echo "${p#/}"; done | LC_ALL=C sort >/tmp/owned
same_list "files owned by $pkg" expected-files /tmp/owned || status=1

# The program starts with the libraries the package depends on.
ldd /usr/bin/updater | grep 'not found' >&2 && { fail "updater has unresolved libraries"; status=1; }
usage=$(/usr/bin/updater -h)
rc=$?
[ "$rc" -eq 0 ] || { fail "updater -h exited with $rc"; status=1; }
grep -qxF 'updater [-h] [[-g][-v vol][-x]] [-d vol] [-a] [-k type]' <<<"$usage" ||
	{ fail "updater -h printed no usage line:"; echo "$usage" >&2; status=1; }

# updater -p reads the texts installed beside it: the installed build (7000)
# is too old, so the verdict carries the "not_enough_version" text filled in.
rm -f /tmp/customized_reason
/usr/bin/updater -p
rc=$?
[ "$rc" -eq 62 ] || { fail "updater -p exited with $rc, want 62"; status=1; }
grep -qx 'can_continue=no' /tmp/customized_reason 2>/dev/null ||
	{ fail "verdict without can_continue=no"; status=1; }
grep -qF 'The installed system is too old to be updated directly. Please update to VOS 6.0-7321 first.' \
	/tmp/customized_reason 2>/dev/null || { fail "verdict without the installed text"; cat /tmp/customized_reason >&2; status=1; }

# The installed verifier: a signed update passes under its key; with the
# installed key directory, empty as shipped, it says no key is installed (9);
# a changed file is refused (4).
ldd /usr/bin/vos-verify-update | grep 'not found' >&2 && { fail "vos-verify-update has unresolved libraries"; status=1; }
/usr/bin/vos-verify-update -k keys upd >/tmp/verify.out 2>&1
rc=$?
[ "$rc" -eq 0 ] || { fail "vos-verify-update -k keys upd exited with $rc:"; cat /tmp/verify.out >&2; status=1; }
/usr/bin/vos-verify-update upd >/tmp/verify.out 2>&1
rc=$?
[ "$rc" -eq 9 ] || { fail "vos-verify-update with the installed key directory exited with $rc, want 9"; status=1; }
grep -q 'no key: /usr/share/vos-updater/keys holds no public key' /tmp/verify.out ||
	{ fail "no 'no key' line:"; cat /tmp/verify.out >&2; status=1; }
echo changed >>upd/zImage
/usr/bin/vos-verify-update -k keys upd >/tmp/verify.out 2>&1
rc=$?
[ "$rc" -eq 4 ] || { fail "vos-verify-update on a changed file exited with $rc, want 4"; status=1; }
[ "$(man -w vos-verify-update)" = /usr/share/man/man8/vos-verify-update.8.gz ] ||
	{ fail "man -w vos-verify-update: $(man -w vos-verify-update 2>&1)"; status=1; }
check_verify_manpage 8 vos-verify-update || status=1

# man finds and renders the page by name.
[ "$(man -w updater)" = /usr/share/man/man8/updater.8.gz ] || { fail "man -w updater: $(man -w updater 2>&1)"; status=1; }
check_manpage 8 updater || status=1

# The documents are where the manual page says.
for doc in update-package.md progress-protocol.md exit-status.md; do
	[ -s "/usr/share/doc/$pkg/$doc" ] || { fail "/usr/share/doc/$pkg/$doc missing"; status=1; }
done

# A C program builds against the installed klibc through the system's
# pkg-config search path.
[ "$(pkg-config --modversion klibc)" = "$(cat version)" ] || { fail "pkg-config --modversion klibc"; status=1; }
mkdir -p /tmp/consumer
check_consumer klibc_consumer.c /tmp/consumer || status=1

# Removal and purge leave /usr and /etc as they were and dpkg with nothing
# half-done.
dpkg -r "$pkg" >/tmp/dpkg-remove.log 2>&1 || { cat /tmp/dpkg-remove.log >&2; fail "dpkg -r"; status=1; }
dpkg -P "$pkg" >/tmp/dpkg-purge.log 2>&1 || { cat /tmp/dpkg-purge.log >&2; fail "dpkg -P"; status=1; }
state=$(installed_state)
case $state in
"" | "unknown ok not-installed") ;;
*) fail "status after purge: $state"; status=1 ;;
esac
snapshot >/tmp/after
same_list "/usr and /etc after the purge" /tmp/before /tmp/after || status=1
man -w updater >/dev/null 2>&1 && { fail "man still finds updater after the purge"; status=1; }
[ -e /usr/share/vos-updater ] && { fail "/usr/share/vos-updater is left after the purge"; status=1; }
audit=$(dpkg --audit 2>&1)
[ -z "$audit" ] || { fail "dpkg --audit: $audit"; status=1; }
ls /var/lib/dpkg/info/$pkg.* 2>/dev/null && { fail "dpkg still keeps files of $pkg"; status=1; }

[ "$status" -eq 0 ] && echo "package in the appliance: ok"
exit $status
