// The schema every default service definition must satisfy.
#include <errno.h>
#include <unistd.h>

#include "servicecfg_internal.h"

namespace {

// Checks a default service definition file against a fixed schema. Each SchemaRow names a key, the
// top-level object that may hold it, the JSON type its value must have and whether it must be
// present. servicecfg_validate parses the file and runs RowHolds over the rows in table order,
// stopping at the first one that fails. A schema failure sets SERVICECFG_ERR_FORMAT, and a file
// that cannot be read sets KERR_NOT_EXIST or SERVICECFG_ERR_UNREADABLE.
constexpr const char kModule[] = "servicecfg_validate";

struct SchemaRow {
	const char *szKey;
	const char *szParent; // object at the top level holding the key, or null
	json_type type;
	// For a nested row, a missing parent fails the row only when this flag is set.
	bool bRequired;
};

// Checked in this order; the first violation ends the check.
constexpr SchemaRow kSchema[] = {
	{"service_name", nullptr, json_type_string, false},
	{"user_controllable", nullptr, json_type_string, false},
	{"support_one_click_enable", nullptr, json_type_string, false},
	{"auto_start", nullptr, json_type_string, true},
	{"volume", "required_resource", json_type_array, false},
	{"share", "required_resource", json_type_array, false},
	{"custom", "required_resource", json_type_array, false},
	{"init_job_map", nullptr, json_type_object, true},
	{"upstart", "init_job_map", json_type_array, true},
	{"sysv", "init_job_map", json_type_array, false},
	{"required_tavoservice", nullptr, json_type_array, false},
	{"conflict_tavoservice", nullptr, json_type_array, false},
	{"firewall_section_map", nullptr, json_type_array, false},
	{"status_hook", nullptr, json_type_string, false},
	{"start_hook", nullptr, json_type_string, false},
	{"stop_hook", nullptr, json_type_string, false},
	{"restart_hook", nullptr, json_type_string, false},
	{"reload_hook", nullptr, json_type_string, false},
	{"display_name", nullptr, json_type_string, false},
	{"skip_bootup_check", nullptr, json_type_string, false},
	{"request_service", nullptr, json_type_array, false},
	{"set_start_on_bootup", nullptr, json_type_string, false},
	{"set_stop_on_bootup", nullptr, json_type_string, false},
};

// True when the row holds; a violation is logged.
bool RowHolds(json_object *pRoot, const SchemaRow &row)
{
	json_object *pScope = pRoot;
	if (row.szParent) {
		// A missing parent lets an optional row pass. The upstart row is the only one that is both
		// required and nested, and a file without init_job_map has already failed at the
		// init_job_map row.
		if (!json_object_object_get_ex(pRoot, row.szParent, &pScope)) {
			if (!row.bRequired)
				return true;
			KLIBC_LOG(LOG_ERR, "required object [%s] is not exist", row.szParent);
			return false;
		}
		// A parent of the wrong type fails even an optional row; for example, "required_resource":
		// [] fails on the volume row.
		if (!json_object_is_type(pScope, json_type_object)) {
			KLIBC_LOG(LOG_ERR, "[%s] is not a json type object", row.szParent);
			return false;
		}
	}
	json_object *pValue = nullptr;
	if (!json_object_object_get_ex(pScope, row.szKey, &pValue)) {
		if (!row.bRequired)
			return true;
		KLIBC_LOG(LOG_ERR, "required key [%s] not exist", row.szKey);
		return false;
	}
	if (!json_object_is_type(pValue, row.type)) {
		KLIBC_LOG(LOG_ERR, "[%s] json type is not correct", row.szKey);
		return false;
	}
	// An array that is present must not be empty: "volume": [] fails, while leaving volume out
	// passes.
	if (row.type == json_type_array && json_object_array_length(pValue) == 0) {
		KLIBC_LOG(LOG_ERR, "[%s] json array is empty", row.szKey);
		return false;
	}
	return true;
}

} // namespace

extern "C" int servicecfg_validate(const char *szPath)
{
	if (!szPath) {
		KLIBC_LOG(LOG_ERR, "Bad Parameters.");
		KLIBC_ERR_SET(KERR_BAD_PARAM, kModule);
		return -1;
	}
	// errno separates a missing file (ENOENT) from one that exists but cannot be read.
	if (access(szPath, R_OK) < 0) {
		KLIBC_ERR_SET(errno == ENOENT ? KERR_NOT_EXIST : SERVICECFG_ERR_UNREADABLE, kModule);
		return -1;
	}
	// Null here means the file did not parse. Valid JSON that is not an object gets past this step
	// and then fails on the required auto_start row, because lookups in it find nothing.
	json_object *pRoot = json_object_from_file(szPath);
	if (!pRoot) {
		KLIBC_LOG(LOG_ERR, "[%s] is not a json format file.", szPath);
		KLIBC_ERR_SET(SERVICECFG_ERR_FORMAT, kModule);
		return -1;
	}
	bool bValid = true;
	for (const SchemaRow &row : kSchema) {
		if (!RowHolds(pRoot, row)) {
			bValid = false;
			break;
		}
	}
	// The parsed tree is released on both paths, before the result is reported.
	json_object_put(pRoot);
	if (!bValid) {
		KLIBC_LOG(LOG_ERR, "[%s] CheckFromat failed", szPath);
		KLIBC_ERR_SET(SERVICECFG_ERR_FORMAT, kModule);
		return -1;
	}
	return 0;
}
