// Service configuration files. A service is described by up to three JSON
// objects, one per config type, that override one another key by key at the
// top level: its default definition, an optional override and optional values
// set at run time. Reading merges them; writing replaces one file whole.
//
// JSON values are json-c objects: a function that returns one hands a
// reference to the caller, who releases it with json_object_put. String lists
// stay owned by the caller and are taken by address where they may grow.
// Failures set the core library's error record. Not thread safe.
#pragma once

#include <stdint.h>

#include <json-c/json.h>

#include "klibc.h"

#ifdef __cplusplus
extern "C" {
#endif

#define SERVICECFG_TYPE_DEFAULT 0  /* "/usr/tavo/etc/tavoservice.d/%s.cfg" */
#define SERVICECFG_TYPE_OVERRIDE 1 /* "/usr/tavo/etc/tavoservice.override/%s.cfg" */
#define SERVICECFG_TYPE_RUNTIME 2  /* "/run/tavoservice/service/%s.cfg" */

#define SERVICECFG_DEFAULT_DIR "/usr/tavo/etc/tavoservice.d"
#define SERVICECFG_ERROR_DIR "/usr/tavo/etc/tavoservice.d/error"

/* Config-info keys: one string array each; exactly one per call. */
#define SERVICECFG_INFO_VOLUME 1
#define SERVICECFG_INFO_SHARE 2
#define SERVICECFG_INFO_UPSTART 4
#define SERVICECFG_INFO_SYSV 8
#define SERVICECFG_INFO_REQUIRED_SERVICE 16
#define SERVICECFG_INFO_CONFLICT_SERVICE 32
#define SERVICECFG_INFO_FIREWALL_SECTION 64
#define SERVICECFG_INFO_CUSTOM 128 /* top-level "custom", kept in the runtime file */
#define SERVICECFG_INFO_REQUEST_SERVICE 256

/* Run keys, from "auto_start" and "pause". */
#define SERVICE_RUNKEY_YES 1
#define SERVICE_RUNKEY_NO 2
#define SERVICE_RUNKEY_PAUSE 3

/* Formats the file path of a config type for szServ into szPath (cut to
 * cbPath bytes with the terminator). 0, or -1 with KERR_BAD_PARAM. */
int servicecfg_config_path_get(int nType, const char *szServ, char *szPath, int cbPath);

/* The effective configuration of szServ: the valid default object with the
 * override's and then the runtime's top-level keys put in place. NULL when
 * the default file is missing, not an object or fails validation. An override
 * or runtime file holding JSON that is not an object is deleted; one that
 * cannot be parsed counts as empty and is kept. */
json_object *servicecfg_root_object_get(const char *szServ);

/* Writes pObj as the file of config type nType for szServ: a temporary file
 * beside it, synced, renamed over it, mode 0644, directory synced. 0, or -1
 * (KERR_BAD_PARAM, KERR_OPEN, KERR_WRITE, KERR_RENAME); a failure before the
 * rename leaves the old file as it was and no temporary file behind. */
int servicecfg_root_object_set(const char *szServ, json_object *pObj, int nType);

/* Codes of the error record besides the core library's. */
#define SERVICECFG_ERR_FORMAT 0x4000     /* wrong JSON type, schema violation, not JSON */
#define SERVICECFG_ERR_UNREADABLE 0x8100 /* the file to validate cannot be read */

/* 0 when the file at szPath satisfies the default schema; -1 with
 * KERR_NOT_EXIST (missing), SERVICECFG_ERR_UNREADABLE or SERVICECFG_ERR_FORMAT
 * (not JSON, schema violation; logged). */
int servicecfg_validate(const char *szPath);

/* Appends the full paths of the valid default files to *ppList; invalid ones
 * are moved to SERVICECFG_ERROR_DIR. 0 or -1. */
int servicecfg_enum(SZ_LIST **ppList);
/* Appends the names of the services that have a valid default file. 0 or -1. */
int service_enum(SZ_LIST **ppList);

/* Copies the top-level string szKey of the effective configuration into
 * szBuf (cut to cbBuf - 1 characters). 1 found, 0 absent, -1 error or not a
 * string (SERVICECFG_ERR_FORMAT). */
int servicecfg_string_value_get(const char *szServ, const char *szKey, char *szBuf, int cbBuf);

/* Stores the run key of szService. 0, or -1: "auto_start" missing or not
 * "yes", "no" or "pause" (ASCII case ignored), "pause" not a string. */
int servicecfg_service_runkey_get(const char *szService, int32_t *pnRunKey);

/* 1 when the run key is readable and SERVICE_RUNKEY_YES or _PAUSE, else 0. */
int service_is_enabled(const char *szService);

/* 1 when "is_package" is exactly "yes", else 0. */
int service_is_package(const char *szService);

/* Appends the strings of the selected array of the effective configuration
 * (not already in the list) to *ppList. 0 or -1 (KERR_BAD_PARAM for a key
 * that is not exactly one table value). */
int servicecfg_config_info_get(const char *szServ, int nInfoKey, SZ_LIST **ppList);

/* Replaces the selected array in the file of the key's config type (the
 * runtime file for SERVICECFG_INFO_CUSTOM, the override file otherwise) with
 * the items of pList; a null or empty list removes the key. 0 or -1. */
int servicecfg_config_info_set(const char *szServ, int nInfoKey, SZ_LIST *pList);

/* Appends the string elements of the array szKey of pObj that are not yet in
 * *ppList. The list's item count afterwards; 0 when the key is absent or not
 * an array; -1 for a null argument. */
int servicecfg_list_get_from_array(json_object *pObj, const char *szKey, SZ_LIST **ppList);

#ifdef __cplusplus
}
#endif
