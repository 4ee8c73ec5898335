// Builds volume records from volume table rows; sorts and frees them.
#include <stdlib.h>
#include <string.h>

#include "klibc.h"
#include "storage.h"

namespace {

constexpr const char kModule[] = "volume_internal_lib";

// Copies at most size - 1 characters and always terminates, so a longer text is cut: a
// 40-character device path lands as its first 31 characters in a 32-byte field.
void CopyText(char *dst, size_t size, const char *src)
{
	size_t n = strnlen(src, size - 1);
	memcpy(dst, src, n);
	dst[n] = '\0';
}

} // namespace

extern "C" void VolumeVolInfoListFree(VOL_INFO *pHead)
{
	while (pHead) {
		VOL_INFO *next = pHead->pNext;
		free(pHead);
		pHead = next;
	}
}

extern "C" int VolumeVolInfoListByTab(VOL_INFO **ppHead, const VOLTAB_ROW *pRows, BOOL bFirstOnly,
				      BOOL bIncludeGlusterBricks)
{
	if (!ppHead) {
		KLIBC_LOG(LOG_ERR, "Bad parameters");
		KLIBC_ERR_SET(KERR_BAD_PARAM, kModule);
		return -1;
	}
	VOL_INFO *fresh = nullptr;
	// New records are pushed on the front of fresh, giving reverse row order, and the caller's
	// list is touched only at the end, so every failure leaves it as it was.
	for (const VOLTAB_ROW *row = pRows; row; row = row->pNext) {
		auto *vol = static_cast<VOL_INFO *>(calloc(1, sizeof(VOL_INFO)));
		if (!vol) {
			KLIBC_LOG(LOG_ERR, "Fail to allocate. errno=%m");
			KLIBC_ERR_SET(KERR_NO_MEMORY, kModule);
			VolumeVolInfoListFree(fresh);
			return -1;
		}
		// Bricks of the cluster file system are not the user's space.
		if ((row->nLocation & (VOL_LOC_INTERNAL | VOL_LOC_EUNIT)) && !bIncludeGlusterBricks &&
		    VolumeIsUsedByGlusterfs(row->szMountPoint) == 1) {
			free(vol);
			continue;
		}
		VOL_PATH_INFO where;
		if (VolumePathParse(row->szMountPoint, &where) != 1) {
			KLIBC_LOG(LOG_ERR, "Failed to parse volume path: %s", row->szMountPoint);
			free(vol);
			VolumeVolInfoListFree(fresh);
			return -1;
		}
		FS_INFO *fs = nullptr;
		const int mounted = FSInfoGet(row->szMountPoint, &fs);
		if (mounted < 0)
			KLIBC_LOG(LOG_ERR, "Failed to get file system information: %s", row->szMountPoint);

		vol->nVolNum = where.nVolNum;
		vol->nPathType = where.nPathType;
		vol->nContainer = row->nContainer;
		CopyText(vol->szMountPoint, sizeof(vol->szMountPoint), row->szMountPoint);
		CopyText(vol->szDevicePath, sizeof(vol->szDevicePath), row->szDevicePath);
		// A negative FSInfoGet result is treated like an unmounted volume: the record still goes
		// in, with nFsType -1 and no space.
		if (mounted == 1 && fs) {
			vol->bMounted = 1;
			vol->ullAvail = fs->ullAvail;
			vol->ullTotal = fs->ullTotal;
			vol->nFsType = static_cast<int32_t>(fs->nFsType);
			// A crashed row is never writable, even when mounted read-write.
			vol->bWritable = (row->nStatus == VOL_STATUS_CRASHED || fs->nState == FS_STATE_RO) ? 0 : 1;
		} else {
			vol->bMounted = 0;
			vol->bWritable = 0;
			vol->ullAvail = 0;
			vol->ullTotal = 0;
			vol->nFsType = -1;
		}
		FSInfoFree(fs);

		vol->pNext = fresh;
		fresh = vol;
		if (bFirstOnly)
			break;
	}

	// Walks to the terminating link so the new records go behind the last existing one; on an
	// empty list this sets *ppHead itself.
	VOL_INFO **tail = ppHead;
	while (*tail)
		tail = &(*tail)->pNext;
	*tail = fresh;
	return 0;
}

extern "C" VOL_INFO *VolumeVolInfoListSort(VOL_INFO *pHead)
{
	// Volumes are few; exchanging the records' contents keeps the links.
	for (VOL_INFO *pos = pHead; pos; pos = pos->pNext) {
		for (VOL_INFO *later = pos->pNext; later; later = later->pNext) {
			if (later->nVolNum < pos->nVolNum) {
				// Copying whole records also copies pNext, so each record's own link is saved and
				// put back; without that the chain would cross. Pointers held into the list
				// afterwards see other volumes.
				VOL_INFO *const posNext = pos->pNext;
				VOL_INFO *const laterNext = later->pNext;
				VOL_INFO tmp = *pos;
				*pos = *later;
				*later = tmp;
				pos->pNext = posNext;
				later->pNext = laterNext;
			}
		}
	}
	return pHead;
}
