// Forks a child whose standard streams are detached onto /dev/null.
#include <unistd.h>

#include "klibc.h"
#include "proc_internal.h"

extern "C" pid_t KLIBCProcForkCloseIo(void)
{
	klibc::ForkHandlersEnsure();
	const pid_t pid = fork();
	if (pid < 0) {
		KLIBC_LOG(LOG_ERR, "fork error, errno=%m");
		return -1;
	}
	if (pid == 0) {
		klibc::ChildSigchldDefault();
		klibc::RedirectStdioToDevNull();
	}
	return pid;
}
