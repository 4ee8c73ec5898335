// The update itself: analysis ("A"), programming of the boot partitions
// ("P") and staging of the system archive ("C"), with the rollback of the
// boot partition and the final report in the update log and the progress
// file.
#include "updater_sequence.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "bios_update.h"
#include "boot_backup.h"
#include "boot_migration.h"
#include "boot_mount.h"
#include "boot_patch.h"
#include "ccc.h"
#include "checksum_file.h"
#include "factory_update.h"
#include "raii.hpp"
#include "stage_archive.h"
#include "sysinfo.h"
#include "updater_exec.h"
#include "updater_log.h"
#include "updater_settings.h"
#include "updater_space.h"
#include "updater_util.h"

namespace {

// Result codes of the sequence besides those of the checks.
constexpr int kErrOpenDir = 1;
constexpr int kErrReturnDir = 2;
constexpr int kErrEnterDir = 3;
constexpr int kErrBackup = 15;
constexpr int kErrInstall = 16;
constexpr int kErrBootInit = 19;
constexpr int kErrFlash = 21;
constexpr int kErrStage = 26;
constexpr int kErrCccNotHealthy = 56;
constexpr int kErrCccPrepare = 57;
constexpr int kErrCccGuests = 58;
constexpr int kErrMigration = 61;

// Causes of failures of the sequence's own steps, in plain words.
constexpr const char kCauseOpenDir[] = "the current directory cannot be opened";
constexpr const char kCauseEnterDir[] = "the update directory cannot be entered";
constexpr const char kCauseMount[] = "the boot partition cannot be mounted";

constexpr int kVerifyAttempts = 5;
// Lets the boot partition's writes settle before they are read back.
constexpr unsigned kVerifySettleSeconds = 5;

// Tool archives of older systems that must not stay on the boot partition.
constexpr const char *kObsoleteBootFiles[] = {"i211Tools.tgz", "i211-tools.txz", "realtek-r8168-pg-tools.txz"};

constexpr const char kCongratulations[] =
	"Congratulations!! The update has been completed!! Do configupdate when next bootup.";

// How a step ends the run.
enum class Next {
	Go,               // on to the next step
	Fail,             // result set; finish without removing the backup
	FailRollback,     // result set; roll back, remove the backup, finish
	FailWithoutDir,   // result set; report only (no directory to return to)
	Done,             // success
};

bool Exists(const std::string &path)
{
	struct stat st;
	return stat(path.c_str(), &st) == 0;
}

class UpdateSequence {
public:
	explicit UpdateSequence(const UPDT_RUN_CHOICES &choices) : choices_(choices) {}

	int Run()
	{
		Next next = Analyze();
		if (next == Next::Go)
			next = Program();
		if (next == Next::Go)
			next = Copy();
		return Finish(next);
	}

private:
	// Ends the run with nResult. szCause says in plain words what failed;
	// what the failing step recorded (which file, which values) follows it.
	Next FailWith(int nResult, Next how, const char *szCause)
	{
		result_ = nResult;
		SetCause(szCause);
		return how;
	}
	Next FailWith(int nResult, const char *szCause) { return FailWith(nResult, Next::Fail, szCause); }

	void SetCause(const char *szCause)
	{
		const char *szDetail = UPDTCauseGet();
		cause_ = szCause ? szCause : "";
		if (*szDetail)
			cause_ += cause_.empty() ? szDetail : std::string(": ") + szDetail;
	}

	void LockBoot() { TAVOBootMountSet(TAVO_BOOT_DEV_BOOT, TAVO_BOOT_UMOUNT); }
	bool UnlockBoot() { return TAVOBootMountSet(TAVO_BOOT_DEV_BOOT, TAVO_BOOT_MOUNT) == 0; }

	bool OpenCurrentDir()
	{
		int fd = open(".", O_RDONLY | O_CLOEXEC);
		if (fd < 0) {
			KLIBC_LOG(LOG_ERR, "fail to open current directory. errno=%d, %s", errno, strerror(errno));
			UPDTCauseSet("%s", strerror(errno));
			return false;
		}
		dir_.reset(fd);
		return true;
	}

