// The install counter's guard (see install_count_guard.h).
#include "install_count_guard.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include "boot_lock.h"

namespace vos::bootimg {
namespace {

// The holder's end of the guard's socket, and the process that started the
// guard (a forked child inherits the descriptor but is not the holder).
int s_fdGuard = -1;
pid_t s_pidOwner = 0;

// The holder's requests, one byte each: the counter is raised again (the
// guard starts out armed), or lower it now and answer.
constexpr char kArm = 'a';
constexpr char kLower = 'r';

// The guard's answers, one byte each.
constexpr char kLowered = 'l';
constexpr char kOpenFailed = 'o';
constexpr char kWriteFailed = 'w';

// Closes every descriptor but keep.
void CloseAllBut(int keep)
{
	if (keep > 0)
		close_range(0, static_cast<unsigned>(keep) - 1, 0);
	close_range(static_cast<unsigned>(keep) + 1, ~0U, 0);
}

bool SendByte(int fd, char c)
{
	ssize_t n;
	do {
		n = send(fd, &c, 1, MSG_NOSIGNAL);
	} while (n == -1 && errno == EINTR);
	return n == 1;
}

// False at end of file (every copy of the other end closed) or on an error.
bool RecvByte(int fd, char *pc)
{
	ssize_t n;
	do {
		n = recv(fd, pc, 1, 0);
	} while (n == -1 && errno == EINTR);
	return n == 1;
}

// Lowers the counter once; the answer for the holder.
char LowerCounter()
{
	int fdCounter = open(TAVO_INSTALL_FLAG_PATH, O_RDWR | O_CLOEXEC);
	if (fdCounter == -1)
		return kOpenFailed;
	ssize_t w;
	do {
		w = write(fdCounter, "0", 1);
	} while (w == -1 && errno == EINTR);
	close(fdCounter);
	return w == 1 ? kLowered : kWriteFailed;
}

// The guard itself, for every hold of the process that started it: lowers
// the counter when asked and answers; when the holder is gone (end of file
// once every copy of the holder's end is closed) it lowers the counter if it
// is still raised, and ends.
[[noreturn]] void GuardMain(int fd)
{
	CloseAllBut(fd);
	sigset_t all;
	sigfillset(&all);
	sigprocmask(SIG_SETMASK, &all, nullptr);
	bool bArmed = true;
	for (;;) {
		char c;
		if (!RecvByte(fd, &c)) {
			if (bArmed)
				LowerCounter();
			_exit(0);
		}
		if (c == kArm) {
			bArmed = true;
			continue;
		}
		const char answer = LowerCounter();
		bArmed = false;
		SendByte(fd, answer);
	}
}

void Forget()
{
	if (s_fdGuard != -1)
		close(s_fdGuard);
	s_fdGuard = -1;
	s_pidOwner = 0;
}

} // namespace

bool InstallCountGuardStart()
{
	if (s_fdGuard != -1 && s_pidOwner == getpid()) {
		// This process's guard from an earlier hold takes this one too.
		if (SendByte(s_fdGuard, kArm))
			return true;
	}
	// No guard yet, one that is gone, or the parent's (this is a forked
	// child): start this process's own.
	Forget();
	int sv[2];
	if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) == -1)
		return false;
	// Two forks: the guard is nobody's child to wait for, and setsid puts it
	// out of reach of signals sent to the program's process group.
	pid_t pid = fork();
	if (pid == -1) {
		close(sv[0]);
		close(sv[1]);
		return false;
	}
	if (pid == 0) {
		setsid();
		pid_t guard = fork();
		if (guard == 0)
			GuardMain(sv[1]);
		_exit(guard == -1 ? 1 : 0);
	}
	close(sv[1]);
	int st = 0;
	// Without a wait status (children not kept) the guard may or may not
	// run: a guard that did start sees end of file here and lowers the
	// counter, so the holder could not tell who lowers it. Treat that as
	// started and let the guard report.
	if (KLIBCProcWait(pid, &st, 0) == 1 && KLIBCProcExitCode(st) != 0) {
		close(sv[0]);
		return false;
	}
	s_fdGuard = sv[0];
	s_pidOwner = getpid();
	return true;
}

GuardLowered InstallCountGuardLower()
{
	if (s_fdGuard == -1 || s_pidOwner != getpid())
		return GuardLowered::NoGuard;
	char answer = 0;
	if (!SendByte(s_fdGuard, kLower) || !RecvByte(s_fdGuard, &answer)) {
		Forget();
		return GuardLowered::Unknown;
	}
	switch (answer) {
	case kLowered:
		return GuardLowered::Lowered;
	case kOpenFailed:
		return GuardLowered::OpenFailed;
	case kWriteFailed:
		return GuardLowered::WriteFailed;
	default:
		Forget();
		return GuardLowered::Unknown;
	}
}

} // namespace vos::bootimg
