// Virtual-machine cluster compatibility: cluster size, guest state and the
// version compatibility verdict from the cluster package, and the preparation
// for an update with its rollback.
#include "ccc.h"
#include "sysinfo.h"

#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <syslog.h>
#include <unistd.h>

namespace {

// Exit statuses of the cluster tool that the checks act on.
constexpr int kSizeFailed = 0;
// Statuses of "--cluster-size": 1 means the host is alone, 0 that the size could not be found, and
// 255 that the package is too old for the option; the checks read any other value as the member
// count and go on to the version check.
constexpr int kSizeAlone = 1;
constexpr int kPackageTooOld = 255;
// Statuses of "--is-all-vm-stop-in-cluster", which UPDTCccPreHardCheck maps one to one onto its
// own 0, 1 and 2.
constexpr int kAllVmStopped = 0;
constexpr int kClusterUnhealthy = 1;
constexpr int kVmRunning = 2;

// The privilege section's own lines go to the authentication facility.
#define CCC_AUTH_WARNING(name, a, b, c)                                                   \
	syslog(LOG_AUTH | LOG_INFO, "%s:%d WARNING: set%s(%d, %d, %d)", __FILE_NAME__, __LINE__, \
	       (name), (a), (b), (c))
#define CCC_AUTH_ERROR(name, a, b, c)                                                        \
	syslog(LOG_AUTH | LOG_ERR, "%s:%d ERROR: set%s(%d, %d, %d) [%s]", __FILE_NAME__, __LINE__, \
	       (name), (a), (b), (c), strerror(errno))
// Logs a failed privilege section by name; the errno the section leaves is EPERM.
#define CCC_AUTH_FAILED(what) syslog(LOG_AUTH | LOG_ERR, "%s:%d ERROR: %s", __FILE_NAME__, __LINE__, (what))

// The effective ids in force before a privileged read.
struct Credentials {
	// Restored by LEAVECriticalSection only where the current effective id differs.
	uid_t euid;
	gid_t egid;
};

// Makes the effective user and group root for a read of the cluster's files.
// Failures only leave log lines and errno; the read is attempted anyway.
Credentials ENTERCriticalSection()
{
	// The group is switched before the user; a failed group switch returns at once and leaves the
	// user id as it was.
	Credentials saved = {geteuid(), getegid()};
	if (saved.egid != 0) {
		if (setresgid(static_cast<gid_t>(-1), 0, static_cast<gid_t>(-1)) == 0) {
			CCC_AUTH_WARNING("resgid", -1, 0, -1);
		} else {
			CCC_AUTH_ERROR("resgid", -1, 0, -1);
			errno = EPERM;
			CCC_AUTH_FAILED("ENTERCriticalSection");
			return saved;
		}
	}
	if (saved.euid != 0) {
		if (setresuid(static_cast<uid_t>(-1), 0, static_cast<uid_t>(-1)) == 0) {
			CCC_AUTH_WARNING("resuid", -1, 0, -1);
			// Cleared on success so that a caller reading errno sees no stale error from the set
			// calls.
			errno = 0;
		} else {
			CCC_AUTH_ERROR("resuid", -1, 0, -1);
			errno = EPERM;
			CCC_AUTH_FAILED("ENTERCriticalSection");
		}
	} else {
		errno = 0;
	}
	return saved;
}

// Puts back the effective ids that ENTERCriticalSection found. The user id is
// raised to root first so the group id can be restored, then dropped last.
void LEAVECriticalSection(const Credentials &saved)
{
	// Compares against what ENTERCriticalSection saved, so a section that changed nothing, or
	// whose switches all failed, returns with errno 0 and no log line.
	bool uidChanged = geteuid() != saved.euid;
	bool gidChanged = getegid() != saved.egid;
	if (!uidChanged && !gidChanged) {
		errno = 0;
		return;
	}
	if (uidChanged) {
		// Becomes root first: the group id is set while the effective user is root, and the saved
		// user id is put back last.
		if (setresuid(static_cast<uid_t>(-1), 0, static_cast<uid_t>(-1)) == 0) {
			CCC_AUTH_WARNING("resuid", -1, 0, -1);
		} else {
			CCC_AUTH_ERROR("resuid", -1, 0, -1);
			errno = EPERM;
			CCC_AUTH_FAILED("LEAVECriticalSection");
			return;
		}
	}
	if (gidChanged) {
		int gid = static_cast<int>(saved.egid);
		if (setresgid(static_cast<gid_t>(-1), saved.egid, static_cast<gid_t>(-1)) != 0) {
			CCC_AUTH_ERROR("resgid", -1, gid, -1);
			errno = EPERM;
			CCC_AUTH_FAILED("LEAVECriticalSection");
			return;
		}
		// Restoring a root group is logged as a warning, as entering the section is.
		if (gid == 0)
			CCC_AUTH_WARNING("resgid", -1, 0, -1);
	}
	if (uidChanged) {
		int uid = static_cast<int>(saved.euid);
		if (setresuid(static_cast<uid_t>(-1), saved.euid, static_cast<uid_t>(-1)) != 0) {
			CCC_AUTH_ERROR("resuid", -1, uid, -1);
			errno = EPERM;
			CCC_AUTH_FAILED("LEAVECriticalSection");
			return;
		}
		if (uid == 0)
			CCC_AUTH_WARNING("resuid", -1, 0, -1);
	}
	errno = 0;
}

#undef CCC_AUTH_WARNING
#undef CCC_AUTH_ERROR
#undef CCC_AUTH_FAILED

int ToInt(const char *sz)
{
	// Base 10 with no error check: "" and "abc" give 0, "12abc" gives 12.
	return static_cast<int>(strtol(sz, nullptr, 10));
}

BOOL ToolExists() { return KLIBCFileExist(UPDT_CCC_TOOL); }

int RunTool(const char *option)
{
	return KLIBCProcExec(UPDT_CCC_TOOL, option, nullptr, nullptr, nullptr);
}

} // namespace

