// Upper-cases UTF-16 text with the root locale's full case mapping.
#include <stdlib.h>
#include <unicode/ustring.h>

#include "klibc.h"

namespace {
constexpr const char kModule[] = "unicode_utf16str_upper";
}

extern "C" int KLIBCUnicodeUtf16StrUpper(const UChar *src, UChar **dest, int capacity)
{
	if (!dest || !*dest || capacity <= 0 || !src) {
		KLIBC_ERR_SET(KERR_BAD_PARAM, kModule);
		return -1;
	}
	UErrorCode status = U_ZERO_ERROR;
	int32_t length = u_strToUpper(*dest, capacity, src, -1, "", &status);
	// A result of exactly capacity units fits without its terminator; grow for
	// that case too, so the result is always terminated.
	if (status == U_BUFFER_OVERFLOW_ERROR || (U_SUCCESS(status) && length >= capacity)) {
		if (length < 0 || length >= INT32_MAX) {
			KLIBC_ERR_SET(KERR_UNICODE, kModule);
			return -1;
		}
		auto *grown = static_cast<UChar *>(realloc(*dest, sizeof(UChar) * (static_cast<size_t>(length) + 1)));
		if (!grown) {
			KLIBC_ERR_SET(KERR_NO_MEMORY, kModule);
			return -1;
		}
		*dest = grown;
		status = U_ZERO_ERROR;
		length = u_strToUpper(*dest, length + 1, src, -1, "", &status);
	}
	if (U_FAILURE(status)) {
		KLIBC_ERR_SET(KERR_UNICODE, kModule);
		return -1;
	}
	return length;
}
