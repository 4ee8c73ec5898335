// fgets that retries interrupted reads and keeps the caller's errno.
#include <errno.h>

#include "klibc.h"

namespace {
constexpr const char kModule[] = "proc_fgets";
constexpr int kAttempts = 3;
} // namespace

extern "C" char *KLIBCProcFgets(char *buf, int size, FILE *stream)
{
	const int saved = errno;
	if (!buf || !stream || size <= 0) {
		KLIBC_ERR_SET(KERR_BAD_PARAM, kModule);
		return nullptr;
	}
	char *result = nullptr;
	for (int i = 0; i < kAttempts; i++) {
		errno = 0;
		result = fgets(buf, size, stream);
		if (result || errno != EINTR)
			break;
	}
	errno = saved;
	return result;
}
