// The factory partition's GRUB configuration and the special refresh of its
// kernel, ramdisk and GRUB file.
#include "factory_update.h"

#include <fcntl.h>
#include <stdlib.h>
#include <syslog.h>
#include <unistd.h>

#include <string>

#include "boot_mount.h"
#include "checksum_file.h"
#include "checksum_lines.h"
#include "raii.hpp"
#include "sysinfo.h"
#include "updater_exec.h"
#include "updater_log.h"

namespace {

// The update's checksum line of the configuration lands here.
constexpr const char kBoot1Path[] = "/tmp/" TAVO_CKSUM_FILE ".boot1";
constexpr int kDriverForkFlags = FORK_FLAGS_EXEC_KEEP_CWD;
constexpr int kAttempts = 5;
// What "cannot be found" means for either version: an old version never
// older, a new version never newer than the other.
constexpr long kOldUnknown = 9999;
constexpr long kNewUnknown = -1;

bool Exists(const char *szPath) { return access(szPath, F_OK) == 0; }

// A GRUB version of a "GRUB_VER" file: 1 to 99, else fallback.
long GrubVersion(const char *szText, long lFallback)
{
	long lValue = strtol(szText, nullptr, 10);
	return lValue >= 1 && lValue <= 99 ? lValue : lFallback;
}

bool MountFactory() { return TAVOBootMountSet(TAVO_BOOT_DEV_FACTORY, TAVO_BOOT_MOUNT) == 0; }
bool UmountFactory() { return TAVOBootMountSet(TAVO_BOOT_DEV_FACTORY, TAVO_BOOT_UMOUNT) == 0; }

// The factory partition's GRUB version; gives it the update's version file
// when it has none.
long OldGrubVersion()
{
	if (!MountFactory()) {
		KLIBC_LOG(LOG_ERR, "Failed to mount factory partition");
		if (!UmountFactory())
			KLIBC_LOG(LOG_ERR, "Failed to unlock factory partition");
		return kOldUnknown;
	}
	long lOld = kOldUnknown;
	char szPath[128];
	snprintf(szPath, sizeof(szPath), "%s/%s", TAVO_BOOT_MOUNT_POINT, TAVO_GRUB_VER_FILE);
	bool bHave = true;
	if (!Exists(szPath)) {
		KLIBC_LOG(LOG_ERR, "GRUB version file %s does not exist", szPath);
		if (!Exists(TAVO_GRUB_VER_FILE)) {
			KLIBC_LOG(LOG_ERR, "new GRUB version file does not exist");
			bHave = false;
		} else {
			std::string cmd = "cp -af " + UPDTShellQuote(TAVO_GRUB_VER_FILE) + " " + UPDTShellQuote(szPath);
			UPDTShellStatus(cmd.c_str());
		}
	}
	if (bHave) {
		char szValue[1024] = {};
		if (KLIBCFileGetKeyValue(szPath, TAVO_GRUB_VER_KEY, szValue, sizeof(szValue), 0) <= 0)
			KLIBC_LOG(LOG_ERR, "Failed to get old GRUB version");
		else
			lOld = GrubVersion(szValue, kOldUnknown);
	}
	if (!UmountFactory())
		KLIBC_LOG(LOG_ERR, "Failed to unlock factory partition");
	return lOld;
}

long NewGrubVersion()
{
	if (!Exists(TAVO_GRUB_VER_FILE)) {
		KLIBC_LOG(LOG_ERR, "GRUB version file does not exist");
		return kNewUnknown;
	}
	char szValue[1024] = {};
	if (KLIBCFileGetKeyValue(TAVO_GRUB_VER_FILE, TAVO_GRUB_VER_KEY, szValue, sizeof(szValue), 0) <= 0) {
		KLIBC_LOG(LOG_ERR, "Failed to get build number");
		return kNewUnknown;
	}
	return GrubVersion(szValue, kNewUnknown);
}

// Installs the configuration onto the mounted factory partition. 0 or -1.
int InstallGrubConf()
{
	// The update must list the configuration. Its line is kept in a work
	// file made afresh and written only through our own descriptor: the
	// name lies in /tmp, where anyone could plant a link in its place.
	klibc::unique_fd fd(UPDTFileCreateAfresh(kBoot1Path));
	if (!fd) {
		KLIBC_LOG(LOG_ERR, "Failed to create %s: %m", kBoot1Path);
		return -1;
	}
	int nStatus = TAVOChecksumLineAppend(TAVO_CKSUM_FILE, TAVO_GRUB_CONF, nullptr, fd.get());
	if (nStatus != 0) {
		KLIBC_LOG(LOG_ERR, "Failed to get checksum of %s, Error[%d]", TAVO_GRUB_CONF, nStatus);
		UPDTCauseSet("[%s] has no usable line in the update's %s", TAVO_GRUB_CONF, TAVO_CKSUM_FILE);
		return -1;
	}
	std::string cmd;
	const std::string grubDir = std::string(TAVO_BOOT_MOUNT_POINT "/") + TAVO_GRUB_DIR;
	cmd = "/bin/mkdir -p " + UPDTShellQuote(grubDir.c_str());
	UPDTShellStatus(cmd.c_str());
	cmd = "/bin/cp -af " + UPDTShellQuote(TAVO_GRUB_CONF) + " " + UPDTShellQuote(grubDir.c_str());
	nStatus = UPDTShellStatus(cmd.c_str());
	if (nStatus != 0) {
		KLIBC_LOG(LOG_ERR, "Failed to update GRUB, Error[%d]", nStatus);
		UPDTCauseSet("[%s] cannot be copied to the factory partition (status %d)", TAVO_GRUB_CONF, nStatus);
		return -1;
	}
	return 0;
}

// One attempt of the special refresh: true when all three files are copied.
bool CopyBoot1Files()
{
	if (!MountFactory()) {
		KLIBC_LOG(LOG_ERR, "Failed to mount factory partition");
		if (!UmountFactory())
			KLIBC_LOG(LOG_ERR, "Failed to unlock factory partition");
		return false;
	}
	char szDest[3][128];
	snprintf(szDest[0], sizeof(szDest[0]), "%s/%s", TAVO_BOOT_MOUNT_POINT, "rd.gz");
	snprintf(szDest[1], sizeof(szDest[1]), "%s/%s", TAVO_BOOT_MOUNT_POINT, "zImage");
	snprintf(szDest[2], sizeof(szDest[2]), "%s/%s%s", TAVO_BOOT_MOUNT_POINT, TAVO_GRUB_DIR, "grub.conf");
	const char *const rgszSource[3] = {"rd.gz", "zImage", "grub.conf"};
	bool bDone = true;
	for (int i = 0; i < 3; ++i) {
		if (KLIBCProcExecl("/bin/cp", kDriverForkFlags, "-af", rgszSource[i], szDest[i], NULL) != 0) {
			KLIBC_LOG(LOG_ERR, "Failed to update %s on tavoboot1", rgszSource[i]);
			UPDTCauseSet("[%s] cannot be copied to the factory partition", rgszSource[i]);
			bDone = false;
			break;
		}
	}
	if (!UmountFactory())
		KLIBC_LOG(LOG_ERR, "Failed to unlock factory partition");
	return bDone;
}

} // namespace

