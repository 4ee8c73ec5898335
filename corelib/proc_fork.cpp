// Forks and prepares the child by a set of flags.
#include <errno.h>
#include <signal.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <optional>

#include "klibc.h"
#include "proc_internal.h"
#include "raii.hpp"

namespace {

constexpr const char kModule[] = "proc_fork";

void KeepPathOnly()
{
	const char *path = getenv("PATH");
	klibc::unique_malloc<char> saved(path ? strdup(path) : nullptr);
	clearenv();
	if (saved)
		setenv("PATH", saved.get(), 1);
}

void CloseDescriptorsFrom3()
{
	struct rlimit lim;
	if (getrlimit(RLIMIT_NOFILE, &lim) != 0 || lim.rlim_cur <= 3)
		return;
	const unsigned int last = lim.rlim_cur == RLIM_INFINITY || lim.rlim_cur > 0x7fffffff
	                                  ? 0x7fffffffU
	                                  : static_cast<unsigned int>(lim.rlim_cur) - 1;
	if (close_range(3, last, 0) == 0)
		return;
	for (unsigned int fd = 3; fd <= last; fd++)
		close(static_cast<int>(fd));
}

// Waits for the intermediate process of a double fork: 1 when it exited with
// code 0, so the grandchild was started.
pid_t WaitIntermediate(pid_t pid)
{
	int status = 0;
	// ECHILD: reaped by someone else, so whether the grandchild started is
	// unknown; that is not a success.
	if (KLIBCProcWait(pid, &status, 0) != 1) {
		KLIBC_ERR_SET(KERR_CHILD, kModule);
		return -1;
	}
	if (KLIBCProcExitCode(status) == 0)
		return 1;
	KLIBC_ERR_SET(KERR_FORK, kModule);
	return -1;
}

} // namespace

void klibc::ChildSigchldDefault()
{
	struct sigaction dfl = {};
	dfl.sa_handler = SIG_DFL;
	sigemptyset(&dfl.sa_mask);
	sigaction(SIGCHLD, &dfl, nullptr);
}

void klibc::RedirectStdioToDevNull()
{
	const int fd = open("/dev/null", O_RDWR);
	if (fd < 0)
		return;
	dup2(fd, STDIN_FILENO);
	dup2(fd, STDOUT_FILENO);
	dup2(fd, STDERR_FILENO);
	if (fd > STDERR_FILENO)
		close(fd);
}

extern "C" pid_t KLIBCProcFork(int flags)
{
	klibc::ForkHandlersEnsure();
	// Buffered output would otherwise be written once by each process.
	fflush(nullptr);
	// The intermediate process of a double fork is waited for here.
	std::optional<klibc::child_status_guard> childStatus;
	if (flags & FORK_DOUBLE)
		childStatus.emplace();
	const pid_t pid = fork();
	if (pid < 0) {
		KLIBC_ERR_SET(KERR_FORK, kModule);
		return -1;
	}
	if (pid > 0)
		return (flags & FORK_DOUBLE) ? WaitIntermediate(pid) : pid;

	if (childStatus)
		childStatus->keep();
	klibc::ChildSigchldDefault();

	if (flags & FORK_NORMAL_PRIORITY)
		setpriority(PRIO_PROCESS, 0, 0);
	if (flags & FORK_KEEP_PATH_ONLY)
		KeepPathOnly();
	if (flags & (FORK_CLOSE_LOCK_FILES | FORK_CLOSE_ALL_FDS))
		klibc::FileLockTableClose();
	if (flags & FORK_NULL_STDIO)
		klibc::RedirectStdioToDevNull();
	if (flags & FORK_CLOSE_ALL_FDS)
		CloseDescriptorsFrom3();
	if (flags & FORK_DOUBLE) {
		const pid_t grandchild = fork();
		if (grandchild < 0) {
			KLIBC_LOG(LOG_ERR, "Failed to fork(). errno=[%d/%m]", errno);
			_exit(255);
		}
		if (grandchild > 0)
			_exit(0);
		usleep(1);
	}
	if (flags & FORK_NEW_SESSION)
		setsid();
	if ((flags & FORK_CHDIR_ROOT) && chdir("/") != 0)
		KLIBC_LOG(LOG_ERR, "chdir(/) failed, %m");
	return 0;
}
