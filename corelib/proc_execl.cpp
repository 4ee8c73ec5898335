// Runs a program by absolute path with an argument list and waits for it.
#include <errno.h>
#include <signal.h>
#include <stdarg.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include "klibc.h"
#include "raii.hpp"

namespace {

constexpr const char kModule[] = "proc_execl";

// Child side: argv is path and the variadic arguments up to NULL.
[[noreturn]] void ExecArgs(const char *path, va_list args)
{
	va_list count;
	va_copy(count, args);
	size_t n = 0;
	while (va_arg(count, const char *))
		n++;
	va_end(count);

	auto **argv = static_cast<const char **>(malloc(sizeof(char *) * (n + 2)));
	if (!argv)
		_exit(KLIBC_EXEC_FAILED_STATUS);
	argv[0] = path;
	for (size_t i = 1; i <= n; i++)
		argv[i] = va_arg(args, const char *);
	argv[n + 1] = nullptr;
	execv(path, const_cast<char *const *>(argv));
	_exit(KLIBC_EXEC_FAILED_STATUS);
}

// The exit status of pid: 0..255, or -1 when waiting failed (a child reaped
// by someone else never reported its status) or a signal ended it.
int WaitExitStatus(pid_t pid)
{
	int status = 0;
	if (KLIBCProcWait(pid, &status, 0) != 1)
		return -1;
	return KLIBCProcExitCode(status);
}

} // namespace

extern "C" int KLIBCProcExecl(const char *path, int flags, ...)
{
	if (!path) {
		KLIBC_ERR_SET(KERR_BAD_PARAM, kModule);
		return -1;
	}
	// The child's status must reach this wait, whatever the caller did
	// with SIGCHLD.
	klibc::child_status_guard childStatus;

	int result = -1;
	const pid_t pid = KLIBCProcFork(flags);
	if (pid == 0) {
		va_list args;
		va_start(args, flags);
		ExecArgs(path, args);
	}
	if (pid > 0)
		result = WaitExitStatus(pid);

	if (result < 0)
		KLIBC_ERR_SET(KERR_CHILD, kModule);
	return result;
}
