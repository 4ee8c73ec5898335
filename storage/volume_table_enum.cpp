// Reads the storage manager's volume table into a list of rows.
#include <stdlib.h>
#include <string.h>

#include <string_view>

#include "klibc.h"
#include "raii.hpp"
#include "storage.h"
#include "storage_paths.h"

namespace {

constexpr const char kModule[] = "volume_table_enum";

// Splits on these; runs of them give no empty fields.
constexpr const char kDelimiters[] = " \t\n";
// A line is used only when tokenizing gives exactly six fields, read by FillRow in order as device
// path, mount point, status, task, location and container.
constexpr int kFieldCount = 6;
constexpr int kListSize = 512;

// Maps a word of the table to its flag value; lookups match the whole text exactly.
struct Word {
	std::string_view text;
	uint32_t value;
};

// A location missing from this table makes FillRow reject the whole line.
constexpr Word kLocations[] = {
	{"loc-internal", VOL_LOC_INTERNAL},
	{"loc-eunit", VOL_LOC_EUNIT},
	{"loc-usb", VOL_LOC_USB},
	{"loc-esata", VOL_LOC_ESATA},
};

// A container missing from this table is not an error; FillRow records VOL_CNR_OTHER instead.
constexpr Word kContainers[] = {
	{"cnr-cross", VOL_CNR_CROSS},
	{"cnr-internal", VOL_CNR_INTERNAL},
	{"cnr-eunit", VOL_CNR_EUNIT},
};

// Copies at most size - 1 characters and always terminates.
void CopyText(char *dst, size_t size, const char *src)
{
	// size must be at least 1, or size - 1 wraps; with size 4 and src "abcdef", "abc" is copied
	// and then terminated.
	size_t n = strnlen(src, size - 1);
	memcpy(dst, src, n);
	dst[n] = '\0';
}

// Fills row from the six fields; false when the line does not describe a
// volume (the reason is logged).
bool FillRow(VOLTAB_ROW *row, SZ_LIST *fields)
{
	const char *dev = KLIBCSzListGet(fields, 0);
	if (!dev) {
		KLIBC_LOG(LOG_DEBUG, "Fail to get dev path from volumetab column");
		return false;
	}
	const char *mnt = KLIBCSzListGet(fields, 1);
	if (!mnt) {
		KLIBC_LOG(LOG_DEBUG, "Fail to get mount point from volumetab column");
		return false;
	}
	const char *status = KLIBCSzListGet(fields, 2);
	if (!status) {
		KLIBC_LOG(LOG_DEBUG, "Fail to get status from volumetab column");
		return false;
	}
	const char *task = KLIBCSzListGet(fields, 3);
	if (!task) {
		KLIBC_LOG(LOG_DEBUG, "Fail to get task from volumetab column");
		return false;
	}
	const char *location = KLIBCSzListGet(fields, 4);
	if (!location) {
		KLIBC_LOG(LOG_DEBUG, "Fail to get location from volumetab column");
		return false;
	}
	const char *container = KLIBCSzListGet(fields, 5);
	if (!container) {
		KLIBC_LOG(LOG_DEBUG, "Fail to get container type from volumetab column");
		return false;
	}

	CopyText(row->szDevicePath, sizeof(row->szDevicePath), dev);
	CopyText(row->szMountPoint, sizeof(row->szMountPoint), mnt);
	// Any status other than exactly "crashed" counts as normal, and any task other than exactly
	// "building" counts as none.
	row->nStatus = std::string_view(status) == "crashed" ? VOL_STATUS_CRASHED : VOL_STATUS_NORMAL;
	row->nTask = std::string_view(task) == "building" ? VOL_TASK_BUILDING : VOL_TASK_NONE;
	row->nContainer = VOL_CNR_OTHER;
	for (const Word &w : kContainers) {
		if (w.text == container) {
			row->nContainer = w.value;
			break;
		}
	}
	// 0 marks that no location matched, so the check below relies on no kLocations value being 0.
	row->nLocation = 0;
	for (const Word &w : kLocations) {
		if (w.text == location) {
			row->nLocation = w.value;
			break;
		}
	}
	if (row->nLocation == 0) {
		KLIBC_LOG(LOG_DEBUG, "Invalid location [%s] in volumetab column", location);
		return false;
	}
	return true;
}

} // namespace