extern "C" int UPDTCccIsRunning(void)
{
	// The read runs between the two section calls whatever the section calls did, and the BOOL is
	// folded to 1 or 0.
	Credentials saved = ENTERCriticalSection();
	BOOL bRunning = KLIBCFileCheckKeyValue(UPDT_CCC_INFO_CONF, "runccc", "yes");
	LEAVECriticalSection(saved);
	return bRunning ? 1 : 0;
}

extern "C" int UPDTCccIsIncompatibleUpgrading(void)
{
	Credentials saved = ENTERCriticalSection();
	BOOL bPresent = KLIBCFileExist(UPDT_CCC_INCOMPATIBLE_FLAG);
	LEAVECriticalSection(saved);
	return bPresent ? 1 : 0;
}

extern "C" int UPDTCccGetSysBuild(int *pnBuild, int *pnSmallFix)
{
	char szBuild[64] = {};
	char szSmallFix[16] = {};
	// Returns before any out value is written, so a caller's defaults survive.
	if (installed_build_get(szBuild, sizeof(szBuild)) < 0) {
		KLIBC_LOG(LOG_ERR, "Get buildnumber fail" KLIBC_ERR_FMT, KLIBC_ERR_ARGS);
		return -1;
	}
	// A missing small-fix key reads as "" and so as 0.
	if (KLIBCFileGetKeyValue(TAVO_INSTALLED_VERSION_PATH, "smallfixnumber", szSmallFix, sizeof(szSmallFix), 0) < 0) {
		KLIBC_LOG(LOG_ERR, "Get smallfixnumber fail" KLIBC_ERR_FMT, KLIBC_ERR_ARGS);
		// A failed read may have left part of a value behind; count it as absent.
		szSmallFix[0] = '\0';
	}
	if (pnBuild)
		*pnBuild = ToInt(szBuild);
	if (pnSmallFix)
		*pnSmallFix = ToInt(szSmallFix);
	return 0;
}

extern "C" int UPDTCccGetCompatibleRecord(int *pnBuild, int *pnCritical)
{
	int nBuild = UPDT_CCC_COMPATIBLE_BUILD;
	int nCritical = UPDT_CCC_COMPATIBLE_CRITICAL;
	char szBuild[64] = {};
	char szCritical[16] = {};
	// The override is used only when both keys read non-empty. If the first key reads but the
	// second does not, both numbers keep their defaults, since they are assigned only inside the
	// block.
	if (KLIBCFileExist(UPDT_CCC_RECORD_OVERRIDE) &&
	    KLIBCFileGetKeyValue(UPDT_CCC_RECORD_OVERRIDE, "vernum_compatible", szBuild, sizeof(szBuild), 0) > 0 &&
	    KLIBCFileGetKeyValue(UPDT_CCC_RECORD_OVERRIDE, "critnum_compatible", szCritical, sizeof(szCritical), 0) > 0) {
		nBuild = ToInt(szBuild);
		nCritical = ToInt(szCritical);
		KLIBC_LOG(LOG_ERR, "use compatibility.record.overwrite.qc %d:%d", nBuild, nCritical);
	}
	if (pnBuild)
		*pnBuild = nBuild;
	if (pnCritical)
		*pnCritical = nCritical;
	return 0;
}

