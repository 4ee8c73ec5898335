// Lists the names of a directory's entries, filtered by kind and name.
#include <dirent.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>

#include "klibc.h"
#include "raii.hpp"

namespace {
constexpr const char kModule[] = "file_enum_dir";
}

extern "C" int KLIBCFileEnumDir(const char *dir, const char *pattern, SZ_LIST **list, int flags)
{
	if (!list || !*list || flags < 0 || !dir) {
		KLIBC_ERR_SET(KERR_BAD_PARAM, kModule);
		return -1;
	}
	klibc::unique_dir dp(opendir(dir));
	if (!dp) {
		KLIBC_ERR_SET(KERR_OPEN, kModule);
		return -1;
	}
	if (!(flags & (ENUM_DIR_DIRS | ENUM_DIR_FILES)))
		flags |= ENUM_DIR_DIRS | ENUM_DIR_FILES;

	struct dirent *ent;
	while ((ent = readdir(dp.get())) != nullptr) {
		if (strcmp(ent->d_name, ".") == 0 || strcmp(ent->d_name, "..") == 0)
			continue;
		char szPath[KLIBC_ENUM_DIR_PATH_SIZE];
		int cch = snprintf(szPath, sizeof(szPath), "%s/%s", dir, ent->d_name);
		// A cut path would name some other file.
		if (cch < 0 || static_cast<size_t>(cch) >= sizeof(szPath))
			continue;
		struct stat st;
		if (stat(szPath, &st) != 0)
			continue;
		bool wanted = (S_ISDIR(st.st_mode) && (flags & ENUM_DIR_DIRS)) ||
		              (S_ISREG(st.st_mode) && (flags & ENUM_DIR_FILES));
		if (!wanted)
			continue;
		if (pattern && !KLIBCFileLineMatch(ent->d_name, pattern, flags))
			continue;
		// A name that cannot be added is left out; the others still are.
		KLIBCSzListAppend(list, ent->d_name);
	}
	return (*list)->count;
}
