// The boot lock: a System V semaphore shared by every program that writes a
// boot partition, and the kernel's install counter raised while it is held.
#include "boot_lock.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/ipc.h>
#include <sys/sem.h>
#include <time.h>
#include <syslog.h>
#include <unistd.h>

#include "install_count_guard.h"
#include "raii.hpp"

namespace {

// The process that holds the lock, 0 when none. Releasing is done only by
// that process: a release without a hold would let a second holder in and
// lower the kernel's counter below where this run found it. A child forked
// while the lock is held does not hold it (the kernel's undo record of the
// semaphore is not inherited either).
pid_t s_pidHolder = 0;

bool Held()
{
	return s_pidHolder != 0 && s_pidHolder == getpid();
}

// How long a wait for the lock may last before it fails: a holder that
// never lets go must not hang every update behind it.
unsigned s_nWaitSeconds = TAVO_BOOT_LOCK_WAIT_SECONDS;

// Adds delta to the semaphore with undo on exit, so the kernel takes back a
// lock held by a process that dies. A wait (negative delta) gives up after
// s_nWaitSeconds. Logs a failure.
BOOL SemAdd(int nSemId, short nDelta)
{
	struct sembuf op = {};
	op.sem_num = 0;
	op.sem_op = nDelta;
	op.sem_flg = SEM_UNDO;
	struct timespec deadline = {};
	clock_gettime(CLOCK_MONOTONIC, &deadline);
	deadline.tv_sec += s_nWaitSeconds;
	int rc;
	for (;;) {
		struct timespec now = {}, left = {};
		clock_gettime(CLOCK_MONOTONIC, &now);
		left.tv_sec = deadline.tv_sec - now.tv_sec;
		left.tv_nsec = deadline.tv_nsec - now.tv_nsec;
		if (left.tv_nsec < 0) {
			left.tv_nsec += 1000000000L;
			left.tv_sec -= 1;
		}
		if (left.tv_sec < 0)
			left = {0, 0};
		rc = semtimedop(nSemId, &op, 1, &left);
		if (rc == -1 && errno == EINTR)
			continue;
		break;
	}
	if (rc == -1) {
		if (errno == EAGAIN)
			KLIBC_LOG(LOG_ERR, "boot lock still taken after %u s, giving up", s_nWaitSeconds);
		syslog(LOG_ERR, "semop fail semid %d errno %d\n", nSemId, errno);
		return FALSE;
	}
	return TRUE;
}

// The set must be root's: a set another user made first (with the value 0,
// say) would let that user hold every update back or let it through.
bool OwnedByRoot(int nSemId)
{
	struct semid_ds ds = {};
	union SemArg {
		int val;
		struct semid_ds *buf;
		unsigned short *array;
	} arg = {};
	arg.buf = &ds;
	if (semctl(nSemId, 0, IPC_STAT, arg) == -1) {
		KLIBC_LOG(LOG_ERR, "cannot examine boot lock semaphore set %d: %m", nSemId);
		return false;
	}
	if (ds.sem_perm.uid != 0 || ds.sem_perm.cuid != 0) {
		KLIBC_LOG(LOG_ERR, "boot lock semaphore set %d belongs to uid %u (made by uid %u), not root: refused",
			  nSemId, static_cast<unsigned>(ds.sem_perm.uid),
			  static_cast<unsigned>(ds.sem_perm.cuid));
		return false;
	}
	return true;
}

// Writes one character to the install counter; TRUE when exactly one byte
// went out. Logs its own failures with the verb of the step.
BOOL CounterWrite(char c, const char *szVerb)
{
	klibc::unique_fd fd(open(TAVO_INSTALL_FLAG_PATH, O_RDWR | O_CLOEXEC));
	if (!fd) {
		syslog(LOG_ERR, "%s(%d): failed to open %s", __FILE_NAME__, __LINE__, TAVO_INSTALL_FLAG_PATH);
		return FALSE;
	}
	if (KLIBCProcWrite(fd.get(), &c, 1) != 1) {
		syslog(LOG_ERR, "%s(%d): failed to %s refcnt on %s", __FILE_NAME__, __LINE__, szVerb,
		       TAVO_INSTALL_FLAG_PATH);
		return FALSE;
	}
	return TRUE;
}

} // namespace

