// The shell runner of the update program.
#include "updater_exec.h"

#include <stdlib.h>
#include <sys/wait.h>
#include <syslog.h>

int UPDTShellStatus(const char *szCmd)
{
	if (!szCmd)
		return -1;
	int nStatus = system(szCmd);
	if (nStatus == -1)
		return -1;
	if (WIFEXITED(nStatus))
		return WEXITSTATUS(nStatus);
	// A shell that dies by a signal has not run the command to its end; its
	// status must not read as success.
	if (WIFSIGNALED(nStatus))
		return 128 + WTERMSIG(nStatus);
	return 255;
}

int UPDTExecute(const char *szCmd)
{
	if (!szCmd)
		return -1;
	int nRet = UPDTShellStatus(szCmd);
	if (nRet != 0) {
		// Both line numbers name this one line.
		const int nLine = __LINE__;
		syslog(LOG_ERR, "%s:%d %s(%d): failed to execute cmd=[%s], ret = %d", __FILE_NAME__, nLine, "UPDTExecute", nLine,
		       szCmd, nRet);
		return -1;
	}
	return 0;
}
