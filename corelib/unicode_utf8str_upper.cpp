// Upper-cases UTF-8 text with the root locale's full case mapping.
#include <limits.h>
#include <stdlib.h>
#include <string.h>
#include <unicode/ustring.h>

#include "klibc.h"
#include "raii.hpp"
#include "unicode_internal.h"

namespace {
constexpr const char kModule[] = "unicode_utf8str_upper";
}

extern "C" int KLIBCUnicodeUtf8StrUpper(const char *src, char *dest, int size)
{
	if (!src || size < 0 || (size > 0 && !dest)) {
		KLIBC_ERR_SET(KERR_BAD_PARAM, kModule);
		return -1;
	}
	// An empty source gives 0 and an empty dest without any conversion.
	if (!*src) {
		if (size > 0)
			dest[0] = '\0';
		return 0;
	}

	klibc::unique_malloc<UChar> upper;
	int32_t units = 0;
	if (!klibc::unicode::Utf8ToUpperUtf16(src, kModule, &upper, &units))
		return -1;

	// A UTF-16 unit never needs more than 3 UTF-8 bytes, so 6 per unit plus the terminator is
	// enough.
	const size_t capacity = 6 * static_cast<size_t>(units) + 1;
	if (capacity > INT_MAX) {
		KLIBC_ERR_SET(KERR_NO_MEMORY, kModule);
		return -1;
	}
	klibc::unique_malloc<char> utf8(static_cast<char *>(malloc(capacity)));
	if (!utf8) {
		KLIBC_ERR_SET(KERR_NO_MEMORY, kModule);
		return -1;
	}
	UErrorCode status = U_ZERO_ERROR;
	int32_t length = 0;
	u_strToUTF8(utf8.get(), static_cast<int32_t>(capacity), &length, upper.get(), units, &status);
	if (U_FAILURE(status)) {
		KLIBC_ERR_SET(KERR_UNICODE, kModule);
		return -1;
	}

	// With size 0 only the length comes back. The length is returned even when dest is cleared, so
	// "straße" upper-cased to "STRASSE" returns 7 with size 7 and an empty dest, and fits with
	// size 8.
	if (size > 0) {
		// A text cut short could change meaning; the caller gets none at all.
		if (length >= size)
			dest[0] = '\0';
		else
			memcpy(dest, utf8.get(), static_cast<size_t>(length) + 1);
	}
	return length;
}
