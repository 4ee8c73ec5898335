// The hardware version text the kernel reports.
#include <stdio.h>
#include <string.h>

#include "sysinfo.h"
#include "raii.hpp"

int hw_version_get(char *szBuf, size_t cbBuf)
{
	if (!szBuf)
		return -1;
	memset(szBuf, 0, cbBuf);
	klibc::unique_file fp(fopen(TAVO_HW_VERSION_PATH, "re"));
	if (!fp)
		return -1;
	if (!KLIBCProcFgets(szBuf, static_cast<int>(cbBuf), fp.get()))
		return -1;
	// A "-j" variant mark is not part of the version callers compare.
	if (char *p = strstr(szBuf, "-j"))
		*p = '\0';
	return 0;
}