int UPDTFactoryPartitionUpdate(void)
{
	const bool bHaveConf = Exists(TAVO_GRUB_CONF);
	long lOld = 0;
	if (!bHaveConf) {
		KLIBC_LOG(LOG_ERR, "GRUB upgrade needed file %s does not exist", TAVO_GRUB_CONF);
		// No valid new version reaches it: nothing is installed on a
		// recent system.
		lOld = TAVO_GRUB_BUILD_THRESHOLD;
	}

	char szHwVersion[32];
	if (hw_version_get(szHwVersion, sizeof(szHwVersion)) != 0) {
		KLIBC_LOG(LOG_ERR, "Failed to get HW version");
		return 0;
	}
	char szBuild[1024] = {};
	if (installed_build_get(szBuild, sizeof(szBuild)) <= 0) {
		KLIBC_LOG(LOG_ERR, "Failed to get build number");
		return 0;
	}

	if (bHaveConf)
		lOld = OldGrubVersion();
	const long lNew = NewGrubVersion();
	const long lBuild = strtol(szBuild, nullptr, 10);

	if (!MountFactory()) {
		KLIBC_LOG(LOG_ERR, "Failed to mount factory partition");
		return -1;
	}
	int nResult = 0;
	if (lBuild < TAVO_GRUB_BUILD_THRESHOLD || lOld < lNew)
		nResult = InstallGrubConf();
	if (!UmountFactory()) {
		KLIBC_LOG(LOG_ERR, "Failed to unlock boot partition");
		return -1;
	}
	return nResult;
}

int UPDTFactoryPartitionUpdateRetry(void)
{
	int nResult = -1;
	for (int nAttempt = 0; nAttempt < kAttempts; ++nAttempt) {
		nResult = UPDTFactoryPartitionUpdate();
		if (nResult == 0)
			break;
		KLIBC_LOG(LOG_INFO, "failed to update factory partition, retry %d", nAttempt);
	}
	UmountFactory();
	return nResult;
}

int UPDTUpdateBoot1Specially(void)
{
	for (int nAttempt = 0; nAttempt < kAttempts; ++nAttempt) {
		if (CopyBoot1Files())
			return 0;
		KLIBC_LOG(LOG_INFO, "failed to specially update factory partition, retry %d", nAttempt);
	}
	KLIBC_LOG(LOG_ERR, "fail to specially upgrade factory partition");
	return -1;
}
