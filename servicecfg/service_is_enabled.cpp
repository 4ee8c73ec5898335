// Whether a service is set to run (paused services count as set to run).
#include "servicecfg_internal.h"

namespace {
constexpr const char kModule[] = "service_is_enabled";
}

extern "C" int service_is_enabled(const char *szService)
{
	if (!szService) {
		SERVICECFG_LOG_BAD_ARG("((void *)0) != szService");
		KLIBC_ERR_SET(KERR_BAD_PARAM, kModule);
		return 0;
	}
	int32_t nRunKey = 0;
	if (servicecfg_service_runkey_get(szService, &nRunKey) < 0)
		return 0;
	return nRunKey == SERVICE_RUNKEY_YES || nRunKey == SERVICE_RUNKEY_PAUSE ? 1 : 0;
}
