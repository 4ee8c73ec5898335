// The single-type read, the layer merge and the durable file write behind the
// service configuration operations.
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "raii.hpp"
#include "servicecfg_internal.h"
#include "storage.h"

namespace {
constexpr const char kModule[] = "servicecfg_root_object_set";
}

json_object *ServicecfgTypeRead(const char *szServ, int nType)
{
	char szPath[kServicecfgPathSize];
	if (servicecfg_config_path_get(nType, szServ, szPath, sizeof(szPath)) < 0) {
		KLIBC_LOG(LOG_ERR, "Fail to get config for service [%s]", szServ ? szServ : "(null)");
		return nullptr;
	}
	const bool bExists = KLIBCFileExist(szPath);
	if (nType == SERVICECFG_TYPE_DEFAULT && !bExists) {
		KLIBC_LOG(LOG_ERR, "service config for service [%s] is not exist", szServ);
		return nullptr;
	}
	json_object *pObj = bExists ? json_object_from_file(szPath) : nullptr;
	if (!pObj) {
		pObj = json_object_new_object();
		if (!pObj) {
			KLIBC_LOG(LOG_ERR, "Failed to create json object for service [%s]", szServ);
			return nullptr;
		}
	}

	if (nType != SERVICECFG_TYPE_DEFAULT) {
		if (json_object_is_type(pObj, json_type_object))
			return pObj;
		KLIBC_LOG(LOG_ERR, "Incorrect object format on service [%s] type [%d] config, remove file [%s]", szServ,
			  nType, szPath);
		unlink(szPath);
		json_object_put(pObj);
		return nullptr;
	}

	if (!json_object_is_type(pObj, json_type_object)) {
		KLIBC_LOG(LOG_ERR, "Incorrect object format on service [%s]", szServ);
		json_object_put(pObj);
		return nullptr;
	}
	if (servicecfg_validate(szPath) < 0) {
		KLIBC_LOG(LOG_ERR, "Failed to validate service file [%s]", szPath);
		json_object_put(pObj);
		return nullptr;
	}
	return pObj;
}

void ServicecfgMerge(json_object *pBase, json_object *pLayer)
{
	if (!json_object_is_type(pBase, json_type_object) || !json_object_is_type(pLayer, json_type_object))
		return;
	json_object_object_foreach(pLayer, szKey, pValue)
	{
		json_object_object_del(pBase, szKey);
		json_object_object_add(pBase, szKey, json_object_get(pValue));
	}
}

int ServicecfgFileWrite(const char *szPath, json_object *pObj)
{
	if (!szPath) {
		SERVICECFG_LOG_BAD_ARG("((void *)0) != szPath");
		KLIBC_ERR_SET(KERR_BAD_PARAM, kModule);
		return -1;
	}
	if (!pObj) {
		SERVICECFG_LOG_BAD_ARG("NULL != pObj");
		KLIBC_ERR_SET(KERR_BAD_PARAM, kModule);
		return -1;
	}

	// The directory part and the temporary's name are built in fixed buffers:
	// callers' paths come from kServicecfgPathSize buffers.
	char szDir[kServicecfgPathSize];
	char szTmp[kServicecfgPathSize + 8];
	const char *pSlash = strrchr(szPath, '/');
	const size_t cbDir = pSlash ? static_cast<size_t>(pSlash - szPath) : 0;
	if (!pSlash || cbDir >= sizeof(szDir) ||
	    snprintf(szTmp, sizeof(szTmp), "%s.XXXXXX", szPath) >= static_cast<int>(sizeof(szTmp))) {
		KLIBC_LOG(LOG_ERR, "faild to get dir path [%s]", szPath);
		return -1;
	}
	if (cbDir == 0) {
		strcpy(szDir, "/");
	} else {
		memcpy(szDir, szPath, cbDir);
		szDir[cbDir] = '\0';
	}
	if (TAVOFSMkdirP(szDir, nullptr, TRUE, 0, 0, 0755) < 0) {
		KLIBC_LOG(LOG_ERR, "TAVOFSMkdirP(%s) failed. " KLIBC_ERR_FMT " (%m)", szDir, KLIBC_ERR_ARGS);
		return -1;
	}

	klibc::unique_fd fd(mkstemp(szTmp));
	if (!fd) {
		KLIBC_ERR_SET(KERR_OPEN, kModule);
		return -1;
	}
	// Until the rename, the target is untouched; a failure removes the
	// temporary so no half-written copy is left beside it.
	klibc::scope_exit removeTmp([&] { unlink(szTmp); });

	if (json_object_to_fd(fd.get(), pObj, JSON_C_TO_STRING_PRETTY) < 0 || fsync(fd.get()) < 0) {
		KLIBC_ERR_SET(KERR_WRITE, kModule);
		return -1;
	}
	// Set the final mode before the file takes the target's name, so no
	// reader ever sees it with the temporary's owner-only mode.
	if (fchmod(fd.get(), 0644) < 0) {
		KLIBC_LOG(LOG_ERR, "Fail to chmod [%s]. errno=%m", szPath);
		return -1;
	}
	if (fd.close() < 0) {
		KLIBC_ERR_SET(KERR_WRITE, kModule);
		return -1;
	}
	if (rename(szTmp, szPath) < 0) {
		KLIBC_ERR_SET(KERR_RENAME, kModule);
		return -1;
	}
	removeTmp.release();

	// The rename is durable once the directory is synced; the new content is
	// in place either way, so this is best effort.
	klibc::unique_fd dirFd(open(szDir, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
	if (dirFd)
		fsync(dirFd.get());
	return 0;
}
