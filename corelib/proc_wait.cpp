// Waiting for a child and reading its wait status.
#include <errno.h>
#include <sys/wait.h>

#include "klibc.h"

extern "C" int KLIBCProcWait(pid_t pid, int *pnStatus, int nOptions)
{
	int nStatus = 0;
	pid_t rc;
	do {
		rc = waitpid(pid, &nStatus, nOptions);
	} while (rc < 0 && errno == EINTR);
	if (rc < 0)
		return -1;
	if (rc == 0)
		return 0;
	if (pnStatus)
		*pnStatus = nStatus;
	return 1;
}

extern "C" int KLIBCProcExitCode(int nStatus)
{
	return WIFEXITED(nStatus) ? WEXITSTATUS(nStatus) : -1;
}
