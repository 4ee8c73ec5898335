// The volumes of a set of locations: internal ones sorted, then external.
#include "klibc.h"
#include "storage.h"

extern "C" VOL_INFO *VolumeMountVolAllEnum(BOOL bFirstOnly, int nLocationMask, BOOL bIncludeGlusterBricks)
{
	if (nLocationMask == 0)
		nLocationMask = VOL_LOC_INTERNAL;

	VOL_INFO *list = nullptr;
	// The enumeration of the appliance's own volumes always covers both
	// internal and expansion-unit ones.
	if (nLocationMask & (VOL_LOC_INTERNAL | VOL_LOC_EUNIT))
		list = VolumeMountVolInfoEnum(bFirstOnly, bIncludeGlusterBricks);

	if (nLocationMask & (VOL_LOC_USB | VOL_LOC_ESATA)) {
		int32_t mask = nLocationMask & (VOL_LOC_USB | VOL_LOC_ESATA);
		VOLTAB_FILTER filter = {VolumeTableLocationFilter, &mask};
		VOLTAB_ROW *rows = nullptr;
		bool failed = false;
		if (VolumeTableEnum(&rows, &filter) < 0) {
			KLIBC_LOG(LOG_ERR, "Fail to enum volume table");
			failed = true;
		} else if (VolumeVolInfoListByTab(&list, rows, bFirstOnly, FALSE) < 0) {
			KLIBC_LOG(LOG_ERR, "Fail to get vol info list by vol tab list");
			failed = true;
		}
		if (failed)
			KLIBC_LOG(LOG_ERR, "Fail to enum external volume");
		VolumeTableFree(rows);
	}
	return list;
}
