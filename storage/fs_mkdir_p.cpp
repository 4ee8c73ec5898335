// Creates a directory path with a given mode and owner.
#include <errno.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "klibc.h"
#include "raii.hpp"
#include "storage.h"

namespace {

constexpr const char kModule[] = "fs_mkdir_p";

struct Plan {
	BOOL bReplaceNonDir;
	mode_t mode;
	bool bChown;
	uid_t uid;
	gid_t gid;
};

// Makes sure the prefix is a directory. bLast tells whether it is the final
// component, which decides the error a non-directory in the way gives.
int MakeOne(const char *prefix, bool bLast, const Plan &plan)
{
	struct stat st;
	if (stat(prefix, &st) == 0) {
		if (S_ISDIR(st.st_mode))
			return 0;
		if (!plan.bReplaceNonDir) {
			if (bLast) {
				errno = EEXIST;
				KLIBC_ERR_SET(STORAGE_ERR_EXIST, kModule);
			} else {
				errno = ENOTDIR;
				KLIBC_ERR_SET(STORAGE_ERR_NOT_DIR, kModule);
			}
			return -1;
		}
		// A failed unlink shows up as the mkdir below failing with EEXIST.
		unlink(prefix);
	}
	if (mkdir(prefix, plan.mode) != 0) {
		const int err = errno;
		// Somebody else made it meanwhile: as good as done.
		if (err == EEXIST && stat(prefix, &st) == 0 && S_ISDIR(st.st_mode))
			return 0;
		errno = err;
		KLIBC_ERR_SET(STORAGE_ERR_MKDIR, kModule);
		return -1;
	}
	if (plan.bChown) {
		// Ownership is best effort; the directory itself is what callers need.
		if (chown(prefix, plan.uid, plan.gid) != 0) {
		}
	}
	return 0;
}

} // namespace

extern "C" int TAVOFSMkdirP(const char *szPath, const char **ppStop, BOOL bReplaceNonDir, int uid, int gid, int mode)
{
	if (!szPath) {
		KLIBC_LOG(LOG_ERR, "Invaild Argument (%s)=[%d]\n", "((void *)0) != szPath", 0);
		KLIBC_ERR_SET(KERR_BAD_PARAM, kModule);
		return -1;
	}
	if (!*szPath) {
		KLIBC_LOG(LOG_ERR, "Invaild Argument (%s)=[%d]\n", "0 != *szPath", 0);
		KLIBC_ERR_SET(KERR_BAD_PARAM, kModule);
		return -1;
	}
	klibc::unique_malloc<char> copy(strdup(szPath));
	if (!copy) {
		KLIBC_ERR_SET(KERR_NO_MEMORY, kModule);
		return -1;
	}

	Plan plan{bReplaceNonDir, 0777, false, 0, 0};
	bool bMaskSet = false;
	mode_t oldMask = 0;
	if (mode != -1) {
		// The mode is applied exactly, whatever the caller's mask.
		plan.mode = static_cast<mode_t>(mode);
		oldMask = umask(0);
		bMaskSet = true;
	}
	klibc::scope_exit restoreMask([&] {
		if (bMaskSet)
			umask(oldMask);
	});
	if (uid != -1 || gid != -1) {
		plan.bChown = true;
		plan.uid = uid == -1 ? geteuid() : static_cast<uid_t>(uid);
		plan.gid = gid == -1 ? getegid() : static_cast<gid_t>(gid);
	}

	char *base = copy.get();
	char *p = (*base == '/') ? base + 1 : base;
	int rc = 0;
	char *end;
	for (;;) {
		end = strchr(p, '/');
		const bool bLast = !end || end[1] == '\0';
		if (!end)
			end = p + strlen(p);
		const char saved = *end;
		*end = '\0';
		rc = MakeOne(base, bLast, plan);
		*end = saved;
		if (rc != 0 || bLast)
			break;
		p = end + 1;
	}
	if (ppStop)
		*ppStop = szPath + (end - base);
	return rc;
}
