// Joins the items of a string list with a separator into a caller buffer.
#include <string.h>

#include "klibc.h"

namespace {
constexpr const char kModule[] = "list_dump_2_str";
}

extern "C" int KLIBCSzListDump2Str(SZ_LIST *list, const char *separator, char *buf, int size)
{
	if (!list || !separator || !buf || size <= 0) {
		KLIBC_ERR_SET(KERR_BAD_PARAM, kModule);
		KLIBC_LOG(LOG_ERR, "Parameter error");
		return -1;
	}
	memset(buf, 0, static_cast<size_t>(size));
	const size_t cbSep = strlen(separator);
	size_t total = 0;
	for (int i = 0; i < list->count; i++) {
		const char *item = KLIBCSzListGet(list, i);
		const size_t cbItem = strlen(item);
		const size_t start = total;
		total += cbItem + (i > 0 ? cbSep : 0);
		// The terminator needs one byte more than the text.
		if (total >= static_cast<size_t>(size)) {
			KLIBC_ERR_SET(KERR_DUMP_OVERFLOW, kModule);
			return -1;
		}
		char *p = buf + start;
		if (i > 0 && cbSep > 0) {
			memcpy(p, separator, cbSep);
			p += cbSep;
		}
		memcpy(p, item, cbItem);
	}
	return static_cast<int>(total);
}
