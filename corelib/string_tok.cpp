// Splits a text into its non-empty tokens and appends them to a string list.
#include <string.h>

#include "klibc.h"
#include "raii.hpp"

namespace {
constexpr const char kModule[] = "string_tok";
}

extern "C" int KLIBCStrTok(const char *text, const char *delimiters, SZ_LIST **list)
{
	if (!delimiters || !list || !text || !*list) {
		KLIBC_ERR_SET(KERR_BAD_PARAM, kModule);
		return -1;
	}
	klibc::unique_malloc<char> copy(strdup(text));
	if (!copy) {
		KLIBC_ERR_SET(KERR_NO_MEMORY, kModule);
		return -1;
	}
	int tokens = 0;
	char *cursor = copy.get();
	while (const char *token = KLIBCStrTokNext(&cursor, delimiters)) {
		if (KLIBCSzListAppend(list, token) < 0)
			return -1;
		tokens++;
	}
	return tokens;
}
