// Trims white space and one pair of enclosing double quotes: the cleaning
// that keys and values of key-value files get.
#include <stdint.h>
#include <string.h>

#include "klibc.h"

namespace {

constexpr const char kModule[] = "string_trim_space";

bool IsTrimmed(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

} // namespace

extern "C" int KLIBCStrTrimSpace(char *src, char *dst)
{
	if (!src) {
		KLIBC_ERR_SET(KERR_BAD_PARAM, kModule);
		return -1;
	}
	const size_t len = strlen(src);
	// Writing to a later position inside src would overrun what is still to
	// be read.
	const auto at = reinterpret_cast<uintptr_t>(dst);
	const auto from = reinterpret_cast<uintptr_t>(src);
	if (dst && at > from && at <= from + len) {
		KLIBC_ERR_SET(KERR_BAD_PARAM, kModule);
		return -1;
	}
	if (!dst)
		dst = src;

	const char *first = src;
	const char *end = src + len;
	while (first < end && IsTrimmed(*first))
		first++;
	while (end > first && IsTrimmed(end[-1]))
		end--;
	if (end - first >= 2 && *first == '"' && end[-1] == '"') {
		first++;
		end--;
	}
	const size_t kept = static_cast<size_t>(end - first);
	memmove(dst, first, kept);
	dst[kept] = '\0';
	return static_cast<int>(kept);
}
