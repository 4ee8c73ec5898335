// Finds the first item equal to a text; gap items never match.
#include <string.h>

#include "klibc.h"
#include "list_block.h"

namespace {
constexpr const char kModule[] = "list_find";
}

extern "C" int KLIBCSzListFind(SZ_LIST *list, const char *text)
{
	if (!list || !text) {
		KLIBC_ERR_SET(KERR_BAD_PARAM, kModule);
		return -1;
	}
	char **slot = klibc::szlist::Slots(list);
	for (int i = 0; i < list->count; i++) {
		if (slot[i] != list->empty && strcmp(slot[i], text) == 0)
			return i;
	}
	return -1;
}
