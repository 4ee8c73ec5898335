// Fuzzes the volume table reader with arbitrary table text and filter
// decisions; every row handed out must be a well-formed row.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include "storage/storage.h"
#include "storage/storage_paths.h"
#include "tests/fuzz/fuzz_memfile.h"

namespace {

struct Script {
	const uint8_t *data;
	size_t size;
	size_t calls;
};

// Decisions come from the input itself, so every decision is reached.
int ScriptedFilter(const VOLTAB_ROW *row, void *user)
{
	auto *s = static_cast<Script *>(user);
	const int decision = s->size ? s->data[s->calls % s->size] % 4 : 0;
	s->calls++;
	(void)row;
	return decision;
}

bool OneOf(uint32_t v, std::initializer_list<uint32_t> set)
{
	for (uint32_t x : set)
		if (v == x)
			return true;
	return false;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	static fuzz::MemFile table;
	if (!table.Set(data, size))
		return 0;
	vos::storage::gszVolumeTablePath = table.path();

	for (int pass = 0; pass < 2; pass++) {
		Script script = {data, size > 8 ? 8 : size, 0};
		VOLTAB_FILTER filter = {ScriptedFilter, &script};
		VOLTAB_ROW *head = nullptr;
		const int rc = VolumeTableEnum(&head, pass ? &filter : nullptr);
		if (rc != 0 && rc != -1)
			abort();
		if (rc == -1 && head)
			abort();
		size_t rows = 0;
		for (VOLTAB_ROW *r = head; r; r = r->pNext, rows++) {
			if (strnlen(r->szDevicePath, sizeof(r->szDevicePath)) >= sizeof(r->szDevicePath) ||
			    strnlen(r->szMountPoint, sizeof(r->szMountPoint)) >= sizeof(r->szMountPoint) ||
			    !r->szDevicePath[0] || !r->szMountPoint[0])
				abort();
			if (!OneOf(r->nStatus, {VOL_STATUS_NORMAL, VOL_STATUS_CRASHED}) ||
			    !OneOf(r->nTask, {VOL_TASK_NONE, VOL_TASK_BUILDING}) ||
			    !OneOf(r->nLocation, {VOL_LOC_INTERNAL, VOL_LOC_EUNIT, VOL_LOC_USB, VOL_LOC_ESATA}) ||
			    !OneOf(r->nContainer, {VOL_CNR_CROSS, VOL_CNR_INTERNAL, VOL_CNR_EUNIT, VOL_CNR_OTHER}))
				abort();
		}
		// A filter that saw n rows kept at most n; without one, every row
		// comes from a different line.
		if (pass && rows > script.calls)
			abort();
		if (rows * 11 > size)
			abort();
		VolumeTableFree(head);
	}
	return 0;
}