extern "C" int UPDTCccCheckCompatible(void)
{
	int nBuild = 0, nSmallFix = 0, nRecordBuild = 0, nRecordCritical = 0;
	// UPDTCccGetCompatibleRecord never fails, so 1 comes only from an unreadable build. Example:
	// installed 23527 with small fix 0 against record 23527/0 gives 0; installed 23000 gives 2;
	// installed 23527 with record 23527/1 gives 2.
	if (UPDTCccGetSysBuild(&nBuild, &nSmallFix) < 0 ||
	    UPDTCccGetCompatibleRecord(&nRecordBuild, &nRecordCritical) < 0)
		return 1;
	if (nBuild < nRecordBuild)
		return 2;
	if (nBuild > nRecordBuild)
		return 0;
	return nSmallFix < nRecordCritical ? 2 : 0;
}

extern "C" int UPDTCccPreHardCheck(void)
{
	KLIBC_LOG(LOG_ERR, "CCC host upgrade pre-hardchecking...");
	// An upgrade already in progress lets the checks pass: the hard check returns 0.
	if (UPDTCccIsIncompatibleUpgrading() == 1) {
		KLIBC_LOG(LOG_ERR, "Cluster is already under incompatible upgrading during pre-hardcheck");
		return 0;
	}
	// Without the cluster tool the size is unknown and the version check always runs.
	if (ToolExists()) {
		int nSize = RunTool("--cluster-size");
		if (nSize == kSizeAlone)
			return 0;
		if (nSize == kPackageTooOld) {
			KLIBC_LOG(LOG_ERR, "Old package version, skip check cluster size");
			return 0;
		}
		if (nSize == kSizeFailed) {
			KLIBC_LOG(LOG_ERR, "Failed to check cluster size");
			return -1;
		}
		KLIBC_LOG(LOG_ERR, "Cluster has %d member, need to check incompatible version", nSize);
	}

	int v = UPDTCccCheckCompatible();
	// The force flag counts as incompatible whatever v is; without it, 1 (numbers unreadable)
	// becomes -1.
	if (!KLIBCFileExist(UPDT_CCC_FORCE_FLAG) && v != 2) {
		if (v == 0)
			return 0;
		KLIBC_LOG(LOG_ERR, "Failed to check compatible version [%d]", v);
		return -1;
	}

	KLIBC_LOG(LOG_ERR, "New version VOS is INCOMPATIBLE");
	// An incompatible version without the tool cannot be checked for running guests, so it is an
	// error.
	if (!ToolExists())
		return -1;
	int nStop = RunTool("--is-all-vm-stop-in-cluster");
	switch (nStop) {
	case kAllVmStopped:
		return 0;
	case kClusterUnhealthy:
		KLIBC_LOG(LOG_ERR, "Cluster is not health during precheck");
		return 1;
	case kVmRunning:
		KLIBC_LOG(LOG_ERR, "Some vm are still running during precheck");
		return 2;
	case kPackageTooOld:
		KLIBC_LOG(LOG_ERR, "Old package version, skip check all vm stop");
		return 0;
	default:
		KLIBC_LOG(LOG_ERR, "Unknown error %d during precheck vm stop", nStop);
		return -1;
	}
}

extern "C" int UPDTCccPreSoftCheck(void)
{
	KLIBC_LOG(LOG_ERR, "CCC host upgrade pre-softchecking...");
	if (UPDTCccIsIncompatibleUpgrading() == 1) {
		KLIBC_LOG(LOG_ERR, "Cluster is already under incompatible upgrading during pre-softcheck");
		return 0;
	}
	if (ToolExists()) {
		int nSize = RunTool("--cluster-size");
		if (nSize == kSizeAlone)
			return 0;
		// Unlike the hard check, a failed size query only logs here and the version check still
		// runs.
		if (nSize == kPackageTooOld)
			KLIBC_LOG(LOG_ERR, "Old package version, skip softcheck cluster size");
		else if (nSize == kSizeFailed)
			KLIBC_LOG(LOG_ERR, "Failed to softcheck cluster size");
		else
			KLIBC_LOG(LOG_ERR, "Cluster has %d member, need to softcheck incompatible version", nSize);
	}

	int v = UPDTCccCheckCompatible();
	// The force flag wins over every verdict, including 1.
	if (KLIBCFileExist(UPDT_CCC_FORCE_FLAG))
		return 1;
	if (v == 0)
		return 0;
	if (v == 2)
		return 1;
	KLIBC_LOG(LOG_ERR, "Failed to check compatible version [%d]", v);
	return -1;
}

