// Tells whether a path names an existing regular file.
#include <sys/stat.h>

#include "klibc.h"

extern "C" BOOL KLIBCFileExist(const char *path)
{
	struct stat st;
	if (!path || stat(path, &st) != 0)
		return FALSE;
	return S_ISREG(st.st_mode) ? TRUE : FALSE;
}
