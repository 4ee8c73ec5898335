// The update log, the progress record and the locked writer behind it.
#include "updater_log.h"

#include <errno.h>
#include <stdarg.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include "raii.hpp"

namespace {

// Tries after the first refused lock, and the pause after each refused try:
// about 7 ms in all, short enough not to stall an update on a stuck reader.
constexpr int kLockRetries = 20;
constexpr useconds_t kLockPauseUs = 337;

// Whether the file open at fd may be written as it is: a regular file of
// this user with no other name. A file another user planted (and can read or
// lock), or a second name of some other file of root's, is not.
bool UsableInPlace(int fd)
{
	struct stat st;
	return fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == geteuid() && st.st_nlink == 1;
}

// Opens szPath for writing at offset 0 without truncating it, creating it when
// missing. The file lies in a world-writable directory and is written by
// root: a symbolic link planted at the name is refused, not followed, and
// anything that is not a regular file of ours with a single name is replaced.
klibc::unique_fd OpenForOverwrite(const char *szPath)
{
	klibc::unique_fd fd(open(szPath, O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
	if (fd && UsableInPlace(fd.get()))
		return fd;
	return klibc::unique_fd(UPDTFileCreateAfresh(szPath));
}

bool LockExclusive(int fd, BOOL bWait)
{
	const int nTries = bWait ? 1 + kLockRetries : 1;
	for (int i = 0; i < nTries; ++i) {
		if (flock(fd, LOCK_EX | LOCK_NB) == 0)
			return true;
		if (bWait)
			usleep(kLockPauseUs);
	}
	return false;
}

bool WriteAllAt0(int fd, const char *szText)
{
	size_t cbLeft = strlen(szText);
	off_t off = 0;
	while (cbLeft > 0) {
		ssize_t n = pwrite(fd, szText + off, cbLeft, off);
		if (n < 0) {
			if (errno == EINTR)
				continue;
			return false;
		}
		off += n;
		cbLeft -= static_cast<size_t>(n);
	}
	return true;
}

} // namespace

// Takes away whatever is at szPath and creates the file afresh, empty, never
// through a link; a second try covers one planted again in between.
extern "C" int UPDTFileCreateAfresh(const char *szPath)
{
	if (!szPath) {
		errno = EINVAL;
		return -1;
	}
	for (int nTry = 0; nTry < 2; ++nTry) {
		if (unlink(szPath) != 0 && errno != ENOENT)
			return -1;
		int fd = open(szPath, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
		if (fd >= 0 || errno != EEXIST)
			return fd;
	}
	return -1;
}

extern "C" int UPDTFileWriteLocked(const char *szPath, const char *szText, BOOL bWait)
{
	if (!szPath || !szText)
		return -1;
	klibc::unique_fd fd = OpenForOverwrite(szPath);
	if (!fd)
		return -1;
	if (!LockExclusive(fd.get(), bWait)) {
		if (!bWait)
			return -2;
		// Held past every retry: a reader that never lets go, or another
		// user's lock freezing the record. Write a new file in its place.
		KLIBC_LOG(LOG_ERR, "lock of %s still taken after %d tries, the file is made afresh", szPath,
			  1 + kLockRetries);
		fd.reset(UPDTFileCreateAfresh(szPath));
		if (!fd)
			return -1;
		if (!LockExclusive(fd.get(), FALSE))
			return -2;
	}
	const bool bWritten = WriteAllAt0(fd.get(), szText);
	flock(fd.get(), LOCK_UN);
	return bWritten ? 0 : -3;
}

// Leaves a regular file of this user with a single name at szPath: the
// key-value writer reads the old file by name and gives the new one its owner
// and mode, so through a link it would copy whatever file the link names (one
// under a closed directory, say) into a file everyone may read, and a file of
// another user would stay theirs. Anything else there is taken away and the
// file made afresh. A directory is left to the writer, which refuses it.
extern "C" BOOL UPDTOwnRegularFile(const char *szPath)
{
	if (!szPath)
		return FALSE;
	struct stat st;
	if (lstat(szPath, &st) == 0 &&
	    ((S_ISREG(st.st_mode) && st.st_uid == geteuid() && st.st_nlink == 1) || S_ISDIR(st.st_mode)))
		return TRUE;
	klibc::unique_fd fd(UPDTFileCreateAfresh(szPath));
	return fd ? TRUE : FALSE;
}

extern "C" int UPDTMessageSet(const char *szText)
{
	if (!UPDTOwnRegularFile(UPDT_MESSAGE_PATH)) {
		KLIBC_ERR_SET(KERR_OPEN, "updater_log");
		return -1;
	}
	return KLIBCFileSetKeyValue(UPDT_MESSAGE_PATH, UPDT_MESSAGE_KEY, szText, "%s=\"%s\"\n");
}

extern "C" int UPDTProgressSet(char cStage, int nValue)
{
	if (nValue > 100)
		nValue = 100;
	char szRecord[24];
	snprintf(szRecord, sizeof(szRecord), "%c:%d:      ", cStage, nValue);
	return UPDTFileWriteLocked(UPDT_PROGRESS_PATH, szRecord, TRUE);
}

extern "C" void UPDTLog(const char *szText)
{
	if (!szText)
		return;
	const size_t cbLine = strlen(szText) + 24;
	klibc::unique_malloc<char> szLine(static_cast<char *>(malloc(cbLine)));
	if (!szLine)
		return;
	char szTime[64] = {};
	time_t now = time(nullptr);
	struct tm tmLocal;
	if (localtime_r(&now, &tmLocal))
		strftime(szTime, sizeof(szTime), "%Y/%m/%d %H:%M:%S", &tmLocal);
	snprintf(szLine.get(), cbLine, "%s\t%s", szTime, szText);
	(void)KLIBCErrorLogSet(UPDT_LOG_PATH, szLine.get());
}

namespace {
char gszCause[UPDT_CAUSE_SIZE];
} // namespace

extern "C" void UPDTCauseSet(const char *szFormat, ...)
{
	if (!szFormat) {
		gszCause[0] = '\0';
		return;
	}
	va_list args;
	va_start(args, szFormat);
	if (vsnprintf(gszCause, sizeof(gszCause), szFormat, args) < 0)
		gszCause[0] = '\0';
	va_end(args);
	// One line in the logs, whatever a name in it holds.
	for (char *p = gszCause; *p; ++p)
		if (*p == '\n' || *p == '\r')
			*p = ' ';
}

extern "C" const char *UPDTCauseGet(void) { return gszCause; }

extern "C" void UPDTCauseClear(void) { gszCause[0] = '\0'; }
