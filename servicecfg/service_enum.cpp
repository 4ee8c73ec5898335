// Names of the services that have a valid default definition.
#include <string.h>

#include "servicecfg_internal.h"

namespace {
constexpr const char kModule[] = "service_enum";
}

extern "C" int service_enum(SZ_LIST **ppList)
{
	if (!ppList || !*ppList) {
		KLIBC_ERR_SET(KERR_BAD_PARAM, kModule);
		return -1;
	}
	SZ_LIST *pPaths = KLIBCSzListAlloc(512);
	if (!pPaths)
		return -1;
	if (servicecfg_enum(&pPaths) < 0) {
		KLIBCSzListFree(pPaths);
		return -1;
	}
	for (int i = 0; i < pPaths->count; ++i) {
		const char *szPath = KLIBCSzListGet(pPaths, i);
		const char *szBase = szPath ? strrchr(szPath, '/') : nullptr;
		if (!szBase)
			continue;
		++szBase;
		// Every listed path ends in ".cfg", which is dropped.
		const size_t cbBase = strlen(szBase);
		char szName[255];
		if (cbBase < 4 || cbBase - 4 >= sizeof(szName))
			continue;
		const size_t cbName = cbBase - 4;
		memcpy(szName, szBase, cbName);
		szName[cbName] = '\0';
		(void)KLIBCSzListAppend(ppList, szName);
	}
	KLIBCSzListFree(pPaths);
	return 0;
}
