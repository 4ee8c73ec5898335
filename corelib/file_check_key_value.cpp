// Compares the value of one key of a key-value file with an expected text.
#include <string.h>

#include "klibc.h"

namespace {
constexpr const char kModule[] = "file_check_key_value";

// Case-insensitive for ASCII letters only, whatever locale the program set.
bool EqualsIgnoringAsciiCase(const char *a, const char *b)
{
	auto lower = [](unsigned char c) { return c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c; };
	for (;; ++a, ++b) {
		if (lower(static_cast<unsigned char>(*a)) != lower(static_cast<unsigned char>(*b)))
			return false;
		if (*a == '\0')
			return true;
	}
}
} // namespace

extern "C" BOOL KLIBCFileCheckKeyValue(const char *path, const char *key, const char *expected)
{
	if (!path || !key || !expected) {
		KLIBC_ERR_SET(KERR_BAD_PARAM, kModule);
		return FALSE;
	}
	char szValue[KLIBC_KEY_VALUE_CHECK_SIZE];
	memset(szValue, 0, sizeof(szValue));
	int ret = KLIBCFileGetKeyValue(path, key, szValue, sizeof(szValue), 0);
	if (ret < 0) {
		KLIBC_LOG(LOG_DEBUG, "KLIBCFileGetKeyValue(%s) failed " KLIBC_ERR_FMT, key, KLIBC_ERR_ARGS);
		return FALSE;
	}
	if (ret == 0)
		return FALSE;
	return EqualsIgnoringAsciiCase(szValue, expected) ? TRUE : FALSE;
}
