// Steps shared by the service configuration operations.
#pragma once

#include <json-c/json.h>

#include "servicecfg.h"

// Size of the path buffers of the single-type read and the write.
constexpr int kServicecfgPathSize = 4096;

// Logs a failed argument check in the form the other appliance tools use.
#define SERVICECFG_LOG_BAD_ARG(cond) KLIBC_LOG(LOG_ERR, "Invaild Argument (%s)=[%d]\n", cond, 0)

// The object of one config type alone, without merging; null on failure. The
// default type must exist and pass validation. A missing or unparsable
// override or runtime file reads as an empty object; one holding JSON that is
// not an object is deleted.
json_object *ServicecfgTypeRead(const char *szServ, int nType);

// Puts every top-level key of pLayer into pBase in place of its own.
void ServicecfgMerge(json_object *pBase, json_object *pLayer);

// Replaces the file szPath with pObj (pretty-printed, mode 0644) durably: a
// temporary file beside it, synced, renamed over it, directory synced. The
// directory is created first when missing. 0 or -1.
int ServicecfgFileWrite(const char *szPath, json_object *pObj);
