// The pre-update checks (updater -p): before the user confirms an update, the
// user interface learns from "/tmp/customized_reason" whether the update may
// go on and what to tell the user. Hard checks block at the first failure;
// soft checks only inform, and their texts are joined.
//
// The checks belong to the version-record unit, whose name their log lines
// carry.
#define KLIBC_LOG_UNIT "updater_util.cpp"

#include "pre_update_check.h"

#include <ctype.h>
#include <errno.h>
#include <libgen.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <string>
#include <string_view>

#include "ccc.h"
#include "raii.hpp"
#include "servicecfg.h"
#include "storage.h"
#include "sysinfo.h"
#include "updater_log.h"
#include "updater_settings.h"
#include "updater_space.h"
#include "updater_util.h"

namespace {

constexpr const char kPackageTool[] = "/usr/tavo/bin/tavopkg";
constexpr const char kSkipDrCheckFlag[] = "/tmp/.skip_dr_upgrade_check";
constexpr const char kDocSuiteInfo[] = "/var/packages/Tabulon/INFO";
constexpr const char kCloudSuiteInfo[] = "/var/packages/NimbusDeck/INFO";
constexpr const char kPackageEnabledFormat[] = "/var/packages/%s/enabled";
constexpr const char kListItemFormat[] = "<li style=\"list-style-position: inside;\">%s</li>";
constexpr const char kLdapService[] = "ldap-server";

// A LUN needs room to be converted on the first boot of the new system.
constexpr uint64_t kLunVolumeMinAvail = 104857600; // 100 MiB
constexpr const char *kLunConfigFormats[] = {"%s/@iSCSITrg/iscsi_lun.conf", "%s/@iSCSI/LUN/iscsi_lun.conf"};
// Builds up to this one cannot be updated directly (same threshold as the
// upgrade path).
constexpr int32_t kLastBuildNeedingStep = 7320;
// Up to this build the LDAP server cannot run on a high-availability pair.
constexpr int32_t kLastBuildLdapWithHa = 15016;

constexpr int kPathSize = 1024;
constexpr int kTextSize = 512;
constexpr int kLongTextSize = 8192;
constexpr int kLabelSize = 128;
constexpr int kItemsSize = 2048;
constexpr int kSectionListSize = 1024;
constexpr int kPackageListSize = 512;
constexpr int kTokenListSize = 512;
constexpr int kDocVersionSize = 32;

// The releases an old system has to pass through, by the installed version:
// the first row that matches names the release to install first.
struct VersionLabelRow {
	int32_t UPDT_SYS_INFO::*pField;
	int32_t nMax;
	const char *szLabel;
};
constexpr VersionLabelRow kVersionLabels[] = {
	{&UPDT_SYS_INFO::nVersion, 200, "2.1"},
	{&UPDT_SYS_INFO::nVersion, 402, "4.3"},
	{&UPDT_SYS_INFO::nVersion, 499, "5.0"},
	{&UPDT_SYS_INFO::nBuildNumber, 5564, "5.2-5565"},
};
constexpr const char kLatestStepLabel[] = "6.0-7321";

// Packages that cannot be installed on a high-availability pair, in the
// order they are asked about.
constexpr const char *kHaConflictPackages[] = {"Hypervane", "Revivor", "Postrix-Server", "Exastor"};

struct PackageEntry {
	const char *szId;    // directory name under /var/packages
	const char *szShown; // name shown to the user
};
// Packages that the new system stops running; they are shown by identifier.
constexpr PackageEntry kIncompatiblePackages[] = {
	{"Photonest", "Photonest"},
	{"Mailbeam", "Mailbeam"},
	{"VaultSync", "VaultSync"},
};
// Packages that the new system never supports.
constexpr PackageEntry kNeverSupportedPackages[] = {
	{"Quotadrive", "Quotadrive"},
	{"Tunnelix", "Tunnelix"},
	{"CloudRelay", "Cloud Relay"},
	{"DocuSearch", "Docu Search"},
	{"MediaHarbor", "Media Harbor"},
};

struct VolListFree {
	void operator()(VOL_INFO *pList) const { VolumeVolInfoListFree(pList); }
};
using VolListPtr = std::unique_ptr<VOL_INFO, VolListFree>;

// Reads one text of the strings file into szBuf; a text that cannot be read
// is logged and counts as empty.
void GetText(const char *szStrings, const char *szKey, char *szBuf, int cbBuf)
{
	if (KLIBCFileGetKeyValue(szStrings, szKey, szBuf, cbBuf, 0) <= 0) {
		szBuf[0] = '\0';
		KLIBC_LOG(LOG_ERR, "Failed to find key " KLIBC_ERR_FMT, KLIBC_ERR_ARGS);
	}
}

// Leaves the verdict for the user interface. A failed write is logged; the
// checks' result stays what it is.
void WriteVerdict(const char *szCanContinue, const char *szReason)
{
	const struct {
		const char *szKey;
		const char *szValue;
	} kEntries[] = {{"can_continue", szCanContinue}, {"reason", szReason}};
	for (const auto &entry : kEntries) {
		// The file lies in /tmp and is written by root: the name must hold
		// a file of ours before the writer opens it, never another user's
		// file or a link to a file they cannot read.
		if (!UPDTOwnRegularFile(UPDT_PRECHECK_REASON_PATH)) {
			KLIBC_LOG(LOG_ERR, "Failed to claim %s: %m", UPDT_PRECHECK_REASON_PATH);
			continue;
		}
		if (KLIBCFileSetKeyValue(UPDT_PRECHECK_REASON_PATH, entry.szKey, entry.szValue, nullptr) < 0)
			KLIBC_LOG(LOG_ERR, "Failed to set key value " KLIBC_ERR_FMT, KLIBC_ERR_ARGS);
	}
}

void Block(const char *szReason) { WriteVerdict("no", szReason); }

// Fills a template text of the strings file: its first "%s" receives
// szValue and "%%" stands for one '%'. Every other character, a lone '%'
// included, is copied as it stands: the texts come with the update and are
// never handed to printf as a format. The result is cut to cbOut - 1 bytes.
void FillTemplate(const char *szTemplate, const char *szValue, char *szOut, size_t cbOut)
{
	size_t n = 0;
	auto put = [&](std::string_view text) {
		size_t cch = std::min(text.size(), cbOut - 1 - n);
		memcpy(szOut + n, text.data(), cch);
		n += cch;
	};
	bool bFilled = false;
	for (const char *p = szTemplate; *p && n < cbOut - 1; ++p) {
		if (p[0] == '%' && p[1] == '%') {
			put("%");
			++p;
		} else if (p[0] == '%' && p[1] == 's' && !bFilled) {
			put(szValue);
			bFilled = true;
			++p;
		} else {
			put(std::string_view(p, 1));
		}
	}
	szOut[n] = '\0';
}

const char *VersionLabel(const UPDT_SYS_INFO &sys)
{
	for (const VersionLabelRow &row : kVersionLabels)
		if (sys.*row.pField <= row.nMax)
			return row.szLabel;
	return kLatestStepLabel;
}

// Language codes name a directory of the update's texts: letters, digits,
// '-' and '_' only, so the code cannot lead the path anywhere else.
bool IsLanguageCode(const char *szCode)
{
	if (!*szCode)
		return false;
	for (const char *p = szCode; *p; ++p)
		if (!isalnum(static_cast<unsigned char>(*p)) && *p != '-' && *p != '_')
			return false;
	return true;
}

// Virtual-machine cluster: it must be healthy and its guests stopped.
bool ClusterBlocks(const char *szStrings)
{
	if (UPDTCccIsRunning() != 1)
		return false;
	const int h = UPDTCccPreHardCheck();
	if (h == 0)
		return false;
	if (h < 0 || h > 2) {
		KLIBC_LOG(LOG_ERR, "Unknown error %d when precheck", h);
		return false;
	}
	char szText[kLongTextSize] = {};
	GetText(szStrings, "hvn_incompatible_upgrade_suggest", szText, sizeof(szText));
	Block(szText);
	KLIBC_LOG(LOG_ERR, "hvn related check fail %d.", h);
	return true;
}

// Systems that must first be updated to an intermediate release; a system
// whose version cannot be read ends the checks too.
bool VersionBlocks(const char *szStrings)
{
	UPDT_SYS_INFO sys = {};
	int32_t nErr = 0;
	if (UPDTGetSysInfo("/", &sys, &nErr) != 0) {
		KLIBC_LOG(LOG_ERR, "Failed to get system info, errorNum = %d", nErr);
		KLIBC_LOG(LOG_ERR, "Failed to parse version to update");
		return true;
	}
	if (sys.nBuildNumber > kLastBuildNeedingStep)
		return false;
	KLIBC_LOG(LOG_ERR, "orgVOSVersion=%d", sys.nVersion);
	char szTemplate[kTextSize] = {};
	GetText(szStrings, "not_enough_version", szTemplate, sizeof(szTemplate));
	char szLabel[kLabelSize];
	snprintf(szLabel, sizeof(szLabel), "%s %s", sys.szOsName, VersionLabel(sys));
	char szReason[kLongTextSize];
	FillTemplate(szTemplate, szLabel, szReason, sizeof(szReason));
	Block(szReason);
	// Without a text there is nothing to show the user; the update's own
	// analysis still refuses such a system.
	if (!szReason[0])
		return false;
	KLIBC_LOG(LOG_ERR, "Version not enough");
	return true;
}

// The first LUN configuration of a nearly full volume that holds at least
// one LUN; false when none does. *pbNoMemory tells that a list could not be
// taken.
bool VolumeHoldsLun(const char *szMountPoint, bool *pbNoMemory)
{
	for (const char *szFormat : kLunConfigFormats) {
		char szPath[kPathSize];
		snprintf(szPath, sizeof(szPath), szFormat, szMountPoint);
		klibc::unique_sz_list sections(KLIBCSzListAlloc(kSectionListSize));
		if (!sections) {
			KLIBC_LOG(LOG_ERR, "Failed to allocate memory for list. " KLIBC_ERR_FMT, KLIBC_ERR_ARGS);
			*pbNoMemory = true;
			return false;
		}
		if (!KLIBCFileExist(szPath))
			continue;
		if (KLIBCFileEnumSection(szPath, sections.addr()) >= 1)
			return true;
	}
	return false;
}

// iSCSI LUNs: a volume with 100 MiB or less available must not hold any.
bool LunSpaceBlocks(const char *szStrings)
{
	VolListPtr volumes(VolumeMountVolAllEnum(FALSE, VOL_LOC_INTERNAL | VOL_LOC_EUNIT, FALSE));
	for (const VOL_INFO *v = volumes.get(); v; v = v->pNext) {
		if (FSGetFsAvailSize(v->szMountPoint) > kLunVolumeMinAvail)
			continue;
		bool bNoMemory = false;
		const bool bHoldsLun = VolumeHoldsLun(v->szMountPoint, &bNoMemory);
		if (!bHoldsLun && !bNoMemory)
			continue;
		if (bHoldsLun) {
			KLIBC_LOG(LOG_ERR, "Out of free space for iSCSI LUN updater. root path: %s", v->szMountPoint);
			char szText[kTextSize] = {};
			GetText(szStrings, "full_volume_desc", szText, sizeof(szText));
			char szReason[kLongTextSize];
			snprintf(szReason, sizeof(szReason), "%s<br>[%.31s]", szText, v->szMountPoint);
			Block(szReason);
		}
		volumes.reset();
		KLIBC_LOG(LOG_ERR, "Failed to pass free volume space hard check for iSCSI LUN updater.");
		return true;
	}
	return false;
}

// The LDAP server of older systems cannot run on a high-availability pair.
bool LdapBlocks(const char *szStrings)
{
	UPDT_SYS_INFO sys = {};
	int32_t nErr = 0;
	if (UPDTGetSysInfo("/", &sys, &nErr) != 0) {
		KLIBC_LOG(LOG_ERR, "Failed to get system info, errorNum = %d", nErr);
		KLIBC_LOG(LOG_ERR, "Failed to check ldap server enable state.");
		return true;
	}
	if (sys.nBuildNumber > kLastBuildLdapWithHa || !service_is_enabled(kLdapService))
		return false;
	char szText[kTextSize] = {};
	GetText(szStrings, "ldap_with_dpx_desc", szText, sizeof(szText));
	char szReason[kLongTextSize];
	snprintf(szReason, sizeof(szReason), "%s<br>", szText);
	Block(szReason);
	KLIBC_LOG(LOG_ERR, "Failed to check ldap server enable state.");
	return true;
}

// Packages that a high-availability pair cannot carry, as the package tool
// reports them installed.
bool HaPackagesBlock(const char *szStrings)
{
	char szFound[kTextSize] = {};
	size_t cch = 0;
	for (const char *szId : kHaConflictPackages) {
		if (KLIBCProcExec(kPackageTool, "version", szId, nullptr, nullptr) != 0)
			continue;
		int n = snprintf(szFound + cch, sizeof(szFound) - cch, cch ? ", %s" : "%s", szId);
		cch = std::min(sizeof(szFound) - 1, cch + static_cast<size_t>(std::max(n, 0)));
	}
	if (!szFound[0])
		return false;
	char szTemplate[kTextSize] = {};
	GetText(szStrings, "not_supported_pkg_for_dpx", szTemplate, sizeof(szTemplate));
	char szReason[kTextSize];
	FillTemplate(szTemplate, szFound, szReason, sizeof(szReason));
	Block(szReason);
	KLIBC_LOG(LOG_ERR, "Failed to check if any conflict pkg exists.");
	return true;
}

// System disaster recovery to the cloud cannot follow the new system, unless
// its service left the flag that it has been taken care of.
bool DisasterRecoveryBlocks(const char *szStrings)
{
	if (!conf_systemdr_running() || KLIBCFileExist(kSkipDrCheckFlag))
		return false;
	char szText[kTextSize] = {};
	GetText(szStrings, "block_new_vos_dr_desc", szText, sizeof(szText));
	char szReason[kLongTextSize];
	snprintf(szReason, sizeof(szReason), "%s<br>", szText);
	Block(szReason);
	KLIBC_LOG(LOG_ERR, "Failed to upgrade due to some reason in V5DR.");
	return true;
}

// Appends the list item of every enabled package of the table.
template <size_t N>
void CollectEnabled(const PackageEntry (&table)[N], klibc::unique_sz_list &items)
{
	for (const PackageEntry &entry : table) {
		char szPath[kPathSize];
		snprintf(szPath, sizeof(szPath), kPackageEnabledFormat, entry.szId);
		if (!KLIBCFileExist(szPath))
			continue;
		char szItem[kTextSize];
		snprintf(szItem, sizeof(szItem), kListItemFormat, entry.szShown);
		if (KLIBCSzListAppend(items.addr(), szItem) < 0)
			KLIBC_LOG(LOG_ERR, "Failed to append %s to list", szItem);
	}
}

// Section A: installed packages the new system does not run.
void PackageSection(const char *szStrings, klibc::unique_sz_list &incompatible,
		    klibc::unique_sz_list &neverSupported, char *szOut, size_t cbOut)
{
	CollectEnabled(kIncompatiblePackages, incompatible);
	CollectEnabled(kNeverSupportedPackages, neverSupported);
	const bool bIncompatible = incompatible->count > 0;
	const bool bNeverSupported = neverSupported->count > 0;
	if (!bIncompatible && !bNeverSupported)
		return;
	char szIncompatibleText[kTextSize] = {};
	char szNeverText[kTextSize] = {};
	GetText(szStrings, "incompatible_desc", szIncompatibleText, sizeof(szIncompatibleText));
	GetText(szStrings, "never_support_desc", szNeverText, sizeof(szNeverText));
	char szIncompatibleItems[kItemsSize] = {};
	char szNeverItems[kItemsSize] = {};
	if (KLIBCSzListDump2Str(incompatible.get(), "", szIncompatibleItems, sizeof(szIncompatibleItems)) < 0)
		KLIBC_LOG(LOG_ERR, "Failed to dump incompatible list to string");
	if (KLIBCSzListDump2Str(neverSupported.get(), "", szNeverItems, sizeof(szNeverItems)) < 0)
		KLIBC_LOG(LOG_ERR, "Failed to dump never_support list to string");
	if (bIncompatible && bNeverSupported)
		snprintf(szOut, cbOut, "%s%s<br>%s%s<br>", szIncompatibleText, szIncompatibleItems, szNeverText,
			 szNeverItems);
	else if (bIncompatible)
		snprintf(szOut, cbOut, "%s%s<br>", szIncompatibleText, szIncompatibleItems);
	else
		snprintf(szOut, cbOut, "%s%s<br>", szNeverText, szNeverItems);
}

// Section B: the volumes' room for the packages the update carries, as the
// update's own analysis measures it on older systems. 1 when there is not
// enough, 0 when there is, -1 when the update's record cannot be read.
int CheckPackageSizeFullVolume()
{
	klibc::unique_malloc<char> programPath(strdup(gszProgramPath));
	if (!programPath) {
		KLIBC_LOG(LOG_ERR, "Failed to strdup, err=%m");
		return -1;
	}
	UPDT_PATCH_INFO patch = {};
	int32_t nErr = 0;
	if (UPDTGetPatchInfo(dirname(programPath.get()), &patch, &nErr) != 0) {
		KLIBC_LOG(LOG_ERR, "Failed to get patch info, errorNum = %d", nErr);
		return -1;
	}
	return UPDTVolumeSpaceCheck(patch.llPackageExtractSize, "CheckPackageSizeFullVolume", FALSE) == 1 ? 0 : 1;
}

// Section C: an older document suite has to be updated with the system.
void DocSuiteSection(const char *szStrings, char *szOut, size_t cbOut)
{
	if (!KLIBCFileExist(kDocSuiteInfo))
		return;
	char szVersion[kDocVersionSize] = {};
	if (KLIBCFileGetKeyValue(kDocSuiteInfo, "version", szVersion, sizeof(szVersion), 0) <= 0) {
		KLIBC_LOG(LOG_ERR, "Failed to get Desko version " KLIBC_ERR_FMT, KLIBC_ERR_ARGS);
		return;
	}
	klibc::unique_sz_list tokens(KLIBCSzListAlloc(kTokenListSize));
	if (!tokens) {
		KLIBC_LOG(LOG_ERR, "Failed to allocate memory " KLIBC_ERR_FMT, KLIBC_ERR_ARGS);
		return;
	}
	const int nTokens = KLIBCStrTok(szVersion, ".", tokens.addr());
	if (nTokens < 0) {
		KLIBC_LOG(LOG_ERR, "Failed to get Desko token from %s. " KLIBC_ERR_FMT, szVersion, KLIBC_ERR_ARGS);
		return;
	}
	if (nTokens == 0) {
		KLIBC_LOG(LOG_ERR, "Failed to get Desko version from %s", szVersion);
		return;
	}
	const long nMajor = strtol(KLIBCSzListGet(tokens.get(), 0), nullptr, 10);
	if (nMajor != 1 && nMajor != 2)
		return;
	char szText[kTextSize] = {};
	GetText(szStrings,
		KLIBCFileExist(kCloudSuiteInfo) ? "update_to_desko3_and_replace_cloud" : "update_to_desko3", szText,
		sizeof(szText));
	snprintf(szOut, cbOut, "%s<br>", szText);
}

// Section D: the host will leave its virtual-machine cluster's compatible
// set after the update.
void ClusterSection(const char *szStrings, char *szOut, size_t cbOut)
{
	if (UPDTCccIsRunning() != 1)
		return;
	const int s = UPDTCccPreSoftCheck();
	if (s < 0 || s > 1)
		KLIBC_LOG(LOG_ERR, "HVN precheck softcheck error: [%d].", s);
	if (s != 1)
		return;
	char szText[kTextSize] = {};
	GetText(szStrings, "hvn_will_enter_incompatible_after_update_desc", szText, sizeof(szText));
	snprintf(szOut, cbOut, "%s<br>", szText);
}

int SoftChecks(const char *szStrings)
{
	klibc::unique_sz_list incompatible(KLIBCSzListAlloc(kPackageListSize));
	klibc::unique_sz_list neverSupported(KLIBCSzListAlloc(kPackageListSize));
	auto failed = [&] {
		incompatible.reset();
		neverSupported.reset();
		KLIBC_LOG(LOG_ERR, "soft check failed");
		return UPDT_PRECHECK_INFORM;
	};
	if (!incompatible || !neverSupported) {
		KLIBC_LOG(LOG_ERR, "Failed to allocate list");
		return failed();
	}

	char szPackages[kLongTextSize] = {};
	char szVolume[kLongTextSize] = {};
	char szDocSuite[kLongTextSize] = {};
	char szCluster[kLongTextSize] = {};
	PackageSection(szStrings, incompatible, neverSupported, szPackages, sizeof(szPackages));
	const int nFull = CheckPackageSizeFullVolume();
	if (nFull < 0)
		return failed();
	if (nFull == 1) {
		char szText[kTextSize] = {};
		GetText(szStrings, "full_volume_desc", szText, sizeof(szText));
		snprintf(szVolume, sizeof(szVolume), "%s<br>", szText);
	}
	DocSuiteSection(szStrings, szDocSuite, sizeof(szDocSuite));
	ClusterSection(szStrings, szCluster, sizeof(szCluster));

	// The sections in order, cut to the reason's buffer size.
	std::string reason = std::string(szPackages) + szVolume + szDocSuite + szCluster;
	if (reason.size() >= static_cast<size_t>(kLongTextSize))
		reason.resize(kLongTextSize - 1);
	WriteVerdict("yes", reason.c_str());
	if (reason.empty())
		return 0;
	KLIBC_LOG(LOG_ERR, "Inform user or block update flow");
	return UPDT_PRECHECK_INFORM;
}

} // namespace

