// Collects the strings of a JSON array into a string list without repeats.
#include "servicecfg_internal.h"

namespace {
// Appends the distinct strings of one array in an object to a caller's list, then returns the
// list's new total count.
constexpr const char kModule[] = "servicecfg_list_get_from_array";
}

extern "C" int servicecfg_list_get_from_array(json_object *pObj, const char *szKey, SZ_LIST **ppList)
{
	if (!pObj || !szKey || !ppList || !*ppList) {
		KLIBC_ERR_SET(KERR_BAD_PARAM, kModule);
		return -1;
	}
	json_object *pArray = nullptr;
	// A missing key, or a value that is not an array, returns 0 and adds nothing.
	if (!json_object_object_get_ex(pObj, szKey, &pArray) || !json_object_is_type(pArray, json_type_array))
		return 0;
	const size_t n = json_object_array_length(pArray);
	for (size_t i = 0; i < n; ++i) {
		json_object *pItem = json_object_array_get_idx(pArray, i);
		// Non-string items are skipped, and a string already in the list, whether it was there
		// before the call or came earlier in the array, is not added again; for example,
		// ["a",1,"a"] adds "a" once.
		if (!json_object_is_type(pItem, json_type_string))
			continue;
		const char *szItem = json_object_get_string(pItem);
		if (KLIBCSzListFind(*ppList, szItem) < 0)
			(void)KLIBCSzListAppend(ppList, szItem);
	}
	// This is the count of the whole list, items held before the call included.
	return (*ppList)->count;
}
