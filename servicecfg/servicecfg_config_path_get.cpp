// Where each config type of a service lives.
#include <stdio.h>

#include "servicecfg_internal.h"

namespace {
// Maps a config type and a service name to the file path of that type, written into the caller's
// buffer. Each of the three known types has a fixed directory, and any other type fails with a
// bad-parameter error.
constexpr const char kModule[] = "servicecfg_config_path_get";
}

extern "C" int servicecfg_config_path_get(int nType, const char *szServ, char *szPath, int cbPath)
{
	if (!szServ) {
		SERVICECFG_LOG_BAD_ARG("((void *)0) != szServ");
		KLIBC_ERR_SET(KERR_BAD_PARAM, kModule);
		return -1;
	}
	if (!szPath) {
		SERVICECFG_LOG_BAD_ARG("((void *)0) != szPath");
		KLIBC_ERR_SET(KERR_BAD_PARAM, kModule);
		return -1;
	}
	if (cbPath < 1) {
		SERVICECFG_LOG_BAD_ARG("0 < cbPath");
		KLIBC_ERR_SET(KERR_BAD_PARAM, kModule);
		return -1;
	}
	// snprintf cuts a path longer than cbPath - 1 without an error and 0 is still returned, so
	// callers pass buffers of kServicecfgPathSize.
	switch (nType) {
	case SERVICECFG_TYPE_DEFAULT:
		snprintf(szPath, static_cast<size_t>(cbPath), "/usr/tavo/etc/tavoservice.d/%s.cfg", szServ);
		return 0;
	case SERVICECFG_TYPE_OVERRIDE:
		snprintf(szPath, static_cast<size_t>(cbPath), "/usr/tavo/etc/tavoservice.override/%s.cfg", szServ);
		return 0;
	case SERVICECFG_TYPE_RUNTIME:
		snprintf(szPath, static_cast<size_t>(cbPath), "/run/tavoservice/service/%s.cfg", szServ);
		return 0;
	default:
		KLIBC_ERR_SET(KERR_BAD_PARAM, kModule);
		return -1;
	}
}
