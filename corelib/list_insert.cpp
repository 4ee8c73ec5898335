// Inserts or appends a copy of a string, growing the list block by doubling.
#include <limits.h>
#include <string.h>

#include "klibc.h"
#include "list_block.h"

namespace {
constexpr const char kModule[] = "list_insert";
}

extern "C" int KLIBCSzListInsert(SZ_LIST **list, int index, const char *text)
{
	using namespace klibc::szlist;
	if (!list || !*list || !text || index < 0) {
		KLIBC_ERR_SET(KERR_BAD_PARAM, kModule);
		return -1;
	}
	const size_t n = strlen(text) + 1;
	const int count = (*list)->count;
	// An index past the end also pays for the gap slots before it.
	const int64_t slots = index < count ? 1 : static_cast<int64_t>(index) - count + 1;
	// Each slot an insert takes costs kSlotSize, on top of the string's own cost; for count 3 and
	// index 5, slots is 3: the gap slots 3 and 4 plus slot 5.
	auto needed = [&](SZ_LIST *l) { return StringCost(l, n) + kSlotSize * slots; };
	// The cost is cast to int after growing, so a request that could never fit a block is refused
	// before any doubling starts.
	if (needed(*list) > INT_MAX - kHeaderSize) {
		KLIBC_ERR_SET(KERR_NO_MEMORY, kModule);
		return -1;
	}
	// StringCost is worked out again on each grown block. A failed expand leaves *list on the last
	// good block.
	while ((*list)->free < needed(*list)) {
		SZ_LIST *grown = KLIBCSzListExpand(*list);
		if (!grown) {
			KLIBC_ERR_SET(KERR_NO_MEMORY, kModule);
			return -1;
		}
		*list = grown;
	}

	SZ_LIST *l = *list;
	const int cost = static_cast<int>(needed(l));
	char *copy = StoreString(l, text, n);
	char **slot = Slots(l);
	if (index < count) {
		// Shifts the items from index up one slot, so the list keeps its order.
		memmove(&slot[index + 1], &slot[index], sizeof(char *) * static_cast<size_t>(count - index));
		l->count = count + 1;
	} else {
		// Gap slots hold the empty marker, which find skips and expand carries over without
		// copying a string.
		for (int i = count; i < index; i++)
			slot[i] = l->empty;
		l->count = index + 1;
	}
	slot[index] = copy;
	l->free -= cost;
	return index;
}

extern "C" int KLIBCSzListAppend(SZ_LIST **list, const char *text)
{
	if (!list || !*list || !text) {
		KLIBC_ERR_SET(KERR_BAD_PARAM, kModule);
		return -1;
	}
	return KLIBCSzListInsert(list, (*list)->count, text);
}
