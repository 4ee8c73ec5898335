// Quotes a value as one /bin/sh word. Every path or name that goes into a
// shell command line passes through here, so no value can change what the
// command does.
#include <string.h>

#include "klibc.h"

namespace {

constexpr const char kModule[] = "string_shell_quote";
// Inside single quotes nothing is special except the closing quote itself,
// which is written as: close quote, escaped quote, reopen quote.
constexpr const char kEscapedQuote[] = "'\\''";

} // namespace

extern "C" int KLIBCStrShellQuote(const char *value, char *dst, int size)
{
	if (!value || !dst || size <= 0) {
		KLIBC_ERR_SET(KERR_BAD_PARAM, kModule);
		return -1;
	}
	const size_t cbEscape = sizeof(kEscapedQuote) - 1;
	size_t needed = 2;
	for (const char *p = value; *p; p++)
		needed += *p == '\'' ? cbEscape : 1;
	if (needed >= static_cast<size_t>(size)) {
		dst[0] = '\0';
		KLIBC_ERR_SET(KERR_BUFFER_SMALL, kModule);
		return -1;
	}
	char *out = dst;
	*out++ = '\'';
	for (const char *p = value; *p; p++) {
		if (*p == '\'') {
			memcpy(out, kEscapedQuote, cbEscape);
			out += cbEscape;
		} else {
			*out++ = *p;
		}
	}
	*out++ = '\'';
	*out = '\0';
	return static_cast<int>(needed);
}
