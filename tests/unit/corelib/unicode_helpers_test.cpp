// Case-insensitive comparison and upper-casing of UTF-8 and UTF-16 text.
#include <gtest/gtest.h>

#include <malloc.h>
#include <stdlib.h>
#include <string.h>
#include <unicode/ucol.h>

#include <string>
#include <thread>
#include <vector>

#include "klibc.h"

namespace {

TEST(UnicodeCaseCmp, FullCaseMappingAndRootCollation)
{
	struct Case {
		const char *a;
		const char *b;
		int result;
	};
	// Results are only -1, 0 or 1. Full case mapping makes "ß" equal "SS" (one character against
	// two). Comparison is by character, not number, so "volume10" sorts before "Volume2".
	const Case cases[] = {
	        {"Stra\xC3\x9F" "e", "STRASSE", 0},
	        {"stra\xC3\x9F" "e", "strasse", 0},
	        {"a", "B", -1},
	        {"B", "a", 1},
	        {"yes", "YES", 0},
	        {"", "", 0},
	        {"", "a", -1},
	        {"\xC3\xA9t\xC3\xA9", "\xC3\x89T\xC3\x89", 0},
	        // Accents still count at the default strength.
	        {"\xC3\xA9", "E", 1},
	        {"volume10", "Volume2", -1},
	};
	for (const Case &c : cases)
		EXPECT_EQ(c.result, KLIBCUnicodeUtf8StrCaseCmp(c.a, c.b)) << c.a << " vs " << c.b;
}

TEST(UnicodeCaseCmp, Failures)
{
	KLIBCErrSet(0, nullptr, 0);
	// -2 cannot be an ordering result, so it marks failure. A truncated multi-byte sequence or an
	// invalid lead byte gives KERR_UNICODE, and null text gives KERR_BAD_PARAM.
	EXPECT_EQ(-2, KLIBCUnicodeUtf8StrCaseCmp("ok", "bad\xC3"));
	EXPECT_EQ(KERR_UNICODE, KLIBCErrGet());
	EXPECT_EQ(-2, KLIBCUnicodeUtf8StrCaseCmp("\xFF", "ok"));
	EXPECT_EQ(KERR_UNICODE, KLIBCErrGet());
	EXPECT_EQ(-2, KLIBCUnicodeUtf8StrCaseCmp(nullptr, "a"));
	EXPECT_EQ(KERR_BAD_PARAM, KLIBCErrGet());
	EXPECT_STREQ("unicode_utf8str_case_cmp", KLIBCErrorGetFile());
	EXPECT_EQ(-2, KLIBCUnicodeUtf8StrCaseCmp("a", nullptr));
	EXPECT_EQ(KERR_BAD_PARAM, KLIBCErrGet());
}

TEST(UnicodeCollator, OneCollatorForAllThreads)
{
	std::vector<UCollator *> seen(4, nullptr);
	std::vector<std::thread> threads;
	for (int i = 0; i < 4; i++)
		threads.emplace_back([i, &seen] { seen[i] = KLIBCUnicodeOpenCollator(); });
	for (std::thread &t : threads)
		t.join();
	ASSERT_NE(nullptr, seen[0]);
	for (UCollator *c : seen)
		EXPECT_EQ(seen[0], c);
	EXPECT_EQ(seen[0], KLIBCUnicodeOpenCollator());
}

TEST(UnicodeUtf8Upper, ResultsAndTooSmallBuffers)
{
	struct Case {
		const char *src;
		int size;
		int result;
		const char *stored;
	};
	// The return is the full upper-cased length in bytes whatever the size. "straße" needs 7
	// because ß becomes SS. When the result plus terminator does not fit, as with sizes 7 and 1,
	// dest is left as an empty string.
	const Case cases[] = {
	        {"stra\xC3\x9F" "e", 16, 7, "STRASSE"},
	        // Needs 8 bytes with the terminator: 7 is too small.
	        {"stra\xC3\x9F" "e", 8, 7, "STRASSE"},
	        {"stra\xC3\x9F" "e", 7, 7, ""},
	        {"stra\xC3\x9F" "e", 1, 7, ""},
	        {"\xC3\xA9t\xC3\xA9", 16, 5, "\xC3\x89T\xC3\x89"},
	        {"MiXeD 123", 16, 9, "MIXED 123"},
	        {"", 4, 0, ""},
	};
	for (const Case &c : cases) {
		char dest[16];
		// The 'Z' fill means the "" cases pass only if the function writes a terminator at
		// dest[0].
		memset(dest, 'Z', sizeof(dest));
		EXPECT_EQ(c.result, KLIBCUnicodeUtf8StrUpper(c.src, dest, c.size)) << c.src << " size " << c.size;
		EXPECT_STREQ(c.stored, dest) << c.src << " size " << c.size;
	}
	// Size 0 measures only; dest may be NULL.
	EXPECT_EQ(7, KLIBCUnicodeUtf8StrUpper("stra\xC3\x9F" "e", nullptr, 0));
	EXPECT_EQ(0, KLIBCUnicodeUtf8StrUpper("", nullptr, 0));
}

TEST(UnicodeUtf8Upper, Failures)
{
	char dest[8];
	const struct {
		const char *what;
		int result;
		int code;
	} cases[] = {
	        {"null src", KLIBCUnicodeUtf8StrUpper(nullptr, dest, 8), KERR_BAD_PARAM},
	        {"negative size", KLIBCUnicodeUtf8StrUpper("a", dest, -1), KERR_BAD_PARAM},
	        {"null dest", KLIBCUnicodeUtf8StrUpper("a", nullptr, 8), KERR_BAD_PARAM},
	};
	for (const auto &c : cases)
		EXPECT_EQ(-1, c.result) << c.what;
	EXPECT_EQ(KERR_BAD_PARAM, KLIBCErrGet());
	EXPECT_STREQ("unicode_utf8str_upper", KLIBCErrorGetFile());
	EXPECT_EQ(-1, KLIBCUnicodeUtf8StrUpper("bad\xC3", dest, 8));
	EXPECT_EQ(KERR_UNICODE, KLIBCErrGet());
}

TEST(UnicodeUtf16Upper, GrowsTheCallerBufferWhenNeeded)
{
	// Capacity is counted in UChar units. The result is 7 units without its terminator, so
	// capacity 7 still has to grow to hold the terminator.
	const UChar src[] = {u's', u't', u'r', u'a', 0x00DF, u'e', 0};
	const std::u16string expected = u"STRASSE";
	struct Case {
		int capacity;
		bool grows;
	};
	// 7 units fit only without the terminator: that too is grown.
	const Case cases[] = {{16, false}, {8, false}, {7, true}, {1, true}};
	for (const Case &c : cases) {
		auto *dest = static_cast<UChar *>(malloc(sizeof(UChar) * static_cast<size_t>(c.capacity)));
		ASSERT_NE(nullptr, dest);
		// No stray terminator anywhere the allocator handed out: an
		// unterminated result must not pass by luck.
		memset(dest, 0x5A, malloc_usable_size(dest));
		// dest is passed by address so the function can replace a buffer that is too small. The
		// test frees whatever dest holds afterwards, so any replacement must be releasable with
		// free.
		EXPECT_EQ(7, KLIBCUnicodeUtf16StrUpper(src, &dest, c.capacity)) << c.capacity;
		EXPECT_EQ(expected, std::u16string(reinterpret_cast<const char16_t *>(dest))) << c.capacity;
		free(dest);
	}

	UChar *dest = static_cast<UChar *>(malloc(sizeof(UChar) * 4));
	UChar *none = nullptr;
	EXPECT_EQ(-1, KLIBCUnicodeUtf16StrUpper(nullptr, &dest, 4));
	EXPECT_EQ(KERR_BAD_PARAM, KLIBCErrGet());
	EXPECT_EQ(-1, KLIBCUnicodeUtf16StrUpper(src, nullptr, 4));
	EXPECT_EQ(KERR_BAD_PARAM, KLIBCErrGet());
	// Capacity 0 is refused, as is a null *dest at 963: growing happens only from an existing
	// buffer.
	EXPECT_EQ(-1, KLIBCUnicodeUtf16StrUpper(src, &dest, 0));
	EXPECT_EQ(KERR_BAD_PARAM, KLIBCErrGet());
	EXPECT_EQ(-1, KLIBCUnicodeUtf16StrUpper(src, &none, 4));
	EXPECT_EQ(KERR_BAD_PARAM, KLIBCErrGet());
	EXPECT_STREQ("unicode_utf16str_upper", KLIBCErrorGetFile());
	free(dest);
}

} // namespace
