// Compares UTF-8 texts ignoring case: both are upper-cased with full case
// mapping (so "ß" meets "SS") and then ordered by the root collation.
#include <unicode/ucol.h>

#include "klibc.h"
#include "raii.hpp"
#include "unicode_internal.h"

namespace {
constexpr const char kModule[] = "unicode_utf8str_case_cmp";
}

extern "C" int KLIBCUnicodeUtf8StrCaseCmp(const char *a, const char *b)
{
	if (!a || !b) {
		KLIBC_ERR_SET(KERR_BAD_PARAM, kModule);
		return -2;
	}
	UCollator *collator = KLIBCUnicodeOpenCollator();
	if (!collator)
		return -2;

	klibc::unique_malloc<UChar> upperA;
	klibc::unique_malloc<UChar> upperB;
	int32_t lengthA = 0;
	int32_t lengthB = 0;
	if (!klibc::unicode::Utf8ToUpperUtf16(a, kModule, &upperA, &lengthA) ||
	    !klibc::unicode::Utf8ToUpperUtf16(b, kModule, &upperB, &lengthB))
		return -2;

	switch (ucol_strcoll(collator, upperA.get(), lengthA, upperB.get(), lengthB)) {
	case UCOL_LESS: return -1;
	case UCOL_EQUAL: return 0;
	default: return 1;
	}
}
