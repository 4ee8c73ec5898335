// Failed updates of build 7135 leave the packages waiting for an upgrade that
// will not come: the reason "vos-upgrade" is taken out of their custom
// config-info again.
#include <string.h>

#include "raii.hpp"
#include "servicecfg.h"
#include "sysinfo.h"
#include "updater_sequence.h"

namespace {

// Capacity given to KLIBCSzListAlloc for both the service list and the config-info list.
constexpr int kListSize = 1024;

} // namespace

// Acts only when the installed build equals UPDT_RESET_REASON_BUILD; an early failure is logged
// and ends the call, while one package's failure is logged and the loop goes on.
extern "C" void UPDTResetUpgradeReason(void)
{
	char szBuild[16] = {};
	if (installed_build_get(szBuild, sizeof(szBuild)) <= 0) {
		KLIBC_LOG(LOG_ERR, "Failed to get build number " KLIBC_ERR_FMT, KLIBC_ERR_ARGS);
		return;
	}
	// An exact string match: any other build, older or newer, is left alone.
	if (strcmp(szBuild, UPDT_RESET_REASON_BUILD) != 0) {
		KLIBC_LOG(LOG_ERR, "No need to reset reason for v.%s ", szBuild);
		return;
	}
	KLIBC_LOG(LOG_ERR, "Start reset reason for v.%s ", szBuild);

	klibc::unique_sz_list services(KLIBCSzListAlloc(kListSize));
	klibc::unique_sz_list info(KLIBCSzListAlloc(kListSize));
	if (!services || !info) {
		KLIBC_LOG(LOG_ERR, "Failed to alloc list " KLIBC_ERR_FMT, KLIBC_ERR_ARGS);
		return;
	}
	if (service_enum(services.addr()) != 0) {
		KLIBC_LOG(LOG_ERR, "Failed to enum service " KLIBC_ERR_FMT, KLIBC_ERR_ARGS);
		return;
	}
	for (int i = 0; i < services->count; ++i) {
		const char *szService = KLIBCSzListGet(services.get(), i);
		if (!szService || !service_is_package(szService))
			continue;
		// The one info list is reused for every package, so it is emptied before each read.
		KLIBCSzListReset(info.get());
		if (servicecfg_config_info_get(szService, SERVICECFG_INFO_CUSTOM, info.addr()) != 0) {
			KLIBC_LOG(LOG_ERR, "Failed to get info of %s " KLIBC_ERR_FMT, szService, KLIBC_ERR_ARGS);
			continue;
		}
		// Only the first matching entry is removed, and a package without it is never written
		// back.
		const int nIndex = KLIBCSzListFind(info.get(), UPDT_RESET_REASON_ENTRY);
		if (nIndex < 0)
			continue;
		if (!KLIBCSzListRemove(info.get(), nIndex) ||
		    servicecfg_config_info_set(szService, SERVICECFG_INFO_CUSTOM, info.get()) != 0)
			KLIBC_LOG(LOG_ERR, "Failed to reset %s " KLIBC_ERR_FMT, szService, KLIBC_ERR_ARGS);
	}
}
