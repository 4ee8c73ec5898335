// The migration copy: the update's boot files with their checksum lines in
// "/.tavo/patch" on the system partition, where a later recovery of the
// system finds a verified copy of them.
#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/wait.h>
#include <syslog.h>
#include <unistd.h>

#include <string>

#include "boot_migration.h"
#include "checksum_file.h"
#include "checksum_lines.h"
#include "raii.hpp"
#include "sysinfo.h"
#include "system_patch_file_get.h"
#include "updater_exec.h"
#include "updater_log.h"
#include "updater_root_mount.h"

namespace {

// Fork flags of every program the update driver starts and waits for.
constexpr int kDriverForkFlags = FORK_FLAGS_EXEC_KEEP_CWD;
// Slots of the name list: what the update driver has always allowed.
constexpr int kNameSlots = 32;
// Where the checksum lines of the copied files are gathered.
constexpr const char kRecoverPath[] = "/tmp/" TAVO_CKSUM_FILE ".recover";

// Logs when the files will not fit on the system partition. The copies are
// tried anyway: the estimate counts allocated blocks, not what cp needs.
// False only when the partition cannot be examined at all.
bool EstimateSpace(const char (*rgszNames)[TAVO_PATCH_NAME_SLOT], int nCount)
{
	struct statfs sfs;
	if (statfs(UPDT_ROOT_MOUNT_POINT, &sfs) != 0) {
		KLIBC_LOG(LOG_ERR, "failed to statfs %s", UPDT_ROOT_MOUNT_POINT);
		KLIBC_LOG(LOG_ERR, "not enough space for backup tavo image.");
		return false;
	}
	long long llFree = static_cast<long long>(sfs.f_bsize) * static_cast<long long>(sfs.f_bavail);
	for (int i = 0; i < nCount; ++i) {
		struct stat st;
		if (stat(rgszNames[i], &st) != 0) {
			KLIBC_LOG(LOG_ERR, "can't stat file %s", rgszNames[i]);
			break;
		}
		llFree -= static_cast<long long>(st.st_blocks) * 512;
	}
	if (llFree < 0)
		KLIBC_LOG(LOG_ERR, "not enough space.");
	return true;
}

// Steps 3 on of the copy, with the system partition mounted. 0 or -1.
int CopyToRoot(const char (*rgszNames)[TAVO_PATCH_NAME_SLOT], int nCount)
{
	const std::string migrationDir = std::string(UPDT_ROOT_MOUNT_POINT) + TAVO_MIGRATION_DIR;
	const std::string quotedDir = UPDTShellQuote(migrationDir.c_str());

	if (!EstimateSpace(rgszNames, nCount))
		return -1;

	std::string cmd = "/bin/rm -rf " + quotedDir;
	int nStatus = UPDTShellStatus(cmd.c_str());
	if (nStatus != 0)
		KLIBC_LOG(LOG_ERR, "fail to clear tavo boot folder (%s). WEXITSTATUS()=%d",
			  migrationDir.c_str(), nStatus);

	cmd = "/bin/mkdir -p -m 0755 " + quotedDir;
	nStatus = UPDTShellStatus(cmd.c_str());
	if (nStatus != 0 && errno != EEXIST) {
		KLIBC_LOG(LOG_ERR, "fail to create tavo boot folder (%s). WEXITSTATUS()=%d",
			  migrationDir.c_str(), nStatus);
		KLIBC_LOG(LOG_ERR, "fail to make tavo boot folder (%s).", migrationDir.c_str());
		return -1;
	}

	// The gathered lines are written only through this descriptor: the name
	// lies in /tmp, where anyone could plant a link in its place.
	klibc::unique_fd recover(UPDTFileCreateAfresh(kRecoverPath));
	if (!recover) {
		KLIBC_LOG(LOG_ERR, "Failed to create %s: %m", kRecoverPath);
		KLIBC_LOG(LOG_ERR, "fail to back up image to %s", migrationDir.c_str());
		return -1;
	}

	for (int i = 0; i < nCount; ++i) {
		const char *szName = rgszNames[i];
		// "--": a name that starts with "-" stays a name.
		if (KLIBCProcExecl("/bin/cp", kDriverForkFlags, "-f", "--", szName, migrationDir.c_str(), NULL) != 0) {
			KLIBC_LOG(LOG_ERR, "fail to backup image files. file(%s), to path(%s)",
				  szName, migrationDir.c_str());
			UPDTCauseSet("[%s] cannot be copied to %s", szName, migrationDir.c_str());
			KLIBC_LOG(LOG_ERR, "fail to back up image to %s", migrationDir.c_str());
			return -1;
		}
		// The file's own line, by its name field: a line of another file
		// that contains the name would describe the wrong file.
		nStatus = TAVOChecksumLineAppend(TAVO_CKSUM_FILE, szName, nullptr, recover.get());
		if (nStatus != 0) {
			KLIBC_LOG(LOG_ERR, "failed to get checksum, file(%s), Error[%d]", szName, nStatus);
			UPDTCauseSet("[%s] has no usable line in the update's %s", szName, TAVO_CKSUM_FILE);
			KLIBC_LOG(LOG_ERR, "fail to back up image to %s", migrationDir.c_str());
			return -1;
		}
	}

	const std::string sumPath = migrationDir + "/" TAVO_CKSUM_FILE;
	if (TAVOWorkFileCopyTo(recover.get(), sumPath.c_str(), 0644) != 0) {
		KLIBC_LOG(LOG_ERR, "failed to update recover patch checksum");
		KLIBC_LOG(LOG_ERR, "fail to back up image to %s", migrationDir.c_str());
		return -1;
	}
	KLIBC_LOG(LOG_ERR, "successfully backup image for System Migration in path (%s).", migrationDir.c_str());
	return 0;
}

} // namespace

int UPDTBackupForMigration(void)
{
	char rgszNames[kNameSlots][TAVO_PATCH_NAME_SLOT] = {};
	int nCount = 0;
	if (system_patch_file_get(".", rgszNames, sizeof(rgszNames), &nCount) != 0) {
		KLIBC_LOG(LOG_ERR, "fail to get system patch file names");
		UPDTUmount(UPDT_ROOT_MOUNT_POINT);
		return -1;
	}

	char szDevPath[32] = {};
	if (disk_sys_device_path_get(szDevPath, sizeof(szDevPath)) != 0 || UPDTMountRootPartition(szDevPath) != 0) {
		KLIBC_LOG(LOG_ERR, "fail to mount root partition at %s", UPDT_ROOT_MOUNT_POINT);
		UPDTUmount(UPDT_ROOT_MOUNT_POINT);
		return -1;
	}

	int nResult = CopyToRoot(rgszNames, nCount);
	UPDTUmount(UPDT_ROOT_MOUNT_POINT);
	return nResult;
}
