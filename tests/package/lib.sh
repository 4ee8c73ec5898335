# Checks shared by the installed-tree test (host) and the package test (inside
# the simulated appliance). Sourced by bash; every check prints what it found
# and returns non-zero on a mismatch.

fail() {
	echo "FAIL: $*" >&2
	return 1
}

# The regular files an installation holds, relative to its prefix, sorted.
# $1: the source tree (its language texts and docs decide part of the list).
expected_files() {
	local src=$1 f
	{
		printf '%s\n' bin/updater lib/libklibc.a lib/baycache.o lib/pkgconfig/klibc.pc \
			include/klibc.h include/baycache.h share/man/man8/updater.8.gz \
			bin/vos-verify-update share/man/man8/vos-verify-update.8.gz bin/mkupdate
		for f in "$src"/checks/texts/*/strings; do
			echo "bin/texts/${f#"$src"/checks/texts/}"
		done
		for f in "$src"/docs/*.md; do
			echo "share/doc/vos-updater/${f##*/}"
		done
	} | LC_ALL=C sort
}

# Compares two sorted lists given as files; shows the difference.
same_list() {
	local what=$1 want=$2 got=$3
	if ! diff -u "$want" "$got" >&2; then
		fail "$what differs from the expected list (- expected, + found)"
		return 1
	fi
}

# Builds tests/package/klibc_consumer.c from the installed header and library
# found by pkg-config (PKG_CONFIG_PATH as the caller set it) and runs it.
# $1: the consumer's source, $2: a scratch directory.
check_consumer() {
	local csrc=$1 dir=$2 cflags libs
	cflags=$(pkg-config --cflags klibc) || { fail "pkg-config --cflags klibc"; return 1; }
	libs=$(pkg-config --libs klibc) || { fail "pkg-config --libs klibc"; return 1; }
	# shellcheck disable=SC2086
	cc -Wall -Wextra -Werror $cflags -o "$dir/klibc_consumer" "$csrc" $libs ||
		{ fail "building a C program against the installed klibc ($cflags | $libs)"; return 1; }
	"$dir/klibc_consumer" "$dir" || { fail "the program built against klibc"; return 1; }
}

# Renders a manual page with man and checks it: no formatter warnings, the
# sections a reader looks for, and no roff request left in the text.
# Arguments: what to give man (a page name, or -l FILE).
check_manpage() {
	local out err
	out=$(mktemp) err=$(mktemp)
	MANWIDTH=80 MAN_KEEP_FORMATTING= man --warnings -P cat "$@" >"$out" 2>"$err"
	local rc=$?
	local ok=0
	[ "$rc" -eq 0 ] || { fail "man $* exited with $rc"; ok=1; }
	[ ! -s "$err" ] || { fail "man $* warned:"; cat "$err" >&2; ok=1; }
	local want
	for want in '^NAME$' '^SYNOPSIS$' '^OPTIONS$' '^MODES$' '^EXIT STATUS$' '^FILES$' \
		'updater - apply a VOS update' '-k pre\|post' '/tmp/update.progress' '/var/log/tavoupdate.log'; do
		grep -q -e "$want" "$out" || { fail "man $*: no line matching '$want'"; ok=1; }
	done
	if grep -n -e '^\.[A-Za-z]' -e '\\f[BIRP]' "$out" >&2; then
		fail "man $*: roff requests or font escapes left in the rendered page"
		ok=1
	fi
	rm -f "$out" "$err"
	return $ok
}

# Renders the verifier's manual page and checks it like check_manpage does,
# with the sections and lines that page must have.
# Arguments: what to give man (a page name, or -l FILE).
check_verify_manpage() {
	local out err
	out=$(mktemp) err=$(mktemp)
	MANWIDTH=80 MAN_KEEP_FORMATTING= man --warnings -P cat "$@" >"$out" 2>"$err"
	local rc=$?
	local ok=0
	[ "$rc" -eq 0 ] || { fail "man $* exited with $rc"; ok=1; }
	[ ! -s "$err" ] || { fail "man $* warned:"; cat "$err" >&2; ok=1; }
	local want
	for want in '^NAME$' '^SYNOPSIS$' '^OPTIONS$' '^POLICY$' '^EXIT STATUS$' '^FILES$' \
		'vos-verify-update - check the signature' '/usr/share/vos-updater/keys' 'signature/MANIFEST.sig'; do
		grep -q -e "$want" "$out" || { fail "man $*: no line matching '$want'"; ok=1; }
	done
	if grep -n -e '^\.[A-Za-z]' -e '\\f[BIRP]' "$out" >&2; then
		fail "man $*: roff requests or font escapes left in the rendered page"
		ok=1
	fi
	rm -f "$out" "$err"
	return $ok
}
