// Backup of the boot partition's files in "tavob@ckup" on the target volume
// before the update writes them, and their restore after a failure.
#include "boot_backup.h"
#include "boot_mount.h"
#include "boot_patch.h"

#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <string>

#include "path_sync.h"
#include "raii.hpp"
#include "updater_exec.h"
#include "updater_log.h"
#include "updater_settings.h"

namespace {

bool Exists(const std::string &path)
{
	struct stat st;
	return lstat(path.c_str(), &st) == 0;
}

} // namespace

int TAVOBootBackupPatch(BOOT_PATCH_FILE *pTable, int nCount)
{
	if (!pTable || nCount < 0)
		return -1;
	const std::string dir = UPDTOnTargetVolume(TAVO_BOOT_BACKUP_DIR);
	const std::string mkdir = "/bin/mkdir -p " + UPDTShellQuote(dir.c_str());
	if (UPDTShellStatus(mkdir.c_str()) != 0) {
		KLIBC_LOG(LOG_ERR, "fail to create %s.", TAVO_BOOT_BACKUP_DIR);
		UPDTCauseSet("the directory %s cannot be made", dir.c_str());
		return -1;
	}

	const std::string quotedDir = UPDTShellQuote(dir.c_str());
	for (int i = 0; i < nCount; ++i) {
		const BOOT_PATCH_FILE &row = pTable[i];
		if (!row.blExist)
			continue;
		const std::string src = std::string(TAVO_BOOT_MOUNT_POINT "/") + row.szBootName;
		if (!row.blRequired && !Exists(src)) {
			// The boot partition lacks a file the update adds: nothing to
			// keep. A copy left in the backup by an earlier run must go, or
			// a restore would put it back instead of removing the new file.
			const std::string stale = dir + "/" + row.szBootName;
			if (unlink(stale.c_str()) != 0 && errno != ENOENT) {
				UPDTCauseSet("the stale copy %s cannot be removed: %s", stale.c_str(), strerror(errno));
				KLIBC_LOG(LOG_ERR, "fail to remove stale backup %s: %m", stale.c_str());
				return -1;
			}
			continue;
		}
		// The boot partition holds the file (or must): without its copy a
		// rollback would delete it or put back something else, so a failed
		// copy fails the backup, required row or not.
		const std::string cmd = "cp -f " + UPDTShellQuote(src.c_str()) + " " + quotedDir;
		if (UPDTShellStatus(cmd.c_str()) != 0) {
			KLIBC_LOG(LOG_ERR, "fail to backup images. %s", cmd.c_str());
			UPDTCauseSet("[%s] cannot be copied from the boot partition to %s", row.szBootName, dir.c_str());
			return -1;
		}
	}

	// The boot partition is overwritten next: the backup must be on disk
	// first, so that a power cut in between still leaves one good copy.
	for (int i = 0; i < nCount; ++i) {
		const BOOT_PATCH_FILE &row = pTable[i];
		const std::string copy = dir + "/" + row.szBootName;
		if (row.blExist && Exists(copy) && !TAVOPathSync(copy.c_str(), FALSE))
			return -1;
	}
	if (!TAVOPathSync(dir.c_str(), TRUE) || !TAVOPathSync(gszTargetVolume, TRUE))
		return -1;
	return 0;
}

int TAVOBootRestorePatch(BOOT_PATCH_FILE *pTable, int nCount)
{
	if (!pTable || nCount < 0)
		return -1;
	const std::string dir = UPDTOnTargetVolume(TAVO_BOOT_BACKUP_DIR);
	bool bFailed = false;
	for (int i = 0; i < nCount; ++i) {
		const BOOT_PATCH_FILE &row = pTable[i];
		if (!row.blExist) {
			KLIBC_LOG(LOG_ERR, "Skip restoring [%s]", row.szBootName);
			continue;
		}
		KLIBC_LOG(LOG_ERR, "Restoring [%s]", row.szBootName);
		const std::string backup = dir + "/" + row.szBootName;
		const std::string target = std::string(TAVO_BOOT_MOUNT_POINT "/") + row.szBootName;
		int nResult;
		if (access(backup.c_str(), F_OK) == 0) {
			const std::string cmd =
				"/bin/cp -f " + UPDTShellQuote(backup.c_str()) + " " + UPDTShellQuote(target.c_str());
			nResult = system(cmd.c_str());
			KLIBC_LOG(LOG_ERR, "Copying file [%s] as [%s], result[%d]",
				  backup.c_str(), target.c_str(), nResult);
		} else {
			// The file was new in this update. Already gone (its install
			// never happened, or the install removes it) is restored too.
			nResult = unlink(target.c_str());
			if (nResult != 0 && errno == ENOENT)
				nResult = 0;
			KLIBC_LOG(LOG_ERR, "Removing file [%s], result[%d]", target.c_str(), nResult);
		}
		if (nResult != 0) {
			KLIBC_LOG(LOG_ERR, "Restore [%s] fail, remove it from tavoboot", row.szBootName);
			bFailed = true;
		}
	}
	return bFailed ? -1 : 0;
}