extern "C" int UPDTPreCheck(void)
{
	// The passive node of a high-availability pair follows its active node.
	if (ha_is_running() && !ha_is_role_active())
		return 0;

	klibc::unique_malloc<char> programPath(strdup(gszProgramPath));
	if (!programPath) {
		KLIBC_LOG(LOG_ERR, "Failed to strdup, err=%m");
		return UPDT_PRECHECK_INFORM;
	}
	char szStrings[kPathSize];
	snprintf(szStrings, sizeof(szStrings), UPDT_PRECHECK_STRINGS_FORMAT, dirname(programPath.get()), gszLanguage);
	unlink(UPDT_PRECHECK_REASON_PATH);
	if (!IsLanguageCode(gszLanguage)) {
		KLIBC_LOG(LOG_ERR, "Bad language code [%s]", gszLanguage);
		KLIBC_LOG(LOG_ERR, "Failed to get strings! %s" KLIBC_ERR_FMT, szStrings, KLIBC_ERR_ARGS);
		return UPDT_PRECHECK_INFORM;
	}
	if (!KLIBCFileExist(szStrings)) {
		KLIBC_LOG(LOG_ERR, "Failed to get strings! %s" KLIBC_ERR_FMT, szStrings, KLIBC_ERR_ARGS);
		return UPDT_PRECHECK_INFORM;
	}

	if (ClusterBlocks(szStrings) || VersionBlocks(szStrings) || LunSpaceBlocks(szStrings))
		return UPDT_PRECHECK_INFORM;
	if (ha_is_running() && (LdapBlocks(szStrings) || HaPackagesBlock(szStrings)))
		return UPDT_PRECHECK_INFORM;
	if (DisasterRecoveryBlocks(szStrings))
		return UPDT_PRECHECK_INFORM;
	return SoftChecks(szStrings);
}