	// The update directory is where the program lies; without a directory
	// part in its path, the default one on the target volume.
	bool EnterUpdateDir()
	{
		snprintf(gszUpdateDir, sizeof(gszUpdateDir), "%.255s",
			 choices_.szProgramPath ? choices_.szProgramPath : "");
		char *pSlash = strrchr(gszUpdateDir, '/');
		if (pSlash)
			*pSlash = '\0';
		else
			snprintf(gszUpdateDir, sizeof(gszUpdateDir), "%s/%s", gszTargetVolume,
				 UPDT_DEFAULT_UPDATE_SUBDIR);
		if (chdir(gszUpdateDir) != 0) {
			KLIBC_LOG(LOG_ERR, "fail to chdir, errno = %d, %s", errno, strerror(errno));
			UPDTCauseSet("%s: %s", gszUpdateDir, strerror(errno));
			return false;
		}
		char szCwd[UPDT_UPDATE_DIR_SIZE];
		if (getcwd(szCwd, sizeof(szCwd)))
			snprintf(gszUpdateDir, sizeof(gszUpdateDir), "%s", szCwd);
		else
			KLIBC_LOG(LOG_ERR, "fail to get current directory, errno = %d, %s", errno, strerror(errno));
		return true;
	}

	void Progress(char cStage, int nValue) { UPDTProgressSet(cStage, nValue); }

	Next Analyze()
	{
		UPDTCauseClear();
		if (!OpenCurrentDir())
			return FailWith(kErrOpenDir, Next::FailWithoutDir, kCauseOpenDir);
		if (!EnterUpdateDir())
			return FailWith(kErrEnterDir, kCauseEnterDir);

		if (!choices_.bSmallUpdate && !gbGroupUpdate) {
			int32_t nResult = CheckPackageSize(gbNetworkInstall, &patch_);
			if (nResult != 0) {
				KLIBC_LOG(LOG_ERR, "fail to analyze, error = %d, %s", nResult, strerror(errno));
				if (!*UPDTCauseGet())
					UPDTCauseSet("error %d", static_cast<int>(nResult));
				return FailWith(nResult, "the update was refused");
			}
		}
		if (choices_.bSmallUpdate && UPDTCheckSmallUpdateUnique() != 0) {
			KLIBC_LOG(LOG_ERR, "fail to analyze smallupdate Unique");
			return FailWith(UPDT_ERR_UNIQUE, "the small update was refused");
		}

		if (UPDTCccIsRunning()) {
			int nMapped = 0;
			const char *szCause = "";
			const int nPrepare = UPDTCccUpgradePrepare();
			switch (nPrepare) {
			case 0:
			case 1:
				break;
			case 2:
				nMapped = kErrCccNotHealthy;
				szCause = "the virtual-machine cluster is not healthy";
				break;
			case 3:
				nMapped = kErrCccGuests;
				szCause = "guests of the virtual-machine cluster are still running";
				break;
			default:
				nMapped = kErrCccPrepare;
				szCause = "the virtual-machine cluster could not be prepared for the update";
				break;
			}
			if (nMapped != 0) {
				KLIBC_LOG(LOG_ERR, "fail to analyze ccc, error = %d", nMapped);
				UPDTCauseSet("its preparer answered %d", nPrepare);
				return FailWith(nMapped, szCause);
			}
		}

		const std::string manutil = UPDTInUpdateDir(UPDT_MANUTIL);
		if (Exists(manutil)) {
			KLIBC_LOG(LOG_ERR, "%s exist, execute %s", manutil.c_str(), manutil.c_str());
			if (KLIBCProcExec(manutil.c_str(), gszUpdateDir, gszTargetVolume, NULL, NULL) != 0)
				KLIBC_LOG(LOG_ERR, "Fail to execute %s", manutil.c_str());
		}
		if (Exists(UPDTInUpdateDir(UPDT_NO_FLASH_MARKER))) {
			KLIBC_LOG(LOG_ERR, "==== Skip flash update ====");
			bSkipFlash_ = true;
		}
		return Next::Go;
	}

	// Runs the update's bootloader script when it carries one. Only a shell
	// that cannot be started fails the update; the script's own verdict is
	// its business.
	Next RunBootloaderScript()
	{
		if (!Exists(UPDTInUpdateDir(UPDT_UBOOT_SCRIPT))) {
			KLIBC_LOG(LOG_ERR, "%s(%d): Skip bootloader update, no %s exists", "TAVORedBootUpdCheckAndApply",
				  __LINE__, UPDT_UBOOT_SCRIPT);
			return Next::Go;
		}
		std::string cmd = "/bin/sh " + UPDTShellQuote(UPDT_UBOOT_SCRIPT);
		if (gbGroupUpdate)
			cmd += " -g";
		UPDTCauseClear();
		if (UPDTShellStatus(cmd.c_str()) < 0) {
			KLIBC_LOG(LOG_ERR, "%s(%d):Execute %s Error", "TAVORedBootUpdCheckAndApply", __LINE__, cmd.c_str());
			KLIBC_LOG(LOG_ERR, "fail to check if the uboot update is needed");
			return FailWith(kErrBootInit, "the shell for the bootloader script " UPDT_UBOOT_SCRIPT " cannot be started");
		}
		return Next::Go;
	}

