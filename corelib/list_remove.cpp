// Removes an item. Only its slot is given back: string bytes are never moved,
// so the returned string stays readable until the block is rebuilt or reset.
#include <string.h>

#include "klibc.h"
#include "list_block.h"

namespace {
constexpr const char kModule[] = "list_remove";
}

extern "C" const char *KLIBCSzListRemove(SZ_LIST *list, int index)
{
	if (!list || index < 0 || index >= list->count) {
		KLIBC_ERR_SET(KERR_BAD_PARAM, kModule);
		return nullptr;
	}
	char **slot = klibc::szlist::Slots(list);
	const char *removed = slot[index];
	list->count--;
	list->free += klibc::szlist::kSlotSize;
	memmove(&slot[index], &slot[index + 1], sizeof(char *) * static_cast<size_t>(list->count - index));
	return removed;
}
