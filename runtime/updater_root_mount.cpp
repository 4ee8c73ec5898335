// Mounting the system partition at "/tmpRoot" and unmounting mount points.
#include "updater_root_mount.h"

#include <errno.h>
#include <string.h>
#include <syslog.h>

#include <string>

#include "storage.h"
#include "updater_exec.h"
#include "updater_settings.h"

int UPDTMountRootPartition(const char *szDevPath)
{
	if (!szDevPath)
		return -1;
	// mkdir -p exits 0 when the directory already exists, so a repeated call passes this step; its
	// output is discarded.
	std::string cmd = "/bin/mkdir -p " + UPDTShellQuote(UPDT_ROOT_MOUNT_POINT) + " > /dev/null 2>&1";
	int nRet = UPDTShellStatus(cmd.c_str());
	if (nRet != 0 && errno != EEXIST) {
		KLIBC_LOG(LOG_ERR, "fail to make directory :%s", UPDT_ROOT_MOUNT_POINT);
		return nRet;
	}

	FS_INFO *pInfo = NULL;
	int nFound = FSInfoGet(UPDT_ROOT_MOUNT_POINT, &pInfo);
	// Counts as mounted only when exactly one entry is found and its device equals szDevPath
	// exactly; another device mounted there falls through to mount.
	bool bMounted = nFound == 1 && pInfo && strcmp(pInfo->szDevice, szDevPath) == 0;
	FSInfoFree(pInfo);
	if (bMounted) {
		KLIBC_LOG(LOG_ERR, "already mounted. dev=%s, path=%s", szDevPath, UPDT_ROOT_MOUNT_POINT);
		return 0;
	}

	// Both paths are quoted so each reaches mount as one word, whatever characters the device path
	// holds.
	cmd = "/bin/mount " + UPDTShellQuote(szDevPath) + " " + UPDTShellQuote(UPDT_ROOT_MOUNT_POINT);
	nRet = UPDTShellStatus(cmd.c_str());
	if (nRet != 0) {
		KLIBC_LOG(LOG_ERR, "mount root partition failed. devPath=%s, path=%s",
			  szDevPath, UPDT_ROOT_MOUNT_POINT);
		return nRet;
	}
	return 0;
}

int UPDTUmount(const char *szMountPoint)
{
	// -R also unmounts anything mounted below the point.
	std::string cmd = gbNetworkInstall ? "/bin/umount -f " : "/bin/umount -R ";
	cmd += UPDTShellQuote(szMountPoint);
	return UPDTShellStatus(cmd.c_str());
}
