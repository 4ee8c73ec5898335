// Whether high availability runs, and whether this node is the active one.
// The positive answer is never recorded here: the high-availability service
// itself owns /tmp/.ha.running.
#include "marker_file.h"
#include "sysinfo.h"

extern "C" int ha_is_running(void)
{
	if (KLIBCFileExist(SYSINFO_MARKER_HA))
		return 1;
	if (KLIBCFileExist(SYSINFO_MARKER_NOT_HA))
		return 0;
	if (KLIBCFileCheckKeyValue(SYSINFO_DEFAULTS_CONF, "support_ha", "yes") &&
	    KLIBCFileCheckKeyValue(SYSINFO_CURRENT_CONF, "runha", "yes"))
		return 1;
	(void)SysinfoMarkerCreate(SYSINFO_MARKER_NOT_HA);
	return 0;
}

extern "C" int ha_is_role_active(void)
{
	return ha_is_running() == 1 && KLIBCFileExist(SYSINFO_HA_ROLE_ACTIVE) ? 1 : 0;
}
