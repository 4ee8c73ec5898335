// The internal and expansion-unit volumes, sorted by number.
#include "klibc.h"
#include "storage.h"

namespace {
constexpr const char kModule[] = "volume_mount_vol_info_enum";
}

extern "C" VOL_INFO *VolumeMountVolInfoEnum(BOOL bFirstOnly, BOOL bIncludeGlusterBricks)
{
	int32_t mask = VOL_LOC_INTERNAL | VOL_LOC_EUNIT;
	VOLTAB_FILTER filter = {VolumeTableLocationFilter, &mask};
	VOLTAB_ROW *rows = nullptr;
	if (VolumeTableEnum(&rows, &filter) < 0) {
		KLIBC_LOG(LOG_ERR, "Fail to enum volume table");
		KLIBC_ERR_SET(STORAGE_ERR_VOLTAB, kModule);
		return nullptr;
	}
	VOL_INFO *list = nullptr;
	const int rc = VolumeVolInfoListByTab(&list, rows, bFirstOnly, bIncludeGlusterBricks);
	VolumeTableFree(rows);
	if (rc < 0) {
		KLIBC_LOG(LOG_ERR, "Fail to get vol info list by vol tab list");
		KLIBC_ERR_SET(STORAGE_ERR_VOL_INFO, kModule);
		return nullptr;
	}
	// Callers tell an empty list from a failure by the code.
	KLIBC_ERR_SET(0, kModule);
	return VolumeVolInfoListSort(list);
}
