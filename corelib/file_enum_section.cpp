// Lists the section names ("[name]" lines) of a key-value file.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "klibc.h"
#include "raii.hpp"

namespace {
constexpr const char kModule[] = "file_enum_section";

// C-locale white space, whatever locale the program set.
bool IsCSpace(char c)
{
	return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// A header starts with "[" and its last character other than white space is "]".
bool IsSectionHeader(const char *line, size_t len)
{
	if (len == 0 || line[0] != '[')
		return false;
	while (len > 0 && IsCSpace(line[len - 1]))
		--len;
	return len > 0 && line[len - 1] == ']';
}
} // namespace

extern "C" int KLIBCFileEnumSection(const char *path, SZ_LIST **list)
{
	if (!path || !list || !*list) {
		KLIBC_ERR_SET(KERR_BAD_PARAM, kModule);
		return -1;
	}
	klibc::unique_file fp(fopen(path, "re"));
	if (!fp) {
		KLIBC_ERR_SET(KERR_OPEN, kModule);
		return -1;
	}

	char *rawLine = nullptr;
	size_t cbLine = 0;
	klibc::scope_exit freeLine([&] { free(rawLine); });
	ssize_t len;
	while ((len = getline(&rawLine, &cbLine, fp.get())) >= 0) {
		size_t cb = strlen(rawLine);
		if (!IsSectionHeader(rawLine, cb))
			continue;
		if (cb >= KLIBC_SECTION_LINE_SIZE)
			return -1;
		char szHeader[KLIBC_SECTION_LINE_SIZE];
		memset(szHeader, 0, sizeof(szHeader));
		memcpy(szHeader, rawLine, cb);
		KLIBCStrTrimSpace(szHeader, nullptr);
		char *close = strrchr(szHeader, ']');
		if (close)
			*close = '\0';
		if (KLIBCSzListAppend(list, szHeader + 1) < 0)
			return -1;
	}
	return (*list)->count;
}
