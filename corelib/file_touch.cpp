// Makes sure a marker file exists, creating it empty when it does not.
#include <errno.h>
#include <fcntl.h>

#include "klibc.h"
#include "raii.hpp"

namespace {
constexpr const char kModule[] = "file_touch";
}

extern "C" int KLIBCFileTouch(const char *path)
{
	if (!path) {
		KLIBC_LOG(LOG_ERR, "Bad parameters");
		KLIBC_ERR_SET(KERR_BAD_PARAM, kModule);
		return -1;
	}
	if (KLIBCFileExist(path))
		return 0;
	// Markers live under fixed names in /tmp: never follow a link planted
	// there, and never open something that is there already but is no
	// regular file (a FIFO would block, a device would be written).
	klibc::unique_fd fd(open(path, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
	if (!fd) {
		// Someone else may have created it in the meantime.
		int err = errno;
		if (err == EEXIST && KLIBCFileExist(path))
			return 0;
		errno = err;
		KLIBC_LOG(LOG_ERR, "file exist: %s, errno=%m", path);
		return -1;
	}
	return 0;
}
