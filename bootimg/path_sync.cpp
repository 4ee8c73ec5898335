// Flushing one file or directory to disk.
#include "path_sync.h"

#include <fcntl.h>
#include <syslog.h>
#include <unistd.h>

#include "raii.hpp"

// Opens szPath without following a final symbolic link, requiring a directory when bDirectory is
// set, and fsyncs it; a null path returns FALSE without logging.
BOOL TAVOPathSync(const char *szPath, BOOL bDirectory)
{
	if (!szPath)
		return FALSE;
	const int flags = O_RDONLY | O_CLOEXEC | O_NOFOLLOW | (bDirectory ? O_DIRECTORY : 0);
	klibc::unique_fd fd(open(szPath, flags));
	if (!fd || fsync(fd.get()) != 0) {
		KLIBC_LOG(LOG_ERR, "fail to sync %s: %m", szPath);
		return FALSE;
	}
	return TRUE;
}
