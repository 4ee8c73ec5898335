// Creation and tests of the marker files under /tmp.
#include "marker_file.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "raii.hpp"

bool SysinfoMarkerExists(const char *szPath) { return access(szPath, F_OK) == 0; }

bool SysinfoMarkerCreate(const char *szPath)
{
	klibc::unique_fd fd(open(szPath, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
	if (fd)
		return true;
	// An existing name counts only if lstat, which does not follow links, finds a regular file; a
	// planted link or a directory gives false.
	if (errno != EEXIST)
		return false;
	struct stat st;
	return lstat(szPath, &st) == 0 && S_ISREG(st.st_mode);
}