	// Writes the boot files and reads them back until they match their
	// checksum file; the boot partition is mounted on entry and on a
	// successful return.
	Next InstallAndVerify()
	{
		for (int nAttempt = 0;;) {
			UPDTCauseClear();
			if (TAVOBootInstallPatch(table_, BOOT_PATCH_FILE_COUNT, choices_.bSmallUpdate) != 0) {
				KLIBC_LOG(LOG_ERR, "failed to install images");
				// What the restore records is not why the run failed.
				SetCause("the boot files cannot be written to the boot partition");
				if (!gbGroupUpdate)
					TAVOBootRestorePatch(table_, BOOT_PATCH_FILE_COUNT);
				LockBoot();
				result_ = kErrInstall;
				return Next::Fail;
			}
			Progress(UPDT_STAGE_PROGRAM, 60);
			bBootWritten_ = true;
			if (choices_.bSmallUpdate)
				return Next::Go;

			// Read back what the device holds, not what the cache kept.
			LockBoot();
			sleep(kVerifySettleSeconds);
			UPDTCauseClear();
			if (!UnlockBoot()) {
				KLIBC_LOG(LOG_ERR, "fail to unlock boot partition");
				return FailWith(kErrFlash, kCauseMount);
			}
			UPDTCauseClear();
			if (TAVOBootVerifyPatch(TAVO_BOOT_MOUNT_POINT) == 0)
				return Next::Go;

			KLIBC_LOG(LOG_ERR, "failed to verify images, retry %d", nAttempt);
			if (gbGroupUpdate) {
				SetCause("the boot files written do not verify");
				LockBoot();
				result_ = kErrFlash;
				return Next::Fail;
			}
			if (++nAttempt == kVerifyAttempts) {
				SetCause("the boot files written do not verify after 5 attempts");
				LockBoot();
				result_ = kErrFlash;
				return Next::FailRollback;
			}
		}
	}

	Next Program()
	{
		if (bSkipFlash_)
			return Next::Go;
		KLIBC_LOG(LOG_ERR, "==== Start flash update ====");
		KLIBC_LOG(LOG_ERR, "This is X86 platform");

		for (const char *szName : kObsoleteBootFiles) {
			UPDTCauseClear();
			if (UPDTBootFileRemove(szName) < 0)
				return FailWith(kErrFlash, "the boot partition cannot be mounted to remove old tool archives");
		}

		memcpy(table_, gBootPatchFiles, sizeof(table_));
		KLIBC_LOG(LOG_ERR, "The TavoBoot partitions exist.");

		// From here the run returns to the update directory at its end.
		if (!OpenCurrentDir())
			return FailWith(kErrOpenDir, Next::FailWithoutDir, kCauseOpenDir);
		if (!EnterUpdateDir())
			return FailWith(kErrEnterDir, kCauseEnterDir);

		Progress(UPDT_STAGE_ANALYZE, 10);
		Progress(UPDT_STAGE_PROGRAM, 0);
		cStage_ = UPDT_STAGE_PROGRAM;

		if (Next next = RunBootloaderScript(); next != Next::Go)
			return next;

		UPDTCauseClear();
		if (!UnlockBoot()) {
			KLIBC_LOG(LOG_ERR, "fail to unlock boot partition");
			return FailWith(kErrFlash, kCauseMount);
		}
		Progress(UPDT_STAGE_PROGRAM, 10);
		UPDTCauseClear();
		if (TAVOBootInitPatch(table_, BOOT_PATCH_FILE_COUNT) != 0) {
			KLIBC_LOG(LOG_ERR, "fail to initialize patch info");
			SetCause("the update's boot files are incomplete");
			LockBoot();
			result_ = kErrBootInit;
			return Next::Fail;
		}
		Progress(UPDT_STAGE_PROGRAM, 30);
		UPDTCauseClear();
		if (!gbGroupUpdate && TAVOBootBackupPatch(table_, BOOT_PATCH_FILE_COUNT) != 0) {
			KLIBC_LOG(LOG_ERR, "failed to backup images");
			SetCause("the boot files cannot be backed up");
			LockBoot();
			result_ = kErrBackup;
			return Next::Fail;
		}
		Progress(UPDT_STAGE_PROGRAM, 40);
		if (Next next = InstallAndVerify(); next != Next::Go)
			return next;

		Progress(UPDT_STAGE_PROGRAM, 70);
		if (TAVOBootMountSet(TAVO_BOOT_DEV_BOOT, TAVO_BOOT_UMOUNT) != 0)
			KLIBC_LOG(LOG_ERR, "fail to lock boot partition");

		Progress(UPDT_STAGE_PROGRAM, 80);
		UPDTCauseClear();
		if (UPDTFactoryPartitionUpdateRetry() != 0) {
			KLIBC_LOG(LOG_ERR, "fail to upgrade factory partition");
			return FailWith(kErrFlash, Next::FailRollback, "the factory partition (GRUB) cannot be updated");
		}
		UPDTCauseClear();
		if (gbGroupUpdate && Exists(UPDTInUpdateDir(TAVO_UPDATE_BOOT1_MARKER)) && UPDTUpdateBoot1Specially() != 0)
			return FailWith(kErrFlash, Next::FailRollback,
					"the factory partition's boot files (" TAVO_UPDATE_BOOT1_MARKER ") cannot be updated");
		UPDTCauseClear();
		if (UPDTBiosUpdate() == -1) {
			KLIBC_LOG(LOG_ERR, "fail to upgrade BIOS");
			return FailWith(kErrFlash, Next::FailRollback, "the BIOS cannot be updated");
		}
		Progress(UPDT_STAGE_PROGRAM, 100);
		KLIBC_LOG(LOG_ERR, "==== Finish flash update ====");
		return Next::Go;
	}