namespace {

// Runs the first upgrade preparer that is installed. Returns its exit status,
// a negative value when it could not be run, or 4 when none is installed.
int RunUpgradePreparer()
{
	int nStatus;
	// Priority order: the system's preparer, then the package's, then the tool's option; only the
	// first one found runs.
	if (KLIBCFileExist(UPDT_CCC_PREPARER_SYSTEM)) {
		nStatus = KLIBCProcExec(UPDT_CCC_PREPARER_SYSTEM, nullptr, nullptr, nullptr, nullptr);
	} else if (KLIBCFileExist(UPDT_CCC_PREPARER_PACKAGE)) {
		nStatus = KLIBCProcExec(UPDT_CCC_PREPARER_PACKAGE, nullptr, nullptr, nullptr, nullptr);
	} else if (ToolExists()) {
		nStatus = RunTool("--vos-upgrade-prepare");
	} else {
		KLIBC_LOG(LOG_ERR, "Failed to find upgrade prepare binary");
		KLIBC_LOG(LOG_ERR, "CCC upgrade prepare failed");
		return 4;
	}
	// A negative status means the preparer could not be run and is reported as 4; a positive exit
	// status passes through unchanged.
	if (nStatus < 0) {
		KLIBC_LOG(LOG_ERR, "CCC upgrade prepare failed");
		return 4;
	}
	if (nStatus > 0) {
		KLIBC_LOG(LOG_ERR, "CCC upgrade prepare result[%d]", nStatus);
		return nStatus;
	}
	KLIBC_LOG(LOG_ERR, "CCC upgrade prepare success");
	return 0;
}

void ShutdownGuests()
{
	KLIBC_LOG(LOG_ERR, "New version VOS is compatible with current cluster");
	KLIBC_LOG(LOG_ERR, "Start to shutdown guests before upgrading");
	// A missing guest tool or a failed run is only logged; UPDTCccUpgradePrepare still returns 0.
	if (!KLIBCFileExist(UPDT_CCC_GUEST_TOOL)) {
		KLIBC_LOG(LOG_ERR, "Failed to exec " UPDT_CCC_GUEST_TOOL ", file not exist");
		return;
	}
	if (KLIBCProcExec(UPDT_CCC_GUEST_TOOL, "-S", nullptr, nullptr, nullptr) < 0)
		KLIBC_LOG(LOG_ERR, "Failed to shutdown guests before upgrading");
}

} // namespace

extern "C" int UPDTCccUpgradePrepare(void)
{
	KLIBC_LOG(LOG_ERR, "CCC host upgrade preparing...");
	// Unlike the checks, preparation reports an upgrade already in progress as 1.
	if (UPDTCccIsIncompatibleUpgrading() == 1) {
		KLIBC_LOG(LOG_ERR, "Cluster is already under incompatible upgrading...");
		return 1;
	}

	// A lone host skips both the preparer and the guest shutdown, but still reaches the flag
	// removal below.
	bool bAlone = false;
	if (ToolExists()) {
		int nSize = RunTool("--cluster-size");
		if (nSize == kSizeAlone) {
			bAlone = true;
		} else if (nSize == kPackageTooOld) {
			KLIBC_LOG(LOG_ERR, "Old package version, skip check cluster size");
		} else if (nSize == kSizeFailed) {
			KLIBC_LOG(LOG_ERR, "Failed to check cluster size");
			return -1;
		} else {
			KLIBC_LOG(LOG_ERR, "Cluster has %d member, need to check incompatible version", nSize);
		}
	}

	// Here a failed size query has already returned -1, so any other size reaching this branch
	// runs the version check.
	if (!bAlone) {
		int v = UPDTCccCheckCompatible();
		if (KLIBCFileExist(UPDT_CCC_FORCE_FLAG) || v == 2) {
			KLIBC_LOG(LOG_ERR, "New version VOS is INCOMPATIBLE");
			// Any nonzero preparer result returns before the boot flag is removed.
			int r = RunUpgradePreparer();
			if (r != 0)
				return r;
		} else if (v == 0) {
			ShutdownGuests();
		} else {
			KLIBC_LOG(LOG_ERR, "Failed to check compatible version");
			return -1;
		}
	}

	// The exit status of the flag removal is not checked.
	if (ToolExists())
		RunTool("--bootup-init-flag-remove");
	return 0;
}

extern "C" int UPDTCccPrepareRollback(void)
{
	if (!ToolExists()) {
		KLIBC_LOG(LOG_ERR, "Failed to exec %s, file not exist", UPDT_CCC_TOOL);
		return -1;
	}
	// Only a failure to run counts as -1; any exit status the tool returns, nonzero included,
	// gives 0 after being logged.
	int nStatus = RunTool("--vos-upgrade-prepare-rollback");
	if (nStatus < 0) {
		KLIBC_LOG(LOG_ERR, "CCC upgrade prepare rollback failed");
		return -1;
	}
	KLIBC_LOG(LOG_ERR, "CCC upgrade prepare rollback result[%d]", nStatus);
	return 0;
}
