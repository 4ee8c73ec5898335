// Stand-in for the appliance's enclosure library: answers the calls of
// enclosure.h from the table a test fills through enclosure_sim.h, and keeps
// count of what it was asked.
#include "enclosure_sim.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <map>
#include <set>
#include <string>
#include <vector>

// TAVOEnclosureEepromStrGet accepts only a cbBuf of exactly sizeof(EXPANDER_EEPROM_DATA), so this
// pins the size callers must pass at 40 bytes.
static_assert(sizeof(EXPANDER_EEPROM_DATA) == 40, "the EEPROM record is 40 bytes");

namespace {

// One enclosure of the table. The serial numbers are kept as owned strings, so the pointers copied
// into config are never read again; the read counters live as long as the row and so count across
// every enumeration.
struct Row {
	ENC_SIM_ENCLOSURE config;
	std::string chassisSn;
	std::string moduleSn;
	int chassisReads = 0;
	int moduleReads = 0;
};

struct State {
	std::vector<Row> rows;
	ENC_SIM_ENUM_MODE mode = ENC_SIM_ENUM_LIST;
	int notReady = 0;
	int enumCalls = 0;
	int badCalls = 0;
	// Lists handed out and not yet freed, and the row behind every record
	// they hold.
	std::set<const ENCLOSURE_LIST *> lists;
	std::map<const ENCLOSURE_INFO *, size_t> records;
};

// A function-local static built on first use, so one state serves the whole process.
State &S()
{
	static State state;
	return state;
}

// The row behind a record handed out in a live list, or nullptr (counted as
// a bad call).
Row *RowOf(const ENCLOSURE_INFO *pEnclosure)
{
	auto it = S().records.find(pEnclosure);
	// An index at or past rows.size() covers records made before enclosure_sim_reset, whose index
	// was set to size_t(-1).
	if (it == S().records.end() || it->second >= S().rows.size()) {
		++S().badCalls;
		return nullptr;
	}
	return &S().rows[it->second];
}

// A read that fails while fewer than `failures` reads have been made.
bool ReadFails(int failures, int readsSoFar)
{
	// readsSoFar already includes this read: with failures 2, reads 1 and 2 fail and read 3
	// succeeds; with failures 0 no read fails.
	return failures == ENC_SIM_ALWAYS_FAIL || readsSoFar <= failures;
}

ENCLOSURE_INFO *NewRecord(size_t index)
{
	// calloc leaves every field not set below zeroed; iChainId carries the row index and the name
	// is built from it, e.g. "sim-enclosure-3".
	auto *p = static_cast<ENCLOSURE_INFO *>(calloc(1, sizeof(ENCLOSURE_INFO)));
	if (!p)
		return nullptr;
	const ENC_SIM_ENCLOSURE &c = S().rows[index].config;
	p->isInternal = c.isInternal ? 1 : 0;
	p->enclosureUnique = c.unique;
	p->iChainId = static_cast<int>(index);
	snprintf(p->szEnclosureName, sizeof(p->szEnclosureName), "sim-enclosure-%zu", index);
	return p;
}

// Frees the chain from the given node on, reading pNext before each node is freed and dropping
// each record from records, so a later call with a freed record counts as bad.
void FreeNodes(ENCLOSURE_LIST *pList)
{
	while (pList) {
		ENCLOSURE_LIST *pNext = pList->pNext;
		S().records.erase(pList->pEnclosure);
		free(pList->pEnclosure);
		free(pList);
		pList = pNext;
	}
}

} // namespace

// lists is left as it is, so enclosure_sim_lists_held still counts lists made before the reset
// until they are freed.
extern "C" void enclosure_sim_reset(void)
{
	State &s = S();
	s.rows.clear();
	s.mode = ENC_SIM_ENUM_LIST;
	s.notReady = 0;
	s.enumCalls = 0;
	s.badCalls = 0;
	// Records of lists still held stay valid for TAVOEnclosureListFree but no
	// longer map to a row.
	for (auto &entry : s.records)
		entry.second = static_cast<size_t>(-1);
}

extern "C" int enclosure_sim_add(const ENC_SIM_ENCLOSURE *pRow)
{
	State &s = S();
	// A null row or a table already at ENC_SIM_MAX_ENCLOSURES rows is refused; a null serial
	// number is stored as an empty string.
	if (!pRow || s.rows.size() >= ENC_SIM_MAX_ENCLOSURES)
		return -1;
	const char *chassis = pRow->szChassisSn ? pRow->szChassisSn : "";
	const char *module = pRow->szModuleSn ? pRow->szModuleSn : "";
	if (strlen(chassis) > 63 || strlen(module) > 63)
		return -1;
	Row row;
	row.config = *pRow;
	row.chassisSn = chassis;
	row.moduleSn = module;
	s.rows.push_back(row);
	// The returned index is the row's position, the same index the read counters and iChainId use.
	return static_cast<int>(s.rows.size() - 1);
}

extern "C" void enclosure_sim_set_enum_mode(ENC_SIM_ENUM_MODE mode) { S().mode = mode; }

extern "C" void enclosure_sim_set_not_ready(int n) { S().notReady = n; }

extern "C" int enclosure_sim_enum_calls(void) { return S().enumCalls; }

