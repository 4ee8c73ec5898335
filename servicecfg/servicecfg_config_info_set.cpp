// Replacing one of the string arrays of a service in the file it belongs to.
#include "raii.hpp"
#include "servicecfg_config_info.h"
#include "servicecfg_internal.h"

namespace {

// Replaces one string array of a service in the layer file named by its row, and leaves the other
// layers alone. Only that single type is read, with ServicecfgTypeRead, not the merged view. The
// parent object is then created or repaired, the old array is removed and a new one is built from
// the list. servicecfg_root_object_set writes the whole layer object back.
constexpr const char kModule[] = "servicecfg_config_info_set";

// Builds the array of the list's items; null when out of memory.
json_object *ArrayFromList(SZ_LIST *pList)
{
	json_object *pArray = json_object_new_array();
	if (!pArray)
		return nullptr;
	// Items go in list order, so the array keeps the list's order and any repeats it holds.
	for (int i = 0; i < pList->count; ++i) {
		json_object *pItem = json_object_new_string(KLIBCSzListGet(pList, i));
		// When the add fails the item is still owned here, so the item and the partial array are
		// both released.
		if (!pItem || json_object_array_add(pArray, pItem) < 0) {
			json_object_put(pItem);
			json_object_put(pArray);
			return nullptr;
		}
	}
	return pArray;
}

} // namespace

extern "C" int servicecfg_config_info_set(const char *szServ, int nInfoKey, SZ_LIST *pList)
{
	const ServicecfgInfoRow *pRow = ServicecfgInfoRowFind(nInfoKey);
	if (!pRow || !szServ) {
		KLIBC_ERR_SET(KERR_BAD_PARAM, kModule);
		return -1;
	}
	json_object *pRoot = ServicecfgTypeRead(szServ, pRow->nType);
	if (!pRoot) {
		KLIBC_LOG(LOG_ERR, "Failed to get json object for set service config info");
		return -1;
	}

	// Every return below, the write's included, releases the object that was read.
	klibc::scope_exit releaseRoot([pRoot] { json_object_put(pRoot); });

	json_object *pScope = pRoot;
	if (pRow->szParent) {
		// A parent that exists but is not an object is dropped and replaced by an empty one, so a
		// malformed layer does not block the write.
		if (!json_object_object_get_ex(pRoot, pRow->szParent, &pScope) ||
		    !json_object_is_type(pScope, json_type_object)) {
			json_object_object_del(pRoot, pRow->szParent);
			pScope = json_object_new_object();
			if (!pScope || json_object_object_add(pRoot, pRow->szParent, pScope) < 0) {
				json_object_put(pScope);
				KLIBC_ERR_SET(KERR_NO_MEMORY, kModule);
				return -1;
			}
		}
	}
	// Deleting first means a null or empty list clears the key: when count is 0, no array is added
	// at all.
	json_object_object_del(pScope, pRow->szKey);
	if (pList && pList->count > 0) {
		json_object *pArray = ArrayFromList(pList);
		if (!pArray || json_object_object_add(pScope, pRow->szKey, pArray) < 0) {
			json_object_put(pArray);
			KLIBC_ERR_SET(KERR_NO_MEMORY, kModule);
			return -1;
		}
	}
	// The whole layer object is written, so every other key it held is kept as it was.
	return servicecfg_root_object_set(szServ, pRoot, pRow->nType);
}
