// Free space under a path, as unprivileged users see it.
#include <sys/statfs.h>
#include <syslog.h>

#include "storage.h"

extern "C" uint64_t FSGetFsAvailSize(const char *szPath)
{
	if (!szPath) {
		syslog(LOG_ERR, "%s(%d)bad parameter", __func__, __LINE__);
		return 0;
	}
	struct statfs st;
	// An unreadable file system counts as full.
	if (statfs(szPath, &st) != 0)
		return 0;
	return static_cast<uint64_t>(st.f_bsize) * st.f_bavail;
}