extern "C" int enclosure_sim_lists_held(void) { return static_cast<int>(S().lists.size()); }

extern "C" int enclosure_sim_chassis_reads(int index)
{
	if (index < 0 || static_cast<size_t>(index) >= S().rows.size())
		return -1;
	return S().rows[index].chassisReads;
}

extern "C" int enclosure_sim_module_reads(int index)
{
	if (index < 0 || static_cast<size_t>(index) >= S().rows.size())
		return -1;
	return S().rows[index].moduleReads;
}

extern "C" int enclosure_sim_bad_calls(void) { return S().badCalls; }

extern "C" int TAVOEnclosureEnumByValidLink(ENCLOSURE_LIST **ppList, BOOL *pblLinkValid)
{
	State &s = S();
	if (!ppList || !pblLinkValid) {
		++s.badCalls;
		return -1;
	}
	// Counted before the mode is checked, so failing and empty enumerations count too and move the
	// not-ready window on.
	++s.enumCalls;
	*pblLinkValid = 1;
	if (s.mode == ENC_SIM_ENUM_FAIL)
		return -1;
	if (s.mode == ENC_SIM_ENUM_NO_LIST)
		return 0;

	// enumCalls already includes this call: with notReady 2, calls 1 and 2 are incomplete and call
	// 3 on is complete; a negative notReady keeps every list incomplete.
	const bool notReady = s.notReady < 0 || s.enumCalls <= s.notReady;
	ENCLOSURE_LIST *pHead = nullptr;
	// ppTail always points at the link to fill next, so nodes are appended in row order without
	// walking the list.
	ENCLOSURE_LIST **ppTail = &pHead;
	for (size_t i = 0; i < s.rows.size(); ++i) {
		if (notReady && s.rows[i].config.hiddenWhileNotReady)
			continue;
		auto *pNode = static_cast<ENCLOSURE_LIST *>(calloc(1, sizeof(ENCLOSURE_LIST)));
		ENCLOSURE_INFO *pInfo = pNode ? NewRecord(i) : nullptr;
		// On an allocation failure the nodes built so far are freed and -1 is returned with
		// *ppList unchanged.
		if (!pInfo) {
			free(pNode);
			FreeNodes(pHead);
			return -1;
		}
		pNode->pEnclosure = pInfo;
		s.records[pInfo] = i;
		*ppTail = pNode;
		ppTail = &pNode->pNext;
	}
	// Only the head carries listNotAllReady and only the head is kept in lists; an empty table or
	// all rows hidden gives the caller NULL and nothing is tracked.
	if (pHead) {
		pHead->listNotAllReady = notReady ? 1 : 0;
		s.lists.insert(pHead);
	}
	*ppList = pHead;
	return 0;
}

extern "C" void TAVOEnclosureListFree(ENCLOSURE_LIST *pList)
{
	// Only heads of live lists are accepted; NULL, an interior node or a list freed twice just
	// counts as a bad call.
	if (S().lists.erase(pList) == 0) {
		++S().badCalls;
		return;
	}
	FreeNodes(pList);
}

extern "C" int TAVOEnclosureIsInternal(ENCLOSURE_INFO *pEnclosure)
{
	Row *pRow = RowOf(pEnclosure);
	if (!pRow)
		return -1;
	return pRow->config.isInternal ? 1 : 0;
}

extern "C" int TAVOEnclosureEepromStrGet(ENCLOSURE_INFO *pEnclosure, void *pBuf, int cbBuf, int *pcbData)
{
	Row *pRow = RowOf(pEnclosure);
	if (!pRow)
		return -1;
	// A wrong buffer is refused before the read counter moves, so it neither counts as a read nor
	// uses up a planned failure.
	if (!pBuf || !pcbData || cbBuf != static_cast<int>(sizeof(EXPANDER_EEPROM_DATA))) {
		++S().badCalls;
		return -1;
	}
	// The counter moves on for failing reads too, which is what lets the planned failures run out.
	if (ReadFails(pRow->config.chassisFailures, ++pRow->chassisReads))
		return -1;
	EXPANDER_EEPROM_DATA data;
	memset(&data, 0, sizeof(data));
	// The EEPROM field is fixed-width: a 32-byte serial has no terminator.
	memcpy(data.serialNum, pRow->chassisSn.data(), pRow->chassisSn.size() < 32 ? pRow->chassisSn.size() : 32);
	data.flags = pRow->config.eepromFlags;
	memcpy(pBuf, &data, sizeof(data));
	*pcbData = static_cast<int>(sizeof(data));
	return 0;
}

extern "C" int TAVOEnclosureModuleSerialNumGet(ENCLOSURE_INFO *pEnclosure, char *szBuf, int cbBuf)
{
	Row *pRow = RowOf(pEnclosure);
	if (!pRow)
		return -1;
	if (!szBuf || cbBuf != ENCLOSURE_MODULE_SN_SIZE) {
		++S().badCalls;
		return -1;
	}
	if (ReadFails(pRow->config.moduleFailures, ++pRow->moduleReads))
		return -1;
	// snprintf cuts the serial to cbBuf - 1 bytes and always terminates it.
	snprintf(szBuf, static_cast<size_t>(cbBuf), "%s", pRow->moduleSn.c_str());
	return 0;
}
