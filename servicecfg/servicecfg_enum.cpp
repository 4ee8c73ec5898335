// The valid default service definitions; broken ones are moved aside so that
// they stop failing every later enumeration.
#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>

#include "raii.hpp"
#include "servicecfg_internal.h"

namespace {

constexpr const char kModule[] = "servicecfg_enum";
constexpr int kPathSize = 255;

bool HasCfgSuffix(const char *szName)
{
	const size_t cb = strlen(szName);
	return cb >= 4 && strcmp(szName + cb - 4, ".cfg") == 0;
}

void MoveAside(const char *szPath, const char *szName)
{
	if (mkdir(SERVICECFG_ERROR_DIR, 0755) < 0)
		KLIBC_LOG(LOG_ERR, "Failed to mkdir [%s] errno=%d/%m", SERVICECFG_ERROR_DIR, errno);
	char szTarget[kPathSize];
	if (snprintf(szTarget, sizeof(szTarget), SERVICECFG_ERROR_DIR "/%s", szName) >= static_cast<int>(sizeof(szTarget))) {
		KLIBC_LOG(LOG_ERR, "Failed to move file [%s] to [%s/%s] errno=%d/%s", szPath, SERVICECFG_ERROR_DIR, szName,
			  ENAMETOOLONG, strerror(ENAMETOOLONG));
		return;
	}
	if (rename(szPath, szTarget) < 0)
		KLIBC_LOG(LOG_ERR, "Failed to move file [%s] to [%s] errno=%d/%m", szPath, szTarget, errno);
}

} // namespace

extern "C" int servicecfg_enum(SZ_LIST **ppList)
{
	if (!ppList || !*ppList) {
		KLIBC_ERR_SET(KERR_BAD_PARAM, kModule);
		return -1;
	}
	klibc::unique_sz_list names(KLIBCSzListAlloc(1024));
	if (!names || KLIBCFileEnumDir(SERVICECFG_DEFAULT_DIR, nullptr, names.addr(), ENUM_DIR_FILES) < 0)
		return -1;
	for (int i = 0; i < names->count; ++i) {
		const char *szName = KLIBCSzListGet(names.get(), i);
		if (!szName || !HasCfgSuffix(szName))
			continue;
		char szPath[kPathSize];
		// A path cut short would name another file, which could then be
		// moved aside in this one's place.
		if (snprintf(szPath, sizeof(szPath), SERVICECFG_DEFAULT_DIR "/%s", szName) >= static_cast<int>(sizeof(szPath))) {
			KLIBC_LOG(LOG_ERR, "service config name too long, skipped [%s]", szName);
			continue;
		}
		if (servicecfg_validate(szPath) == 0)
			(void)KLIBCSzListAppend(ppList, szPath);
		else
			MoveAside(szPath, szName);
	}
	return 0;
}
