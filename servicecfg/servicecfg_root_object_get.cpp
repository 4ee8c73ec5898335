// The effective configuration of a service: default, then override, then
// runtime values, each later layer replacing whole top-level keys.
#include <initializer_list>

#include "servicecfg_internal.h"

namespace {
constexpr const char kModule[] = "servicecfg_root_object_get";
}

extern "C" json_object *servicecfg_root_object_get(const char *szServ)
{
	if (!szServ) {
		SERVICECFG_LOG_BAD_ARG("((void *)0) != szServ");
		KLIBC_ERR_SET(KERR_BAD_PARAM, kModule);
		return nullptr;
	}
	json_object *pRoot = ServicecfgTypeRead(szServ, SERVICECFG_TYPE_DEFAULT);
	if (!pRoot)
		return nullptr;
	for (int nType : {SERVICECFG_TYPE_OVERRIDE, SERVICECFG_TYPE_RUNTIME}) {
		json_object *pLayer = ServicecfgTypeRead(szServ, nType);
		if (!pLayer)
			continue;
		ServicecfgMerge(pRoot, pLayer);
		json_object_put(pLayer);
	}
	return pRoot;
}
