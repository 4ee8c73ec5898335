// Readers of the version records: the installed system's from its own
// configuration files, an update's from the VERSION file it ships.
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

// Reads szKey into a buffer of cbBuf bytes; true when a value was found.
// A value that does not fit its buffer counts as unreadable.
bool ReadKey(const char *szPath, const char *szKey, char *szBuf, int cbBuf)
{
	return KLIBCFileGetKeyValue(szPath, szKey, szBuf, cbBuf, 0) > 0;
}

// Base-10 conversion as strtol does it: leading blanks and a sign accepted,
// stops at the first non-digit, no digits give 0.
int64_t ToNumber(const char *szText) { return strtol(szText, nullptr, 10); }

// Largest extraction size accepted, in KiB (1 PiB): far above any archive,
// and small enough that the space checks can add four of them, double one
// and add their margins without leaving 64 bits.
constexpr int64_t kMaxExtractSizeKb = int64_t(1) << 40;

// An extraction size of the update's VERSION, read as the conversion above
// reads it. False for a negative value or one beyond kMaxExtractSizeKb
// (text too long for any count included): such a size cannot be used in the
// arithmetic of the space checks and the staging.
bool ToExtractSize(const char *szText, int64_t *pllSize)
{
	errno = 0;
	char *pEnd = nullptr;
	long long llValue = strtoll(szText, &pEnd, 10);
	if (errno == ERANGE || llValue < 0 || llValue > kMaxExtractSizeKb)
		return false;
	*pllSize = llValue;
	return true;
}

// The 32-bit fields keep the low 32 bits of the conversion.
int32_t ToNumber32(const char *szText) { return static_cast<int32_t>(ToNumber(szText)); }

int32_t VersionCode(int32_t nMajor, int32_t nMinor) { return nMajor * 100 + nMinor % 100; }

// A path as a reader expects it in a message: the installed system's
// records are found under a root that may itself end in "/".
std::string ShownPath(const char *szPath)
{
	std::string shown;
	for (const char *p = szPath; *p; ++p)
		if (*p != '/' || shown.empty() || shown.back() != '/')
			shown += *p;
	return shown;
}

template <size_t N>
void CopyText(char (&szDst)[N], const char *szSrc)
{
	snprintf(szDst, N, "%s", szSrc);
}

} // namespace