	Next Copy()
	{
		Progress(UPDT_STAGE_COPY, 0);
		cStage_ = UPDT_STAGE_COPY;
		if (!gbGroupUpdate) {
			UPDTCauseClear();
			if ((choices_.bForceMigrationBackup || !choices_.bSmallUpdate) && !conf_usbkelp() &&
			    UPDTBackupForMigration() != 0 && conf_support_dual_head()) {
				KLIBC_LOG(LOG_ERR, "Failed to backup image");
				return FailWith(kErrMigration, Next::FailRollback,
						"the boot files cannot be copied for a later migration");
			}
			UPDTCauseClear();
			if (!choices_.bSmallUpdate && UPDTStageSystemArchive(choices_.bDecompress, &patch_) != 0) {
				SetCause("the system archive cannot be staged for the next boot");
				UPDTRemoveStagedFiles();
				KLIBC_LOG(LOG_ERR, "Fail to move/extract hda1 and packages!!");
				result_ = kErrStage;
				return Next::FailRollback;
			}
		}
		Progress(UPDT_STAGE_COPY, 100);
		KLIBC_LOG(LOG_ERR, "==== Finish updater post-action ====");

		UPDTDumpPgsql();

		cStage_ = choices_.bSilentReady ? UPDT_STAGE_SILENT_READY : UPDT_STAGE_READY;
		Progress(cStage_, 0);
		KLIBC_LOG(LOG_ERR, "%s", kCongratulations);
		UPDTLog(kCongratulations);
		result_ = 0;
		return Next::Done;
	}

	// Puts the old boot files back when the boot partition was written.
	// False when the backup must stay where it is: the partition could not
	// be mounted for the restore, the restore failed, or what it put back
	// does not verify. The backup may then be the only whole copy of the
	// old boot files.
	bool Rollback()
	{
		if (!bBootWritten_ || gbGroupUpdate)
			return true;
		if (!UnlockBoot()) {
			KLIBC_LOG(LOG_ERR, "fail to rollback flash (mount)");
			return false;
		}
		bool bRestored = true;
		if (TAVOBootRestorePatch(table_, BOOT_PATCH_FILE_COUNT) != 0) {
			KLIBC_LOG(LOG_ERR, "fail to rollback flash (restore)");
			bRestored = false;
		} else if (TAVOBootVerifyPatch(TAVO_BOOT_MOUNT_POINT) != 0) {
			KLIBC_LOG(LOG_ERR, "fail to rollback flash (verify)");
			bRestored = false;
		}
		if (TAVOBootMountSet(TAVO_BOOT_DEV_BOOT, TAVO_BOOT_UMOUNT) != 0)
			KLIBC_LOG(LOG_ERR, "fail to rollback flash (unmount)");
		UPDTRemoveStagedFiles();
		if (!bRestored)
			KLIBC_LOG(LOG_ERR, "keeping %s/%s: it holds the old boot files", gszTargetVolume,
				  TAVO_BOOT_BACKUP_DIR);
		return bRestored;
	}

