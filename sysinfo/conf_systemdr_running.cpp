// Whether system disaster recovery runs; recorded in a marker file by the
// first process that asks.
#include "marker_file.h"
#include "sysinfo.h"

extern "C" int conf_systemdr_running(void)
{
	if (SysinfoMarkerExists(SYSINFO_MARKER_SYSTEMDR))
		return 1;
	if (SysinfoMarkerExists(SYSINFO_MARKER_NOT_SYSTEMDR))
		return 0;
	if (KLIBCFileCheckKeyValue(SYSINFO_CURRENT_CONF, "runsystemdr", "yes")) {
		if (!SysinfoMarkerCreate(SYSINFO_MARKER_SYSTEMDR))
			KLIBC_LOG(LOG_ERR, "Failed to touch '%s'", SYSINFO_MARKER_SYSTEMDR);
		return 1;
	}
	if (!SysinfoMarkerCreate(SYSINFO_MARKER_NOT_SYSTEMDR))
		KLIBC_LOG(LOG_ERR, "Failed to touch '%s'", SYSINFO_MARKER_NOT_SYSTEMDR);
	return 0;
}
