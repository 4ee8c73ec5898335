// Whether a volume carries bricks of the cluster file system.
#include "klibc.h"
#include "raii.hpp"
#include "storage.h"
#include "sysinfo.h"

namespace {

constexpr int kListSize = 1024;
// Role bit of a storage node in the cluster file system.
constexpr int kGlusterRoleStorage = 1;

} // namespace

extern "C" int VolumeIsUsedByGlusterfs(const char *szPath)
{
	if (!szPath) {
		KLIBC_LOG(LOG_ERR, "Bad Parameter.");
		return -1;
	}
	const int storageNode = gluster_member_role_test(kGlusterRoleStorage);
	if (storageNode < 0) {
		KLIBC_LOG(LOG_ERR, "Failed to check storage node of glusterservice.");
		return storageNode;
	}
	if (storageNode == 0)
		return 0;

	VOL_PATH_BASE base;
	if (VolumePathParseBase(szPath, &base) < 0)
		return -1;
	// Expansion units carry bricks only on dual-head models.
	if (base.nPathType != VOL_TYPE_INTERNAL &&
	    !(base.nPathType == VOL_TYPE_EUNIT && conf_support_dual_head() == TRUE))
		return 0;

	klibc::unique_sz_list entries(KLIBCSzListAlloc(kListSize));
	if (!entries) {
		KLIBC_LOG(LOG_ERR, "Failed to alloc list.");
		return -1;
	}
	const int found = KLIBCFileEnumDir(base.szBasePath, "@brick", entries.addr(), 0);
	if (found < 0)
		return found;
	return found > 0 ? 1 : 0;
}
