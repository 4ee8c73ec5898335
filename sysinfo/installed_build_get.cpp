// The build number of the installed system.
#include "sysinfo.h"

extern "C" int installed_build_get(char *szBuf, int cbBuf)
{
	return KLIBCFileGetKeyValue(TAVO_INSTALLED_VERSION_PATH, "buildnumber", szBuf, cbBuf, 0);
}
