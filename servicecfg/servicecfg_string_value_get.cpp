// One top-level text value of a service's effective configuration.
#include <string.h>

#include "servicecfg_internal.h"

namespace {
// Copies one top-level string of a service's merged configuration into a buffer. It returns 1 when
// the key is found, 0 when it is absent, and -1 on a bad argument, a failed read or a value that
// is not a string.
constexpr const char kModule[] = "servicecfg_string_value_get";
}

extern "C" int servicecfg_string_value_get(const char *szServ, const char *szKey, char *szBuf, int cbBuf)
{
	if (!szServ || !szKey || !szBuf || cbBuf < 1) {
		KLIBC_ERR_SET(KERR_BAD_PARAM, kModule);
		return -1;
	}
	json_object *pRoot = servicecfg_root_object_get(szServ);
	if (!pRoot)
		return -1;
	int nResult = 0;
	json_object *pValue = nullptr;
	// An absent key returns 0 and leaves szBuf untouched.
	if (json_object_object_get_ex(pRoot, szKey, &pValue)) {
		if (json_object_is_type(pValue, json_type_string)) {
			const char *szValue = json_object_get_string(pValue);
			// At most cbBuf - 1 bytes are copied, so the result is always terminated; with cbBuf
			// 6, "pause-x" becomes "pause".
			const size_t cbCopy = strnlen(szValue, static_cast<size_t>(cbBuf) - 1);
			memcpy(szBuf, szValue, cbCopy);
			szBuf[cbCopy] = '\0';
			nResult = 1;
		} else {
			KLIBC_ERR_SET(SERVICECFG_ERR_FORMAT, kModule);
			nResult = -1;
		}
	}
	json_object_put(pRoot);
	return nResult;
}
