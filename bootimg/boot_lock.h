// The system-wide boot lock, taken by every writer of a boot partition (see
// boot_mount.h for mounting one under it).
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

#include "klibc.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Key of the boot lock's semaphore set (one semaphore, 1 free, 0 held). */
#define TAVO_BOOT_SEM_KEY 154359816
/* Writing "1" raises the kernel's count of running installations, "0"
 * lowers it. */
#define TAVO_INSTALL_FLAG_PATH "/proc/sys/kernel/tavo_install_flag"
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

/* TRUE while this process holds the boot lock (a child forked meanwhile does
 * not). */
BOOL TAVOBootLockIsHeld(void);

#ifdef __cplusplus
}
#endif
