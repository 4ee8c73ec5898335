// Membership of the appliance in a cluster file system and its role there.
#include <stdlib.h>
#include <string.h>

#include "sysinfo.h"

extern "C" int gluster_conf_value_get(const char *szKey, char *szBuf, int cbBuf)
{
	if (!szKey) {
		KLIBC_LOG(LOG_ERR, "Bad Parameter");
		return -1;
	}
	// A missing file returns 0 before the clearing below, so szBuf keeps whatever it held.
	if (!KLIBCFileExist(GLUSTER_CONF_PATH))
		return 0;
	if (szBuf && cbBuf > 0)
		memset(szBuf, 0, static_cast<size_t>(cbBuf));
	return KLIBCFileGetKeyValue(GLUSTER_CONF_PATH, szKey, szBuf, cbBuf, 0);
}

extern "C" int gluster_role_get(void)
{
	char szRole[8] = {};
	int r = gluster_conf_value_get("role", szRole, sizeof(szRole));
	if (r <= 0)
		return r;
	long nRole = strtol(szRole, nullptr, 10);
	// Non-numeric text parses as 0, and values outside 1 to 15, such as "16", also give 0.
	return nRole >= 1 && nRole <= 15 ? static_cast<int>(nRole) : 0;
}

extern "C" int gluster_member_role_get(void)
{
	// When the appliance has not joined, this returns 0 without reading the cluster file; a
	// missing gluster_id also ends in 0 through r.
	if (!KLIBCFileCheckKeyValue(SYSINFO_CURRENT_CONF, "join_vos_cms", "yes"))
		return 0;
	char szId[64] = {};
	int r = gluster_conf_value_get("gluster_id", szId, sizeof(szId));
	if (r <= 0)
		return r;
	return gluster_role_get();
}

extern "C" int gluster_member_role_test(int nMask)
{
	int r = gluster_member_role_get();
	if (r <= 0)
		return r;
	return (r & nMask) != 0 ? 1 : 0;
}
