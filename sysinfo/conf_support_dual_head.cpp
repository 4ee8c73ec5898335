// Whether the model supports dual head: answered once per appliance boot and
// recorded in a marker file for every later process.
#include "marker_file.h"
#include "sysinfo.h"

namespace {
int gnDualHead = -1;
}

extern "C" int conf_support_dual_head(void)
{
	if (gnDualHead != -1)
		return gnDualHead;
	if (SysinfoMarkerExists(SYSINFO_MARKER_DUALHEAD)) {
		gnDualHead = 1;
	} else if (SysinfoMarkerExists(SYSINFO_MARKER_NOT_DUALHEAD)) {
		gnDualHead = 0;
	} else if (KLIBCFileCheckKeyValue(SYSINFO_DEFAULTS_CONF, "support_dual_head", "yes")) {
		if (!SysinfoMarkerCreate(SYSINFO_MARKER_DUALHEAD))
			KLIBC_LOG(LOG_ERR, "Failed to touch '%s'", SYSINFO_MARKER_DUALHEAD);
		gnDualHead = 1;
	} else {
		if (!SysinfoMarkerCreate(SYSINFO_MARKER_NOT_DUALHEAD))
			KLIBC_LOG(LOG_ERR, "Failed to touch '%s'", SYSINFO_MARKER_NOT_DUALHEAD);
		gnDualHead = 0;
	}
	return gnDualHead;
}
