// Mounting a boot partition at its mount point, under the boot lock.
#include "boot_lock.h"
#include "boot_mount.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include "raii.hpp"
#include "updater_log.h"

namespace {

constexpr size_t kDevPathSize = 4096;
constexpr int kMountPointTries = 3;

// Opens the mount point itself, never what a symbolic link there names, and
// only when this user owns it: a directory another user owns under /tmp could
// be moved away and replaced between the check and the mount.
klibc::unique_fd OpenMountPoint(const char *szMountPoint)
{
	klibc::unique_fd fd(open(szMountPoint, O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
	if (!fd)
		return fd;
	struct stat st;
	if (fstat(fd.get(), &st) != 0 || st.st_uid != geteuid())
		return klibc::unique_fd();
	return fd;
}

// Tries to unmount the boot mount point; a file system found busy (a program
// of ours has just closed a file there) is tried again a few times. True when
// nothing is mounted there any more, including when nothing was.
bool UnmountBootMountPoint()
{
	constexpr int kTries = 5;
	for (int i = 0;; ++i) {
		if (umount2(TAVO_BOOT_MOUNT_POINT, UMOUNT_NOFOLLOW) == 0 || errno == EINVAL || errno == ENOENT)
			return true;
		if (errno != EBUSY || i + 1 == kTries)
			break;
		usleep(200000);
	}
	KLIBC_LOG(LOG_ERR, "failed to unmount %s [%m]", TAVO_BOOT_MOUNT_POINT);
	return false;
}

// Removes what stands at szMountPoint unless it is a directory of this user.
// False when it cannot be removed (logged).
bool ClearForeignMountPoint(const char *szMountPoint)
{
	struct stat st;
	if (lstat(szMountPoint, &st) != 0)
		return true;
	if (S_ISDIR(st.st_mode) && st.st_uid == geteuid())
		return true;
	syslog(LOG_ERR, "%s(%d): replacing %s: not a directory of ours (mode %o, owner %u)", __FILE_NAME__, __LINE__,
	       szMountPoint, static_cast<unsigned>(st.st_mode), static_cast<unsigned>(st.st_uid));
	// rm never follows a link inside what it removes.
	if (KLIBCProcExec("/bin/rm", "-rf", "--", szMountPoint, NULL) != 0) {
		syslog(LOG_ERR, "%s(%d): failed to remove %s", __FILE_NAME__, __LINE__, szMountPoint);
		return false;
	}
	return true;
}

} // namespace

int TAVOBootDevMount(const char *szDevPath, const char *szMountPoint)
{
	if (!szDevPath || !szMountPoint)
		return -1;

	// The mount point lies in a directory every user may write to: anything
	// there that is not a directory of ours (a symbolic link that would
	// redirect the mount, a file, another user's directory that would block
	// or steer it) is taken away and the directory made afresh. A second try
	// covers one planted again in between.
	klibc::unique_fd fdMount;
	for (int nTry = 0; nTry < kMountPointTries && !fdMount; ++nTry) {
		if (!ClearForeignMountPoint(szMountPoint))
			break;
		if (KLIBCProcExec("/bin/mkdir", "-p", szMountPoint, NULL, NULL) != 0) {
			syslog(LOG_ERR, "%s(%d): failed to mkdir.", __FILE_NAME__, __LINE__);
			UPDTCauseSet("the mount point %s cannot be made", szMountPoint);
			return -1;
		}
		fdMount = OpenMountPoint(szMountPoint);
	}
	if (!fdMount) {
		syslog(LOG_ERR, "%s(%d): refusing mount point %s: not a directory of ours", __FILE_NAME__,
		       __LINE__, szMountPoint);
		UPDTCauseSet("%s is not a directory of ours", szMountPoint);
		return -1;
	}
	// Mount on the directory we opened, so nothing can swap it in between.
	char szFdPath[64];
	snprintf(szFdPath, sizeof(szFdPath), "/proc/self/fd/%d", fdMount.get());
	const char *szTarget = access(szFdPath, F_OK) == 0 ? szFdPath : szMountPoint;

	if (mount(szDevPath, szTarget, "ext2", MS_SILENT, NULL) == 0)
		return 0;
	const int nExt2Errno = errno;
	if (errno == EBUSY) {
		UPDTCauseSet("%s cannot be mounted at %s: %s", szDevPath, szMountPoint, strerror(nExt2Errno));
		return -1;
	}
	if (mount(szDevPath, szTarget, "vfat", MS_SILENT, NULL) == 0)
		return 0;
	UPDTCauseSet("%s cannot be mounted at %s: %s", szDevPath, szMountPoint, strerror(nExt2Errno));
	if (errno != EBUSY)
		syslog(LOG_ERR, "%s(%d): failed to mount boot device %s %s (errno:%d)", __FILE_NAME__, __LINE__,
		       szDevPath, szMountPoint, errno);
	return -1;
}

int TAVOBootMountSet(const char *szDevPath, BOOL blMount)
{
	char szDev[kDevPathSize] = {};
	snprintf(szDev, sizeof(szDev), "%s", szDevPath ? szDevPath : TAVO_BOOT_DEV_BOOT);

	if (!blMount) {
		// What is mounted there without our lock is another holder's: its
		// writes must not lose their partition under them.
		if (!TAVOBootLockIsHeld()) {
			KLIBC_LOG(LOG_NOTICE, "boot lock not held, %s left as it is", TAVO_BOOT_MOUNT_POINT);
			return 0;
		}
		// A partition left mounted is reported: the caller must not take
		// it for written back and released.
		const bool bUnmounted = UnmountBootMountPoint();
		TAVOBootUnlock();
		return bUnmounted ? 0 : -1;
	}
	// Without the lock another writer may have the partition mounted: do
	// not mount beside it.
	if (!TAVOBootLock()) {
		KLIBC_LOG(LOG_ERR, "failed to take the boot lock, %s not mounted", szDev);
		UPDTCauseSet("the boot lock stays taken by another program");
		return -1;
	}
	if (TAVOBootDevMount(szDev, TAVO_BOOT_MOUNT_POINT) == 0)
		return 0;
	TAVOBootUnlock();
	return -1;
}
