// Whether a service starts, stays stopped or is paused.
#include <strings.h>

#include "servicecfg_internal.h"

namespace {
// Derives a run key for a service from the merged auto_start and pause values, matched without
// regard to case.
constexpr const char kModule[] = "servicecfg_service_runkey_get";
}

extern "C" int servicecfg_service_runkey_get(const char *szService, int32_t *pnRunKey)
{
	if (!szService || !pnRunKey) {
		KLIBC_ERR_SET(KERR_BAD_PARAM, kModule);
		return -1;
	}
	// Six bytes hold five characters, so longer values are cut short; "pauses" reads as "pause"
	// and matches, while "yesyes" becomes "yesye" and matches nothing.
	char szAutoStart[6] = {};
	char szPause[6] = {};
	// auto_start must be present, because the getter returns 1 only when it finds the key.
	if (servicecfg_string_value_get(szService, "auto_start", szAutoStart, sizeof(szAutoStart)) <= 0)
		return -1;
	// pause may be absent; its buffer then stays empty and counts as not paused.
	if (servicecfg_string_value_get(szService, "pause", szPause, sizeof(szPause)) < 0)
		return -1;

	// Pause only matters when auto_start is yes; for example, auto_start "YES" with pause "Yes"
	// gives SERVICE_RUNKEY_PAUSE.
	if (strcasecmp(szAutoStart, "yes") == 0) {
		*pnRunKey = strcasecmp(szPause, "yes") == 0 ? SERVICE_RUNKEY_PAUSE : SERVICE_RUNKEY_YES;
	} else if (strcasecmp(szAutoStart, "no") == 0) {
		*pnRunKey = SERVICE_RUNKEY_NO;
	} else if (strcasecmp(szAutoStart, "pause") == 0) {
		*pnRunKey = SERVICE_RUNKEY_PAUSE;
	} else {
		KLIBC_ERR_SET(SERVICECFG_ERR_FORMAT, kModule);
		return -1;
	}
	return 0;
}
