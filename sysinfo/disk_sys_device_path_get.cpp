// The device of the system partition, by platform.
#include <stdio.h>
#include <syslog.h>

#include "sysinfo.h"

int disk_sys_device_path_get(char *szDevPath, size_t cbDevPath)
{
	if (!szDevPath || cbDevPath == 0) {
		KLIBC_LOG(LOG_ERR, "out put szDevPath can not be NULL and path length can't be zero");
		return -1;
	}
	// RAID is tested first, so a platform set for both RAID and SAS still gets /dev/md0; only SAS
	// without RAID fails.
	if (conf_support_raid()) {
		snprintf(szDevPath, cbDevPath, "%s", "/dev/md0");
	} else if (!conf_support_sas()) {
		snprintf(szDevPath, cbDevPath, "%s/%sa1", "/dev", "sd");
	} else {
		KLIBC_LOG(LOG_ERR,
			  "SAS model should goes here ! Please check tavoinfo.conf or implement 1 bay sas logic here");
		return -1;
	}
	return 0;
}