extern "C" int UPDTGetSysInfo(const char *szRoot, UPDT_SYS_INFO *pInfo, int32_t *pnErr)
{
	if (!szRoot || !pInfo || !pnErr) {
		KLIBC_LOG(LOG_ERR, "bad parameters");
		return -1;
	}
	char szPath[128];
	snprintf(szPath, sizeof(szPath), "%s/%s", szRoot, "etc.defaults/tavoinfo.conf");
	char szUnique[UPDT_UNIQUE_LEN + 1] = {};
	if (!ReadKey(szPath, "unique", szUnique, sizeof(szUnique))) {
		KLIBC_LOG(LOG_ERR, "fail to read company in %s", szPath);
		UPDTCauseSet("the installed platform identifier (\"unique\") cannot be read from %s",
			     ShownPath(szPath).c_str());
		*pnErr = UPDT_ERR_SYS_UNIQUE;
		return -1;
	}
	char szOsName[UPDT_OS_NAME_LEN + 1] = {};
	if (!ReadKey(szPath, "os_name", szOsName, sizeof(szOsName)))
		CopyText(szOsName, "VOS");

	snprintf(szPath, sizeof(szPath), "%s/%s", szRoot, TAVO_INSTALLED_VERSION_PATH);
	char szMajor[5] = {};
	char szMinor[5] = {};
	char szPhase[17] = {};
	char szProduct[UPDT_PRODUCT_VERSION_LEN + 1] = {};
	char szBuild[9] = {};
	if (!ReadKey(szPath, "majorversion", szMajor, sizeof(szMajor))) {
		KLIBC_LOG(LOG_ERR, "fail to read major version in %s", szPath);
		UPDTCauseSet("the installed system's majorversion cannot be read from %s", ShownPath(szPath).c_str());
		*pnErr = UPDT_ERR_SYS_VERSION;
		return -1;
	}
	if (!ReadKey(szPath, "minorversion", szMinor, sizeof(szMinor))) {
		KLIBC_LOG(LOG_ERR, "fail to read minor version in %s", szPath);
		UPDTCauseSet("the installed system's minorversion cannot be read from %s", ShownPath(szPath).c_str());
		*pnErr = UPDT_ERR_SYS_VERSION;
		return -1;
	}
	if (!ReadKey(szPath, "buildphase", szPhase, sizeof(szPhase))) {
		KLIBC_LOG(LOG_ERR, "fail to read buildphase in %s", szPath);
		UPDTCauseSet("the installed system's buildphase cannot be read from %s", ShownPath(szPath).c_str());
		*pnErr = UPDT_ERR_SYS_VERSION;
		return -1;
	}
	// The product version is optional: older systems do not carry it.
	if (KLIBCFileGetKeyValue(szPath, "productversion", szProduct, sizeof(szProduct), 0) < 0) {
		KLIBC_LOG(LOG_ERR, "fail to read porduct version in %s", szPath);
		szProduct[0] = '\0';
	}
	if (!ReadKey(szPath, "buildnumber", szBuild, sizeof(szBuild))) {
		KLIBC_LOG(LOG_ERR, "fail to read buildnumber in %s", szPath);
		UPDTCauseSet("the installed system's buildnumber cannot be read from %s", ShownPath(szPath).c_str());
		*pnErr = UPDT_ERR_SYS_VERSION;
		return -1;
	}

	pInfo->nMajor = ToNumber32(szMajor);
	pInfo->nMinor = ToNumber32(szMinor);
	pInfo->nBuildNumber = ToNumber32(szBuild);
	pInfo->nBuildPhase = ToNumber32(szPhase);
	pInfo->nVersion = VersionCode(pInfo->nMajor, pInfo->nMinor);
	CopyText(pInfo->szUnique, szUnique);
	CopyText(pInfo->szOsName, szOsName);
	CopyText(pInfo->szProductVersion, szProduct);

	if (pInfo->nBuildNumber == 0 || pInfo->nVersion <= 99) {
		UPDTCauseSet("the installed system's version is not valid in %s: buildnumber \"%s\", majorversion \"%s\", "
			     "minorversion \"%s\"", ShownPath(szPath).c_str(), szBuild, szMajor, szMinor);
		KLIBC_LOG(LOG_ERR, "bad buildnumber or version of system in [%s]: %s, %s, %s", szRoot, szBuild, szMajor,
			  szMinor);
		*pnErr = UPDT_ERR_SYS_VERSION;
		return -1;
	}
	return 0;
}

