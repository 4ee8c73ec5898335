// Names of the services that have a valid default definition.
#include <string.h>

#include "raii.hpp"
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
	klibc::unique_sz_list paths(KLIBCSzListAlloc(512));
	if (!paths || servicecfg_enum(paths.addr()) < 0)
		return -1;
	for (int i = 0; i < paths->count; ++i) {
		const char *szPath = KLIBCSzListGet(paths.get(), i);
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
	return 0;
}