extern "C" void VolumeTableFree(VOLTAB_ROW *pHead)
{
	while (pHead) {
		VOLTAB_ROW *next = pHead->pNext;
		free(pHead);
		pHead = next;
	}
}

// Keeps a row whose location shares a bit with the int32 mask, so VOL_LOC_USB | VOL_LOC_ESATA
// keeps both kinds; a null mask reads as 0 and drops every row, and a null row aborts the walk.
extern "C" int VolumeTableLocationFilter(const VOLTAB_ROW *pRow, void *pMask)
{
	if (!pRow)
		return VOLTAB_FILTER_ABORT;
	const int32_t mask = pMask ? *static_cast<const int32_t *>(pMask) : 0;
	return (pRow->nLocation & static_cast<uint32_t>(mask)) ? VOLTAB_FILTER_KEEP : VOLTAB_FILTER_DROP;
}

// When the table file is missing, this returns 0 without writing *ppHead, so callers should set it
// beforehand.
extern "C" int VolumeTableEnum(VOLTAB_ROW **ppHead, const VOLTAB_FILTER *pFilter)
{
	if (!ppHead) {
		KLIBC_LOG(LOG_ERR, "Bad parameters");
		KLIBC_ERR_SET(KERR_BAD_PARAM, kModule);
		return -1;
	}
	const char *path = vos::storage::gszVolumeTablePath;
	// No table means no volumes, not a failure.
	if (!KLIBCFileExist(path))
		return 0;

	klibc::unique_sz_list lines(KLIBCSzListAlloc(kListSize));
	klibc::unique_sz_list fields(KLIBCSzListAlloc(kListSize));
	if (!lines || !fields)
		return -1;
	if (KLIBCFileReadLines(path, lines.addr()) < 0) {
		KLIBC_LOG(LOG_DEBUG, "Fail to open [%s]", path);
		return -1;
	}

	VOLTAB_ROW *head = nullptr;
	// Frees every row linked so far if the walk aborts; the release below hands the list to the
	// caller, who frees it with VolumeTableFree.
	klibc::scope_exit freeRows([&] { VolumeTableFree(head); });
	for (int i = 0; i < lines->count; i++) {
		KLIBCSzListReset(fields.get());
		const char *line = KLIBCSzListGet(lines.get(), i);
		if (!line) {
			KLIBC_LOG(LOG_DEBUG, "Null volume table row");
			continue;
		}
		// A line with the wrong field count is skipped, not treated as an error.
		if (KLIBCStrTok(line, kDelimiters, fields.addr()) != kFieldCount) {
			KLIBC_LOG(LOG_DEBUG, "Wrong volume table row format [%s]", line);
			continue;
		}
		auto *row = static_cast<VOLTAB_ROW *>(calloc(1, sizeof(VOLTAB_ROW)));
		if (!row) {
			KLIBC_LOG(LOG_DEBUG, "calloc failed. %m");
			continue;
		}
		// A bad line records STORAGE_ERR_VOLTAB but only skips that line; the call can still
		// return 0.
		if (!FillRow(row, fields.get())) {
			KLIBC_ERR_SET(STORAGE_ERR_VOLTAB, kModule);
			KLIBC_LOG(LOG_DEBUG, "Fail to parse volume table column from [%s]", line);
			free(row);
			continue;
		}
		// With no filter every parsed row is kept, and any decision other than DROP or ABORT links
		// the row as well.
		int decision = VOLTAB_FILTER_KEEP;
		if (pFilter && pFilter->pfnFilter)
			decision = pFilter->pfnFilter(row, pFilter->pUserData);
		if (decision == VOLTAB_FILTER_DROP) {
			free(row);
			continue;
		}
		if (decision == VOLTAB_FILTER_ABORT) {
			free(row);
			return -1;
		}
		// Rows are pushed at the head, so the list comes out in reverse table order.
		row->pNext = head;
		head = row;
		if (decision == VOLTAB_FILTER_KEEP_STOP)
			break;
	}
	freeRows.release();
	*ppHead = head;
	return 0;
}
