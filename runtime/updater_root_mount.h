// Mounting the system partition at "/tmpRoot" and unmounting the program's
// mount points.
#pragma once

#include "klibc.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Where the system partition is mounted while the program looks at it. */
#define UPDT_ROOT_MOUNT_POINT "/tmpRoot"

/* Mounts szDevPath at "/tmpRoot" unless it is mounted there already. 0 when
 * it is mounted there afterwards; otherwise the failing tool's exit status
 * (logged). Nothing is unmounted on failure: callers call
 * UPDTUmount("/tmpRoot") after use either way. */
int UPDTMountRootPartition(const char *szDevPath);

/* Unmounts szMountPoint: recursively, or forced in a network install.
 * Returns the umount tool's exit status (0 on success); nothing is logged. */
int UPDTUmount(const char *szMountPoint);

#ifdef __cplusplus
}
#endif
