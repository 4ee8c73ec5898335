// Reading one of the string arrays of a service's effective configuration.
#include "servicecfg_config_info.h"
#include "servicecfg_internal.h"

namespace {

// Reads one string array of a service's merged configuration into a list the caller has already
// allocated. The key number picks a row of kInfoRows, which gives the array's name and, for some
// keys, the top-level object that holds it. The merged object from servicecfg_root_object_get is
// walked down to that scope, and servicecfg_list_get_from_array appends the array's strings. The
// setter shares these rows through ServicecfgInfoRowFind, and each row's nType tells it which
// layer file a write goes to.
constexpr const char kModule[] = "servicecfg_config_info_get";

constexpr ServicecfgInfoRow kInfoRows[] = {
	{SERVICECFG_INFO_VOLUME, "volume", "required_resource", SERVICECFG_TYPE_OVERRIDE},
	{SERVICECFG_INFO_SHARE, "share", "required_resource", SERVICECFG_TYPE_OVERRIDE},
	{SERVICECFG_INFO_UPSTART, "upstart", "init_job_map", SERVICECFG_TYPE_OVERRIDE},
	{SERVICECFG_INFO_SYSV, "sysv", "init_job_map", SERVICECFG_TYPE_OVERRIDE},
	{SERVICECFG_INFO_REQUIRED_SERVICE, "required_tavoservice", nullptr, SERVICECFG_TYPE_OVERRIDE},
	{SERVICECFG_INFO_CONFLICT_SERVICE, "conflict_tavoservice", nullptr, SERVICECFG_TYPE_OVERRIDE},
	{SERVICECFG_INFO_FIREWALL_SECTION, "firewall_section_map", nullptr, SERVICECFG_TYPE_OVERRIDE},
	{SERVICECFG_INFO_CUSTOM, "custom", nullptr, SERVICECFG_TYPE_RUNTIME},
	{SERVICECFG_INFO_REQUEST_SERVICE, "request_service", nullptr, SERVICECFG_TYPE_OVERRIDE},
};

} // namespace

const ServicecfgInfoRow *ServicecfgInfoRowFind(int nKey)
{
	// A linear scan of the nine rows; an unknown key, such as a negative one, falls through to
	// null.
	for (const ServicecfgInfoRow &row : kInfoRows)
		if (row.nKey == nKey)
			return &row;
	return nullptr;
}

extern "C" int servicecfg_config_info_get(const char *szServ, int nInfoKey, SZ_LIST **ppList)
{
	const ServicecfgInfoRow *pRow = ServicecfgInfoRowFind(nInfoKey);
	// Strings are appended to *ppList, and no new list is ever made, so the list must already
	// exist.
	if (!pRow || !ppList || !*ppList) {
		KLIBC_ERR_SET(KERR_BAD_PARAM, kModule);
		return -1;
	}
	// The merged root belongs to this call and is released below on every branch.
	json_object *pRoot = servicecfg_root_object_get(szServ);
	if (!pRoot)
		return -1;
	int nResult = 0;
	json_object *pScope = pRoot;
	if (!json_object_is_type(pRoot, json_type_object)) {
		KLIBC_ERR_SET(SERVICECFG_ERR_FORMAT, kModule);
		nResult = -1;
	} else if (pRow->szParent && !json_object_object_get_ex(pRoot, pRow->szParent, &pScope)) {
		pScope = nullptr; // no parent object: nothing to add
	} else if (!json_object_is_type(pScope, json_type_object)) {
		KLIBC_ERR_SET(SERVICECFG_ERR_FORMAT, kModule);
		nResult = -1;
	}
	// The count from the collector is dropped, so success is 0 and the caller reads the list
	// itself; a missing key or a non-array value adds nothing and still succeeds.
	if (nResult == 0 && pScope)
		(void)servicecfg_list_get_from_array(pScope, pRow->szKey, ppList);
	json_object_put(pRoot);
	return nResult;
}
