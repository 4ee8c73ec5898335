// Mounting a boot partition at "/tmp/bootmnt", under the boot lock
// (boot_lock.h).
#pragma once

#include "klibc.h"

#ifdef __cplusplus
extern "C" {
#endif

/* The one mount point of both boot partitions. */
#define TAVO_BOOT_MOUNT_POINT "/tmp/bootmnt"
/* The factory partition (GRUB files) and the boot partition (kernel,
 * ramdisk, checksum file). */
#define TAVO_BOOT_DEV_FACTORY "/dev/tavoboot1"
#define TAVO_BOOT_DEV_BOOT "/dev/tavoboot2"

/* Mount flag of TAVOBootMountSet. */
#define TAVO_BOOT_UMOUNT FALSE
#define TAVO_BOOT_MOUNT TRUE

/* Creates szMountPoint if needed and mounts szDevPath there as ext2, else as
 * vfat. 0 mounted; -1 not mounted (a busy target is not logged and not tried
 * a second time). Anything at szMountPoint that is not a directory of this
 * user (a symbolic link, a file, another user's directory) is removed first,
 * never followed. */
int TAVOBootDevMount(const char *szDevPath, const char *szMountPoint);

/* Mount form (blMount TRUE): takes the boot lock and mounts szDevPath (NULL:
 * "/dev/tavoboot2") at "/tmp/bootmnt"; 0 when mounted with the lock held, -1
 * otherwise (nothing held then). Unmount form: when this process holds the
 * lock, unmounts "/tmp/bootmnt" (a busy file system is tried again a few
 * times) and releases the lock: 0, or -1 when the partition stays mounted
 * (logged). Without the lock it leaves the mount point alone (another
 * holder's mount) and returns 0. */
int TAVOBootMountSet(const char *szDevPath, BOOL blMount);

#ifdef __cplusplus
}
#endif