BOOL TAVOBootSemGet(int *pnSemId)
{
	if (!pnSemId)
		return FALSE;
	int nSemId = semget(TAVO_BOOT_SEM_KEY, 1, IPC_CREAT | IPC_EXCL | 0666);
	if (nSemId != -1) {
		// We made the set: it starts free.
		union SemArg {
			int val;
			struct semid_ds *buf;
			unsigned short *array;
		} arg = {};
		arg.val = 1;
		if (semctl(nSemId, 0, SETVAL, arg) == -1)
			return FALSE;
		*pnSemId = nSemId;
		return TRUE;
	}
	if (errno != EEXIST)
		return FALSE;
	nSemId = semget(TAVO_BOOT_SEM_KEY, 1, 0666);
	if (nSemId == -1 || !OwnedByRoot(nSemId))
		return FALSE;
	*pnSemId = nSemId;
	return TRUE;
}

BOOL TAVOBootSemSignal(void)
{
	int nSemId = -1;
	if (!TAVOBootSemGet(&nSemId)) {
		syslog(LOG_ERR, "TAVOBootSemGet fail\n");
		return FALSE;
	}
	return SemAdd(nSemId, 1);
}

BOOL TAVOBootLock(void)
{
	int nSemId = -1;
	if (!TAVOBootSemGet(&nSemId)) {
		syslog(LOG_ERR, "TAVOBootSemGet fail\n");
		syslog(LOG_ERR, "Wait fail");
		return FALSE;
	}
	if (!SemAdd(nSemId, -1)) {
		syslog(LOG_ERR, "Wait fail");
		return FALSE;
	}
	if (!CounterWrite('1', "inc")) {
		TAVOBootSemSignal();
		return FALSE;
	}
	if (!vos::bootimg::InstallCountGuardStart())
		KLIBC_LOG(LOG_WARNING, "install counter guard not started, the counter stays raised if this process dies");
	s_pidHolder = getpid();
	return TRUE;
}

BOOL TAVOBootUnlock(void)
{
	if (!Held()) {
		KLIBC_LOG(LOG_DEBUG, "boot lock not held, nothing to release");
		return FALSE;
	}
	BOOL bLowered = FALSE;
	switch (vos::bootimg::InstallCountGuardLower()) {
	case vos::bootimg::GuardLowered::NoGuard:
		bLowered = CounterWrite('0', "dec");
		break;
	case vos::bootimg::GuardLowered::Lowered:
		bLowered = TRUE;
		break;
	case vos::bootimg::GuardLowered::OpenFailed:
		syslog(LOG_ERR, "%s(%d): failed to open %s", __FILE_NAME__, __LINE__, TAVO_INSTALL_FLAG_PATH);
		break;
	case vos::bootimg::GuardLowered::WriteFailed:
		syslog(LOG_ERR, "%s(%d): failed to %s refcnt on %s", __FILE_NAME__, __LINE__, "dec", TAVO_INSTALL_FLAG_PATH);
		break;
	case vos::bootimg::GuardLowered::Unknown:
		// Lowering it here as well could take it below where this run
		// found it; a count left raised is the lesser harm.
		KLIBC_LOG(LOG_ERR, "install counter guard gone without an answer, counter not lowered again");
		break;
	}
	if (!TAVOBootSemSignal())
		syslog(LOG_ERR, "Signal fail");
	s_pidHolder = 0;
	return bLowered;
}

void TAVOBootLockWaitSet(unsigned nSeconds)
{
	s_nWaitSeconds = nSeconds;
}

BOOL TAVOBootLockIsHeld(void)
{
	return Held() ? TRUE : FALSE;
}
