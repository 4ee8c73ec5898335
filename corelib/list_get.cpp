// Reads one item of a string list.
#include "klibc.h"
#include "list_block.h"

namespace {
constexpr const char kModule[] = "list_get";
}

extern "C" const char *KLIBCSzListGet(SZ_LIST *list, int index)
{
	if (!list || index < 0 || index >= list->count) {
		KLIBC_ERR_SET(KERR_BAD_PARAM, kModule);
		return nullptr;
	}
	return klibc::szlist::Slots(list)[index];
}
