// Reads a text file into a string list, one item per line.
#include <stdio.h>

#include "klibc.h"
#include "raii.hpp"

namespace {
constexpr const char kModule[] = "file_read_lines";
}

extern "C" int KLIBCFileReadLines(const char *path, SZ_LIST **list)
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
	// A line longer than the buffer arrives in several pieces, each its own item.
	char szLine[KLIBC_READ_LINES_BUF_SIZE];
	while (fgets(szLine, sizeof(szLine), fp.get())) {
		if (KLIBCSzListAppend(list, szLine) < 0)
			return -1;
	}
	return ferror(fp.get()) ? -1 : 0;
}
