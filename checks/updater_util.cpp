// Readers of the version records: the installed system's from its own
// configuration files, an update's from the VERSION file it ships.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>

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

// The 32-bit fields keep the low 32 bits of the conversion.
int32_t ToNumber32(const char *szText) { return static_cast<int32_t>(ToNumber(szText)); }

int32_t VersionCode(int32_t nMajor, int32_t nMinor) { return nMajor * 100 + nMinor % 100; }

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
		*pnErr = UPDT_ERR_SYS_UNIQUE;
		return -1;
	}
	char szOsName[UPDT_OS_NAME_LEN + 1] = {};
	if (!ReadKey(szPath, "os_name", szOsName, sizeof(szOsName)))
		CopyText(szOsName, "VOS");

	snprintf(szPath, sizeof(szPath), "%s/%s", szRoot, "/etc.defaults/VERSION");
	char szMajor[5] = {};
	char szMinor[5] = {};
	char szPhase[17] = {};
	char szProduct[UPDT_PRODUCT_VERSION_LEN + 1] = {};
	char szBuild[9] = {};
	if (!ReadKey(szPath, "majorversion", szMajor, sizeof(szMajor))) {
		KLIBC_LOG(LOG_ERR, "fail to read major version in %s", szPath);
		*pnErr = UPDT_ERR_SYS_VERSION;
		return -1;
	}
	if (!ReadKey(szPath, "minorversion", szMinor, sizeof(szMinor))) {
		KLIBC_LOG(LOG_ERR, "fail to read minor version in %s", szPath);
		*pnErr = UPDT_ERR_SYS_VERSION;
		return -1;
	}
	if (!ReadKey(szPath, "buildphase", szPhase, sizeof(szPhase))) {
		KLIBC_LOG(LOG_ERR, "fail to read buildphase in %s", szPath);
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
		*pnErr = UPDT_ERR_PATCH_VERSION;
		return -1;
	}
	char szUnique[UPDT_UNIQUE_LEN + 1] = {};
	if (!ReadKey(szPath, "unique", szUnique, sizeof(szUnique))) {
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
	pInfo->llExtractSize = ToNumber(szExtract);
	pInfo->llPackageExtractSize = ToNumber(szPackage);
	pInfo->llIndexdbExtractSize = ToNumber(szIndexdb);
	pInfo->llHdpackImgExtractSize = ToNumber(szHdpack);

	if (pInfo->nBuildNumber == 0 || pInfo->nVersion <= 99) {
		KLIBC_LOG(LOG_ERR, "bad buildnumber or version of patch in [%s]: %s, %s, %s", szPath, szBuild, szMajor,
			  szMinor);
		*pnErr = UPDT_ERR_PATCH_VERSION;
		return -1;
	}
	return 0;
}
