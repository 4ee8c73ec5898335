// Whether a service belongs to an installed package.
#include <string.h>

#include "servicecfg_internal.h"

namespace {
constexpr const char kModule[] = "service_is_package";
}

extern "C" int service_is_package(const char *szService)
{
	if (!szService) {
		SERVICECFG_LOG_BAD_ARG("((void *)0) != szService");
		KLIBC_ERR_SET(KERR_BAD_PARAM, kModule);
		return 0;
	}
	char szValue[32] = {};
	// A missing key, an error or a non-string value gives 0; the value is cut to 31 characters,
	// and the match with "yes" is case-sensitive.
	if (servicecfg_string_value_get(szService, "is_package", szValue, sizeof(szValue)) != 1)
		return 0;
	return strcmp(szValue, "yes") == 0 ? 1 : 0;
}
