// Fuzzes the volume table reader with arbitrary table text and filter
// decisions; every row handed out must be a well-formed row. Each input also
// builds a well-formed table (rows and words from the input) that must come
// back whole, row for row as the table's words say, in reverse file order: a
// reader that skipped every line would fail.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include "storage.h"
#include "storage_paths.h"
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

void CheckGenerated(fuzz::MemFile &table, const uint8_t *data, size_t size)
{
	struct Word {
		const char *text;
		uint32_t value;
	};
	static const Word kStatus[] = {{"crashed", VOL_STATUS_CRASHED}, {"normal", VOL_STATUS_NORMAL}, {"Crashed", VOL_STATUS_NORMAL}};
	static const Word kTask[] = {{"building", VOL_TASK_BUILDING}, {"none", VOL_TASK_NONE}, {"Building", VOL_TASK_NONE}};
	static const Word kLocation[] = {{"loc-internal", VOL_LOC_INTERNAL}, {"loc-eunit", VOL_LOC_EUNIT},
					 {"loc-usb", VOL_LOC_USB}, {"loc-esata", VOL_LOC_ESATA}};
	static const Word kContainer[] = {{"cnr-cross", VOL_CNR_CROSS}, {"cnr-internal", VOL_CNR_INTERNAL},
					  {"cnr-eunit", VOL_CNR_EUNIT}, {"cnr-other", VOL_CNR_OTHER}};
	auto byte = [&](size_t i) -> unsigned { return i < size ? data[i] : 0; };
	struct Row {
		std::string dev, mount;
		uint32_t status, task, location, container;
	};
	std::vector<Row> rows;
	std::string text;
	const size_t n = 1 + byte(0) % 6;
	for (size_t i = 0; i < n; i++) {
		const unsigned b = byte(1 + i), c = byte(8 + i);
		const Word &st = kStatus[b % 3], &tk = kTask[(b >> 2) % 3], &lc = kLocation[(b >> 4) % 4],
			   &cn = kContainer[c % 4];
		Row r = {"/dev/vg" + std::to_string(i), "/volume" + std::to_string(1 + i), st.value, tk.value, lc.value,
			 cn.value};
		text += r.dev + (c & 4 ? "\t" : " ") + r.mount + " " + st.text + " " + tk.text + " " + lc.text + " " +
			cn.text + "\n";
		rows.push_back(r);
	}
	if (!table.Set(reinterpret_cast<const uint8_t *>(text.data()), text.size()))
		return;
	VOLTAB_ROW *head = nullptr;
	if (VolumeTableEnum(&head, nullptr) != 0)
		abort();
	size_t k = rows.size();
	for (VOLTAB_ROW *r = head; r; r = r->pNext) {
		if (k == 0)
			abort();
		const Row &want = rows[--k];
		if (want.dev != r->szDevicePath || want.mount != r->szMountPoint || want.status != r->nStatus ||
		    want.task != r->nTask || want.location != r->nLocation || want.container != r->nContainer)
			abort();
	}
	if (k != 0)
		abort();
	VolumeTableFree(head);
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

	CheckGenerated(table, data, size);
	return 0;
}
