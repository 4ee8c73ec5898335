// Rebuilds a string list in a block of twice the size. Only live items are
// carried over, so the string bytes of removed items are reclaimed here.
#include <limits.h>
#include <stdlib.h>
#include <string.h>

#include "klibc.h"
#include "list_block.h"

namespace {
constexpr const char kModule[] = "list_expand";
}

extern "C" SZ_LIST *KLIBCSzListExpand(SZ_LIST *list)
{
	using namespace klibc::szlist;
	if (!list) {
		KLIBC_ERR_SET(KERR_BAD_PARAM, kModule);
		return nullptr;
	}
	if (list->size > INT_MAX / 2) {
		KLIBC_ERR_SET(KERR_NO_MEMORY, kModule);
		return nullptr;
	}
	const int size = list->size * 2;
	auto *grown = static_cast<SZ_LIST *>(malloc(static_cast<size_t>(size)));
	if (!grown) {
		KLIBC_ERR_SET(KERR_NO_MEMORY, kModule);
		return nullptr;
	}
	InitHeader(grown, size);
	grown->count = list->count;
	grown->mode = list->mode;

	char **from = Slots(list);
	char **to = Slots(grown);
	for (int i = 0; i < list->count; i++) {
		if (from[i] == list->empty) {
			to[i] = grown->empty;
			grown->free -= kSlotSize;
			continue;
		}
		const size_t n = strlen(from[i]) + 1;
		const int cost = static_cast<int>(StringCost(grown, n));
		to[i] = StoreString(grown, from[i], n);
		grown->free -= kSlotSize + cost;
	}
	free(list);
	return grown;
}
