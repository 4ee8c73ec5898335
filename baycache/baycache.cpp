// Rebuilds the enclosure serial-number cache "/tmp/enc_sn_cache".
//
// This unit ships as a relocatable object that C programs link with the core
// library and the enclosure library alone. It therefore uses nothing of the
// C++ runtime (it is built without exceptions and RTTI, allocates nothing)
// and exports only its two C functions: every helper has internal linkage.
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include "baycache.h"
#include "klibc.h"
#include "raii.hpp"

static_assert(sizeof(EXPANDER_EEPROM_DATA) == 40, "the EEPROM record is 40 bytes");

namespace {

constexpr const char kCachePath[] = "/tmp/enc_sn_cache";
constexpr const char kCacheTmpPath[] = "/tmp/enc_sn_cache_tmp";
constexpr const char kCacheDir[] = "/tmp";

// The enclosure library may report a list before it has described every
// enclosure; it is asked again after a pause, this many times in all.
constexpr int kEnumTries = 10;
constexpr useconds_t kEnumRetryDelayUs = 500000;
// A serial number read that fails is retried this many times.
constexpr int kSnReadRetries = 10;
constexpr useconds_t kSnReadRetryDelayUs = 20000;

// "<16 hex digits>_chassis_sn" fits with room to spare.
constexpr size_t kEncUniqueSize = 32;
// 32 characters and the terminator.
constexpr size_t kSerialNumberSize = ENCLOSURE_MODULE_SN_SIZE;
static_assert(kSerialNumberSize == sizeof(EXPANDER_EEPROM_DATA::serialNum) + 1, "");

// Removes the temporary cache. unlink does not follow a symbolic link, so a
// link planted under the fixed name goes away rather than its target.
void RemoveTmpCache()
{
	unlink(kCacheTmpPath);
}

// Makes sure the temporary cache is a regular file of this process before
// the key-value writer opens it by name. The writer follows symbolic links
// when it reads the old file and creates a missing file in place, so any
// other entry under the fixed name in /tmp (a link, someone else's file, a
// second name of another file) is removed and the file created afresh,
// exclusively and without following links. /tmp is sticky: once the name is
// ours nobody else can replace it.
int PrepareTmpCache()
{
	struct stat st;
	if (lstat(kCacheTmpPath, &st) == 0) {
		if (S_ISREG(st.st_mode) && st.st_uid == geteuid() && st.st_nlink == 1)
			return 0; // written by an earlier entry of this rebuild
		if (unlink(kCacheTmpPath) != 0) {
			KLIBC_LOG(LOG_ERR, "Fail to remove %s. errno=[%d/%m]", kCacheTmpPath, errno);
			return -1;
		}
	} else if (errno != ENOENT) {
		KLIBC_LOG(LOG_ERR, "Fail to stat %s. errno=[%d/%m]", kCacheTmpPath, errno);
		return -1;
	}
	int fd = open(kCacheTmpPath, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
	if (fd < 0) {
		KLIBC_LOG(LOG_ERR, "Fail to create %s. errno=[%d/%m]", kCacheTmpPath, errno);
		return -1;
	}
	close(fd);
	return 0;
}

// Makes the rename of the cache durable. Best effort: the cache is in place
// either way, only its survival of a power cut is in doubt.
void SyncCacheDir()
{
	int fd = open(kCacheDir, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
	if (fd < 0) {
		KLIBC_LOG(LOG_ERR, "Fail to open %s. errno=[%d/%m]", kCacheDir, errno);
		return;
	}
	klibc::scope_exit closeDir([fd] { close(fd); });
	if (fsync(fd) != 0)
		KLIBC_LOG(LOG_ERR, "Fail to sync %s. errno=[%d/%m]", kCacheDir, errno);
}

// One read of a serial number into szSerialNumber (kSerialNumberSize bytes,
// terminated afterwards). 0 when the enclosure library delivered it.
int ReadSerialNumber(ENCLOSURE_INFO *pEnclosureInfo, TAVO_SN_TYPE snType, char *szSerialNumber)
{
	memset(szSerialNumber, 0, kSerialNumberSize);
	if (snType == TAVO_CHASSIS_SN) {
		EXPANDER_EEPROM_DATA eeprom;
		memset(&eeprom, 0, sizeof(eeprom));
		int cbData = 0;
		int ret = TAVOEnclosureEepromStrGet(pEnclosureInfo, &eeprom, sizeof(eeprom), &cbData);
		// serialNum is a fixed-width field, terminated only when shorter.
		size_t cb = strnlen(eeprom.serialNum, sizeof(eeprom.serialNum));
		memcpy(szSerialNumber, eeprom.serialNum, cb);
		return ret == 0 ? 0 : -1;
	}
	int ret = TAVOEnclosureModuleSerialNumGet(pEnclosureInfo, szSerialNumber, kSerialNumberSize);
	// The library promises a terminated text; never read past the buffer if
	// it broke that promise.
	szSerialNumber[kSerialNumberSize - 1] = '\0';
	return ret == 0 ? 0 : -1;
}

// Enumerates the enclosures into *ppList, asking again while the library
// says the list is incomplete. 0 with *ppList set (possibly still
// incomplete) or left NULL when there is nothing to list; -1 when the
// enumeration failed. Whatever *ppList holds afterwards is the caller's.
int EnumerateEnclosures(ENCLOSURE_LIST **ppList)
{
	for (int retryCnt = 0;;) {
		BOOL blLinkValid = FALSE;
		if (TAVOEnclosureEnumByValidLink(ppList, &blLinkValid) == -1) {
			KLIBC_LOG(LOG_ERR, "failed to enum enclosure lists");
			return -1;
		}
		if (!*ppList || (*ppList)->listNotAllReady != 1)
			return 0;
		if (++retryCnt >= kEnumTries) {
			KLIBC_LOG(LOG_ERR, "Enclosure enumernation retry up to limit. Be aware of incompelete information.");
			return 0;
		}
		TAVOEnclosureListFree(*ppList);
		*ppList = nullptr;
		KLIBC_LOG(LOG_ERR, "Enclosure list not ready yet. Retry after 500ms. Count:%d", retryCnt);
		usleep(kEnumRetryDelayUs);
	}
}

} // namespace

extern "C" int TAVOEnclosureSetSnToCache(ENCLOSURE_INFO *pEnclosureInfo, TAVO_SN_TYPE snType)
{
	const char *szSuffix = nullptr;
	switch (snType) {
	case TAVO_CHASSIS_SN:
		szSuffix = "_chassis_sn";
		break;
	case TAVO_MODULE_SN:
		szSuffix = "_module_sn";
		break;
	default:
		KLIBC_LOG(LOG_ERR, "Unknown SN Type");
		return -1;
	}
	if (!pEnclosureInfo) {
		KLIBC_LOG(LOG_ERR, "Bad parameters");
		return -1;
	}

	char szEncUnique[kEncUniqueSize];
	snprintf(szEncUnique, sizeof(szEncUnique), "%llx%s", pEnclosureInfo->enclosureUnique, szSuffix);

	char szSerialNumber[kSerialNumberSize];
	for (int attempt = 0; ReadSerialNumber(pEnclosureInfo, snType, szSerialNumber) != 0; ++attempt) {
		// Both kinds report with the same words.
		if (attempt == kSnReadRetries) {
			KLIBC_LOG(LOG_ERR, "Fail to get enclosure(%llx)'s chassis sn", pEnclosureInfo->enclosureUnique);
			return -1;
		}
		KLIBC_LOG(LOG_ERR, "Retry get enclosure(%llx)'s chassis sn:(%d/%d)", pEnclosureInfo->enclosureUnique,
			  attempt, kSnReadRetries);
		usleep(kSnReadRetryDelayUs);
	}

	if (PrepareTmpCache() != 0)
		return -1;
	if (KLIBCFileSetKeyValue(kCacheTmpPath, szEncUnique, szSerialNumber, nullptr) == -1) {
		KLIBC_LOG(LOG_ERR, "KLIBCFileSetKeyValue() failed. file:%s, key:%s, value:%s" KLIBC_ERR_FMT, kCacheTmpPath,
			  szEncUnique, szSerialNumber, KLIBC_ERR_ARGS);
		return -1;
	}
	return 0;
}

extern "C" void TAVOEnclosureSnCacheUpdate(void)
{
	ENCLOSURE_LIST *pEnclosureList = nullptr;
	// On every way out: no temporary cache left behind, no list kept.
	klibc::scope_exit cleanUp([&pEnclosureList] {
		RemoveTmpCache();
		if (pEnclosureList)
			TAVOEnclosureListFree(pEnclosureList);
	});

	if (EnumerateEnclosures(&pEnclosureList) != 0 || !pEnclosureList)
		return;

	// A temporary cache of an interrupted rebuild must not leak into this one.
	RemoveTmpCache();

	for (ENCLOSURE_LIST *pNode = pEnclosureList; pNode; pNode = pNode->pNext) {
		if (TAVOEnclosureIsInternal(pNode->pEnclosure) == 1)
			continue;
		if (TAVOEnclosureSetSnToCache(pNode->pEnclosure, TAVO_CHASSIS_SN) != 0) {
			KLIBC_LOG(LOG_ERR, "Fail to set chassis sn to cache");
			return;
		}
		if (TAVOEnclosureSetSnToCache(pNode->pEnclosure, TAVO_MODULE_SN) != 0) {
			KLIBC_LOG(LOG_ERR, "Fail to set module sn to cache");
			return;
		}
	}

	// Without an external enclosure there is no temporary cache: the rename
	// fails and the previous cache stays.
	if (rename(kCacheTmpPath, kCachePath) != 0) {
		KLIBC_LOG(LOG_ERR, "Fail to rename %s to %s", kCacheTmpPath, kCachePath);
		return;
	}
	SyncCacheDir();
}
