// Boot partition access: the system-wide boot lock, mounting a boot partition
// at "/tmp/bootmnt" under it, and two small platform queries used around it.
//
// The boot lock is a System V semaphore shared with every other program of
// the appliance that writes a boot partition, plus the kernel's install
// counter, raised while the lock is held. The process remembers whether it
// holds the lock: releasing it when it is not held does nothing, so a stray
// unmount form can neither admit a second holder nor lower the counter below
// where it started. While the lock is held a small guard process (see
// install_count_guard.h) stands ready to lower the counter, so a holder that
// is killed does not leave it raised. Not thread safe: one thread of a
// process takes the lock.
#pragma once

#include <stddef.h>

#include "klibc.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Key of the boot lock's semaphore set (one semaphore, 1 free, 0 held). */
#define TAVO_BOOT_SEM_KEY 154359816
/* Writing "1" raises the kernel's count of running installations, "0"
 * lowers it. */
#define TAVO_INSTALL_FLAG_PATH "/proc/sys/kernel/tavo_install_flag"
/* The one mount point of both boot partitions. */
#define TAVO_BOOT_MOUNT_POINT "/tmp/bootmnt"
/* The factory partition (GRUB files) and the boot partition (kernel,
 * ramdisk, checksum file). */
#define TAVO_BOOT_DEV_FACTORY "/dev/tavoboot1"
#define TAVO_BOOT_DEV_BOOT "/dev/tavoboot2"

/* Mount flag of TAVOBootMountSet. */
#define TAVO_BOOT_UMOUNT FALSE
#define TAVO_BOOT_MOUNT TRUE

/* Seconds TAVOBootLock waits for the semaphore before it gives up. */
#define TAVO_BOOT_LOCK_WAIT_SECONDS 600

/* Opens the boot lock's semaphore set, creating it (mode 0666, value 1) when
 * it does not exist. TRUE with *pnSemId set; FALSE for a null pSemId, when
 * the set can be neither created nor opened, or when the existing set is not
 * root's (made or owned by another user; logged). */
BOOL TAVOBootSemGet(int *pnSemId);

/* Waits for the boot lock (TAVO_BOOT_LOCK_WAIT_SECONDS at most), then raises
 * the install counter. TRUE when both are done; FALSE otherwise, and then
 * nothing is held. */
BOOL TAVOBootLock(void);

/* Changes how long TAVOBootLock waits, in seconds (tools and tests). */
void TAVOBootLockWaitSet(unsigned nSeconds);

/* Lowers the install counter and releases the semaphore, when this process
 * holds the lock (does nothing and returns FALSE otherwise). TRUE when the
 * counter was lowered; the semaphore is released in any case. */
BOOL TAVOBootUnlock(void);

/* Adds one to the semaphore (with undo on exit). TRUE when done. Callers other
 * than TAVOBootLock/TAVOBootUnlock should not need it. */
BOOL TAVOBootSemSignal(void);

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

/* TRUE while this process holds the boot lock (a child forked meanwhile does
 * not). */
BOOL TAVOBootLockIsHeld(void);

#ifdef __cplusplus
}
#endif