extern "C" int UPDTGetPatchInfo(const char *szDir, UPDT_PATCH_INFO *pInfo, int32_t *pnErr)
{
	if (!szDir || !pInfo || !pnErr) {
		KLIBC_LOG(LOG_ERR, "bad parameters");
		return -1;
	}
	char szPath[512];
	snprintf(szPath, sizeof(szPath), "%s/%s", szDir, "VERSION");
	struct stat st;
	if (stat(szPath, &st) != 0 || st.st_size == 0 || (st.st_mode & (S_IFMT | S_IRUSR)) != (S_IFREG | S_IRUSR)) {
		KLIBC_LOG(LOG_ERR, "the file [%s]", szPath);
		UPDTCauseSet("the update's %s is missing, empty or not readable", szPath);
		*pnErr = UPDT_ERR_PATCH_VERSION;
		return -1;
	}
	char szUnique[UPDT_UNIQUE_LEN + 1] = {};
	if (!ReadKey(szPath, "unique", szUnique, sizeof(szUnique))) {
		UPDTCauseSet("the update's platform identifier (\"unique\") cannot be read from %s", szPath);
		*pnErr = UPDT_ERR_PATCH_UNIQUE;
		return -1;
	}

	struct KeyRead {
		const char *szKey;
		char *szBuf;
		int cbBuf;
		const char *szFailure;
	};
	char szMajor[5] = {};
	char szMinor[5] = {};
	char szPhase[17] = {};
	char szProduct[UPDT_PRODUCT_VERSION_LEN + 1] = {};
	char szBuild[9] = {};
	char szExtract[128] = {};
	char szPackage[128] = {};
	char szIndexdb[128] = {};
	char szHdpack[128] = {};
	const KeyRead kBeforeProduct[] = {
		{"majorversion", szMajor, sizeof(szMajor), "Fail to read new major version"},
		{"minorversion", szMinor, sizeof(szMinor), "Fail to read new minor version"},
		{"buildphase", szPhase, sizeof(szPhase), "Fail to read new build phase"},
	};
	const KeyRead kAfterProduct[] = {
		{"buildnumber", szBuild, sizeof(szBuild), "Fail to read new build number"},
		{"extractsize", szExtract, sizeof(szExtract), "Fail to get patch size"},
		{"packageextractsize", szPackage, sizeof(szPackage), "Fail to get package size"},
		{"indexdbextractsize", szIndexdb, sizeof(szIndexdb), "Fail to get indexdb size"},
		{"tavohdpackimgextractsize", szHdpack, sizeof(szHdpack), "Fail to get tavohdpack size"},
	};
	for (const KeyRead &k : kBeforeProduct) {
		if (!ReadKey(szPath, k.szKey, k.szBuf, k.cbBuf)) {
			KLIBC_LOG(LOG_ERR, "%s", k.szFailure);
			UPDTCauseSet("the update's %s cannot be read from %s", k.szKey, szPath);
			*pnErr = UPDT_ERR_PATCH_VERSION;
			return -1;
		}
	}
	if (KLIBCFileGetKeyValue(szPath, "productversion", szProduct, sizeof(szProduct), 0) < 0) {
		KLIBC_LOG(LOG_ERR, "Fail to read new product version");
		szProduct[0] = '\0';
	}
	for (const KeyRead &k : kAfterProduct) {
		if (!ReadKey(szPath, k.szKey, k.szBuf, k.cbBuf)) {
			KLIBC_LOG(LOG_ERR, "%s", k.szFailure);
			UPDTCauseSet("the update's %s cannot be read from %s", k.szKey, szPath);
			*pnErr = UPDT_ERR_PATCH_VERSION;
			return -1;
		}
	}

	CopyText(pInfo->szUnique, szUnique);
	CopyText(pInfo->szProductVersion, szProduct);
	pInfo->nMajor = ToNumber32(szMajor);
	pInfo->nMinor = ToNumber32(szMinor);
	pInfo->nBuildPhase = ToNumber32(szPhase);
	pInfo->nBuildNumber = ToNumber32(szBuild);
	pInfo->nVersion = VersionCode(pInfo->nMajor, pInfo->nMinor);
	const struct {
		const char *szKey;
		const char *szText;
		int64_t *pllSize;
	} kSizes[] = {
		{"extractsize", szExtract, &pInfo->llExtractSize},
		{"packageextractsize", szPackage, &pInfo->llPackageExtractSize},
		{"indexdbextractsize", szIndexdb, &pInfo->llIndexdbExtractSize},
		{"tavohdpackimgextractsize", szHdpack, &pInfo->llHdpackImgExtractSize},
	};
	for (const auto &size : kSizes) {
		if (!ToExtractSize(size.szText, size.pllSize)) {
			UPDTCauseSet("the update's %s=\"%s\" in %s is not a count of KiB from 0 to %lld", size.szKey,
				     size.szText, szPath, static_cast<long long>(kMaxExtractSizeKb));
			KLIBC_LOG(LOG_ERR, "unreadable size %s=\"%s\" in [%s]: not a count of KiB from 0 to %lld", size.szKey,
				  size.szText, szPath, static_cast<long long>(kMaxExtractSizeKb));
			*pnErr = UPDT_ERR_PATCH_VERSION;
			return -1;
		}
	}

	if (pInfo->nBuildNumber == 0 || pInfo->nVersion <= 99) {
		UPDTCauseSet("the update's version is not valid in %s: buildnumber \"%s\", majorversion \"%s\", "
			     "minorversion \"%s\"", szPath, szBuild, szMajor, szMinor);
		KLIBC_LOG(LOG_ERR, "bad buildnumber or version of patch in [%s]: %s, %s, %s", szPath, szBuild, szMajor,
			  szMinor);
		*pnErr = UPDT_ERR_PATCH_VERSION;
		return -1;
	}
	return 0;
}
