// Which installed systems an update may be applied to.
#include <stdio.h>

#include "updater_log.h"
#include "updater_util.h"

namespace {

// Builds up to this one can not be updated directly; the first row that
// matches names the release to install first.
constexpr int32_t kLastBuildNeedingStep = 7320;

// A row matches when both limits hold. kAny turns a limit off.
struct StepRow {
	int32_t nMaxVersion; // matches when nVersion is at most this (or any)
	int32_t nMaxBuild;   // matches when nBuildNumber is at most this (or any)
	const char *szMessage;
};

constexpr int32_t kAny = INT32_MAX;
// The order matters because the first match wins, with nVersion as major*100+minor. Version 402
// gives the 4.3 row. Version 600 with build 5000 gives the 5.2-5565 row. The last row takes
// everything else.
constexpr StepRow kSteps[] = {
	{200, kAny, "Please upgrade to VOS 2.1 first."},
	{402, kAny, "Please upgrade to VOS 4.3 first."},
	{499, kAny, "Please upgrade to VOS 5.0 first."},
	{kAny, 5564, "Please upgrade to VOS 5.2-5565 first."},
	{kAny, kAny, "Please upgrade to VOS 6.0-7321 first."},
};

const char *StepMessage(const UPDT_SYS_INFO &sys)
{
	for (const StepRow &row : kSteps)
		if (sys.nVersion <= row.nMaxVersion && sys.nBuildNumber <= row.nMaxBuild)
			return row.szMessage;
	return kSteps[sizeof(kSteps) / sizeof(kSteps[0]) - 1].szMessage;
}

} // namespace

extern "C" int UPDTCheckUpgradePath(const UPDT_SYS_INFO *pSys, const UPDT_PATCH_INFO *pPatch, BOOL bNetworkInstall,
				    BOOL bAllowSameBuild, int32_t *pnErr)
{
	if (!pSys || !pPatch || !pnErr) {
		KLIBC_LOG(LOG_ERR, "bad parameters");
		return -1;
	}
	// A major version of 1 or below on either side is refused. The cause names the installed
	// side's number when that side is at fault.
	if (pSys->nMajor <= 1 || pPatch->nMajor <= 1) {
		KLIBC_LOG(LOG_ERR, "orgMajorVersion=%d, patch version: %d", pSys->nMajor, pPatch->nMajor);
		UPDTCauseSet("major version %d cannot be updated to or from (installed %d, update %d)",
			     pSys->nMajor <= 1 ? pSys->nMajor : pPatch->nMajor, pSys->nMajor, pPatch->nMajor);
		*pnErr = UPDT_ERR_MAJOR_TOO_OLD;
		return -1;
	}
	// Only local installs have to step through an intermediate release. Installed build 7320 is
	// refused, 7321 goes on.
	if (!bNetworkInstall && pSys->nBuildNumber <= kLastBuildNeedingStep) {
		KLIBC_LOG(LOG_ERR, "orgVOSVersion=%d", pSys->nVersion);
		UPDTCauseSet("installed build %d is too old for a direct update: %s", pSys->nBuildNumber,
			     StepMessage(*pSys));
		// The refusal stands whether or not the reason reaches the user.
		if (UPDTMessageSet(StepMessage(*pSys)) < 0)
			KLIBC_LOG(LOG_ERR, "Failed to KLIBCFileSetKeyValue" KLIBC_ERR_FMT, KLIBC_ERR_ARGS);
		*pnErr = UPDT_ERR_UPGRADE_PATH;
		return -1;
	}

	KLIBC_LOG(LOG_ERR, "orgBuildNumber = %d, newBuildNumber=%d", pSys->nBuildNumber, pPatch->nBuildNumber);
	// Example: installed 7400, update 7400. A local install refuses it, while a network install or
	// the check against the disk's system accepts it. Update 7399 is refused everywhere.
	const bool bAccepted = (bNetworkInstall || bAllowSameBuild) ? pPatch->nBuildNumber >= pSys->nBuildNumber
								     : pPatch->nBuildNumber > pSys->nBuildNumber;
	if (!bAccepted) {
		if (bAllowSameBuild)
			UPDTCauseSet("update build %d is older than build %d installed on the system partition",
				     pPatch->nBuildNumber, pSys->nBuildNumber);
		else if (bNetworkInstall)
			UPDTCauseSet("update build %d is older than installed build %d", pPatch->nBuildNumber,
				     pSys->nBuildNumber);
		else
			UPDTCauseSet("update build %d is not newer than installed build %d", pPatch->nBuildNumber,
				     pSys->nBuildNumber);
		*pnErr = UPDT_ERR_BUILD_NOT_NEWER;
		return -1;
	}

	char szLine[1024];
	// The product version is used when the installed system has one. Otherwise the line falls back
	// to major.minor.phase.build.
	if (pSys->szProductVersion[0] != '\0')
		snprintf(szLine, sizeof(szLine), "Upgrade from version %s.%d to version %s.%d", pSys->szProductVersion,
			 pSys->nBuildNumber, pPatch->szProductVersion, pPatch->nBuildNumber);
	else
		snprintf(szLine, sizeof(szLine), "Upgrade from version %d.%d.%d.%d to version %s.%d", pSys->nMajor,
			 pSys->nMinor, pSys->nBuildPhase, pSys->nBuildNumber, pPatch->szProductVersion,
			 pPatch->nBuildNumber);
	// The line is logged only when the update is accepted.
	UPDTLog(szLine);
	return 0;
}
