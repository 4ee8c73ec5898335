// Writing one config type of a service.
#include "servicecfg_internal.h"

namespace {
// Writes a caller's object as the whole file of one config type: it resolves the path, then
// replaces the file durably.
constexpr const char kModule[] = "servicecfg_root_object_set";
}

extern "C" int servicecfg_root_object_set(const char *szServ, json_object *pObj, int nType)
{
	if (!szServ || !pObj) {
		KLIBC_ERR_SET(KERR_BAD_PARAM, kModule);
		return -1;
	}
	char szPath[kServicecfgPathSize];
	// An unknown type fails here, before any file is touched.
	if (servicecfg_config_path_get(nType, szServ, szPath, sizeof(szPath)) < 0)
		return -1;
	return ServicecfgFileWrite(szPath, pObj);
}
