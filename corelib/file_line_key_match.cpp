// Tells whether one line of a key-value file carries a given key.
#include <stdlib.h>
#include <string.h>

#include "klibc.h"
#include "raii.hpp"

namespace {
constexpr const char kModule[] = "file_line_key_match";
}

extern "C" int KLIBCFileLineKeyMatch(char *line, const char *key)
{
	if (!line || !key) {
		KLIBC_ERR_SET(KERR_BAD_PARAM, kModule);
		return 0;
	}
	// The trimmed key field is never longer than the line itself.
	klibc::unique_malloc<char> work(static_cast<char *>(malloc(strlen(line) + 1)));
	if (!work)
		return 0;
	if (line[0] == ';' || line[0] == '#')
		return 0;

	// The key is the first non-empty "="-field; cutting it off terminates the
	// line at the "=" that ends it.
	char *cursor = line;
	char *field = KLIBCStrTokNext(&cursor, "=");
	if (!field)
		return 0;
	if (KLIBCStrTrimSpace(field, work.get()) < 0)
		return 0;
	return strcmp(work.get(), key) == 0 ? 1 : 0;
}
