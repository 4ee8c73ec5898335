// Version records of the installed system and of an update, their readers,
// and the upgrade-path rules applied to them.
#pragma once

#include <stdint.h>

#include "klibc.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Result codes stored by the readers and the upgrade-path check; they are
 * result codes of the whole program. */
#define UPDT_ERR_SYS_VERSION 6      /* installed VERSION unreadable or invalid */
#define UPDT_ERR_PATCH_VERSION 7    /* update's VERSION missing, unreadable or invalid */
#define UPDT_ERR_SYS_UNIQUE 8       /* installed "unique" unreadable */
#define UPDT_ERR_PATCH_UNIQUE 9     /* update's "unique" unreadable */
#define UPDT_ERR_BUILD_NOT_NEWER 10 /* update's build not newer than the installed one */
#define UPDT_ERR_MAJOR_TOO_OLD 13   /* a major version of 1 or lower */
#define UPDT_ERR_UPGRADE_PATH 20    /* installed system too old for a direct update */

#define UPDT_UNIQUE_LEN 128
#define UPDT_PRODUCT_VERSION_LEN 32
#define UPDT_OS_NAME_LEN 8

/* The installed system. Callers pass it zeroed. */
typedef struct _tag_UPDT_SYS_INFO_ {
	int32_t nMajor;
	int32_t nMinor;
	int32_t nVersion; /* nMajor * 100 + nMinor % 100 (C remainder): 6.2 is 602 */
	int32_t nBuildNumber;
	int32_t nBuildPhase;
	char szProductVersion[UPDT_PRODUCT_VERSION_LEN + 1]; /* empty when absent */
	char szUnique[UPDT_UNIQUE_LEN + 1];
	char szOsName[UPDT_OS_NAME_LEN + 1]; /* "VOS" when unreadable */
} UPDT_SYS_INFO;

/* The update. Callers pass it zeroed. Sizes are in KB. */
typedef struct _tag_UPDT_PATCH_INFO_ {
	char szUnique[UPDT_UNIQUE_LEN + 1];
	char szProductVersion[UPDT_PRODUCT_VERSION_LEN + 1];
	int32_t nMajor;
	int32_t nMinor;
	int32_t nBuildPhase;
	int32_t nBuildNumber;
	int32_t nVersion;
	int64_t llExtractSize;
	int64_t llPackageExtractSize;
	int64_t llIndexdbExtractSize;
	int64_t llHdpackImgExtractSize;
} UPDT_PATCH_INFO;

/* Reads the installed system below szRoot ("/" for the running system,
 * "/tmpRoot" for a mounted system partition). 0 on success. -1 on failure:
 * with a null argument nothing is stored, otherwise *pnErr is 6 or 8. A read
 * failure leaves *pInfo as given; a failed validation leaves it filled. */
int UPDTGetSysInfo(const char *szRoot, UPDT_SYS_INFO *pInfo, int32_t *pnErr);

/* Reads "<szDir>/VERSION" of an update. 0 on success. -1 on failure: with a
 * null argument nothing is stored, otherwise *pnErr is 7 or 9. Same rules for
 * *pInfo as UPDTGetSysInfo. */
int UPDTGetPatchInfo(const char *szDir, UPDT_PATCH_INFO *pInfo, int32_t *pnErr);

/* Decides whether the update may be applied on top of the installed system.
 * 0 accepted (one line goes to the update log); -1 refused with *pnErr 10, 13
 * or 20 (20 also leaves "extramsg" in the message file), or a null argument
 * with nothing stored. bNetworkInstall skips the minimum-version rule and
 * accepts an equal build; bAllowSameBuild accepts an equal build. */
int UPDTCheckUpgradePath(const UPDT_SYS_INFO *pSys, const UPDT_PATCH_INFO *pPatch, BOOL bNetworkInstall,
			 BOOL bAllowSameBuild, int32_t *pnErr);

#ifdef __cplusplus
}
#endif
