// write that retries interrupted calls and keeps the caller's errno.
#include <errno.h>
#include <unistd.h>

#include "klibc.h"

namespace {
constexpr const char kModule[] = "proc_write";
constexpr int kAttempts = 3;
} // namespace

extern "C" ssize_t KLIBCProcWrite(int fd, const void *buf, size_t count)
{
	const int saved = errno;
	if (!buf || count == 0 || fd < 0) {
		KLIBC_ERR_SET(KERR_BAD_PARAM, kModule);
		return -1;
	}
	ssize_t result = -1;
	for (int i = 0; i < kAttempts; i++) {
		errno = 0;
		result = write(fd, buf, count);
		if (result >= 0 || errno != EINTR)
			break;
	}
	errno = saved;
	return result;
}
