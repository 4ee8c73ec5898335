// The disk check (-d): the system on the system partition against the update.
//
// A mode of the program: its lines name the program's own unit.
#define KLIBC_LOG_UNIT "updater.cpp"

#include "disk_check.h"

#include "sysinfo.h"
#include "updater_root_mount.h"
#include "updater_settings.h"
#include "updater_util.h"

extern "C" int UPDTDiskCheck(void)
{
	char szDevPath[32] = {};
	// An unknown device stays empty and fails to mount below.
	(void)disk_sys_device_path_get(szDevPath, sizeof(szDevPath));
	if (UPDTMountRootPartition(szDevPath) != 0) {
		KLIBC_LOG(LOG_ERR, "fail to mount root partition at %s", UPDT_ROOT_MOUNT_POINT);
		UPDTUmount(UPDT_ROOT_MOUNT_POINT);
		return 5;
	}

	int nResult = 0;
	UPDT_SYS_INFO sys = {};
	int32_t nErr = 0;
	// A disk without a readable system has nothing an update could break.
	if (UPDTGetSysInfo(UPDT_ROOT_MOUNT_POINT, &sys, &nErr) == 0) {
		UPDT_PATCH_INFO patch = {};
		if (UPDTGetPatchInfo(gszTargetVolume, &patch, &nErr) != 0 ||
		    UPDTCheckUpgradePath(&sys, &patch, TRUE, TRUE, &nErr) != 0)
			nResult = nErr;
	}
	UPDTUmount(UPDT_ROOT_MOUNT_POINT);
	return nResult;
}