	void RemoveBackup()
	{
		const std::string backup = UPDTOnTargetVolume(TAVO_BOOT_BACKUP_DIR);
		int nRet = KLIBCProcExec("/bin/rm", "-rf", backup.c_str(), NULL, NULL);
		if (nRet != 0)
			KLIBC_LOG(LOG_ERR, "fail to remove %s [%d]", backup.c_str(), nRet);
	}

	int Finish(Next how)
	{
		if (how != Next::FailWithoutDir) {
			bool bRemoveBackup = how == Next::Done;
			if (how == Next::FailRollback)
				bRemoveBackup = Rollback();
			if (bRemoveBackup)
				RemoveBackup();
			if (fchdir(dir_.get()) != 0) {
				KLIBC_LOG(LOG_ERR, "fail to return to the starting directory, errno = %d, %s", errno,
					  strerror(errno));
				UPDTCauseSet("%s", strerror(errno));
				FailWith(kErrReturnDir, "the program cannot return to the directory it started in");
			}
			dir_.reset();
			if (result_ == 0) {
				Progress(cStage_, 0);
				return 0;
			}
		}
		UPDTResetUpgradeReason();
		ReportCause();
		char szMessage[128];
		snprintf(szMessage, sizeof(szMessage), "Failed to accomplish the update! (errno = %d)", result_);
		KLIBC_LOG(LOG_ERR, "%s", szMessage);
		UPDTLog(szMessage);
		Progress(cStage_, -result_);
		return result_;
	}

	// One line that says why, before the result line: in syslog and in the
	// update log.
	void ReportCause()
	{
		if (cause_.empty())
			cause_ = "unknown";
		char szLine[UPDT_CAUSE_SIZE + 128];
		snprintf(szLine, sizeof(szLine), "Cause of the failure (errno = %d): %s", result_, cause_.c_str());
		KLIBC_LOG(LOG_ERR, "%s", szLine);
		UPDTLog(szLine);
	}

	const UPDT_RUN_CHOICES &choices_;
	int result_ = 0;
	std::string cause_;
	char cStage_ = UPDT_STAGE_ANALYZE;
	klibc::unique_fd dir_;
	bool bSkipFlash_ = false;
	bool bBootWritten_ = false;
	UPDT_PATCH_INFO patch_ = {};
	BOOT_PATCH_FILE table_[BOOT_PATCH_FILE_COUNT] = {};
};

} // namespace

extern "C" int UPDTCheckSmallUpdateUnique(void)
{
	UPDT_SYS_INFO sys = {};
	int32_t nErr = 0;
	if (UPDTGetSysInfo("/", &sys, &nErr) != 0)
		return UPDT_ERR_UNIQUE;
	char szPath[UPDT_UPDATE_DIR_SIZE + 16];
	snprintf(szPath, sizeof(szPath), "%s/VERSION", gszUpdateDir);
	struct stat st;
	if (stat(szPath, &st) != 0 || st.st_size <= 0 || (st.st_mode & 0xF100) != 0x8100) {
		KLIBC_LOG(LOG_ERR, "the file [%s] is not exist", szPath);
		UPDTCauseSet("the update's %s is missing, empty or not readable", szPath);
		return UPDT_ERR_UNIQUE;
	}
	char szUnique[UPDT_UNIQUE_LEN + 1] = {};
	if (KLIBCFileGetKeyValue(szPath, "unique", szUnique, sizeof(szUnique), 0) < 1) {
		KLIBC_LOG(LOG_ERR, "Fail to Read Patch Unique");
		UPDTCauseSet("the update's platform identifier (\"unique\") cannot be read from %s", szPath);
		return UPDT_ERR_UNIQUE;
	}
	if (strncmp(sys.szUnique, szUnique, UPDT_UNIQUE_LEN) != 0) {
		KLIBC_LOG(LOG_ERR, "Org Unique = [%s], New Unique=[%s]", sys.szUnique, szUnique);
		UPDTCauseSet("update is for platform %s, this appliance is %s", szUnique, sys.szUnique);
		return UPDT_ERR_UNIQUE;
	}
	return 0;
}

extern "C" int UPDTUpdateSequence(const UPDT_RUN_CHOICES *pChoices)
{
	static const UPDT_RUN_CHOICES kNone = {};
	UpdateSequence sequence(pChoices ? *pChoices : kNone);
	return sequence.Run();
}
