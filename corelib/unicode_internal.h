// Conversion steps shared by the UTF-8 case helpers.
#pragma once

#include <limits.h>
#include <stdlib.h>
#include <string.h>
#include <unicode/ustring.h>

#include "klibc.h"
#include "raii.hpp"

namespace klibc::unicode {

// Upper-cases the UTF-8 text src into a heap UTF-16 buffer (*out, *length
// code units, terminated). Failures are recorded under module (or by the
// UTF-16 upper-casing itself) and give false.
inline bool Utf8ToUpperUtf16(const char *src, const char *module, unique_malloc<UChar> *out, int32_t *length)
{
	const size_t cbSrc = strlen(src);
	// UTF-16 never needs more units than UTF-8 has bytes; the doubled sizes
	// below leave room for what upper-casing adds.
	if (cbSrc > (INT_MAX - 1) / 4) {
		KLIBCErrSet(KERR_NO_MEMORY, module, __LINE__);
		return false;
	}
	const int32_t capacity = static_cast<int32_t>(2 * cbSrc + 1);
	unique_malloc<UChar> utf16(static_cast<UChar *>(malloc(sizeof(UChar) * static_cast<size_t>(capacity))));
	if (!utf16) {
		KLIBCErrSet(KERR_NO_MEMORY, module, __LINE__);
		return false;
	}
	UErrorCode status = U_ZERO_ERROR;
	int32_t units = 0;
	u_strFromUTF8(utf16.get(), capacity, &units, src, static_cast<int32_t>(cbSrc), &status);
	if (U_FAILURE(status)) {
		KLIBCErrSet(KERR_UNICODE, module, __LINE__);
		return false;
	}

	const int32_t upperCapacity = 2 * units + 1;
	unique_malloc<UChar> upper(static_cast<UChar *>(malloc(sizeof(UChar) * static_cast<size_t>(upperCapacity))));
	if (!upper) {
		KLIBCErrSet(KERR_NO_MEMORY, module, __LINE__);
		return false;
	}
	// The upper-casing may replace the buffer; keep owning whichever it holds.
	UChar *raw = upper.release();
	const int result = KLIBCUnicodeUtf16StrUpper(utf16.get(), &raw, upperCapacity);
	upper.reset(raw);
	if (result < 0)
		return false;
	out->reset(upper.release());
	*length = result;
	return true;
}

} // namespace klibc::unicode
