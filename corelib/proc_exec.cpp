// Runs a program with up to four arguments in the standard child set-up.
#include "klibc.h"

extern "C" int KLIBCProcExec(const char *path, const char *a1, const char *a2, const char *a3, const char *a4)
{
	// The first NULL ends the list, whatever follows it.
	if (!a1)
		return KLIBCProcExecl(path, FORK_FLAGS_EXEC, nullptr);
	if (!a2)
		return KLIBCProcExecl(path, FORK_FLAGS_EXEC, a1, nullptr);
	if (!a3)
		return KLIBCProcExecl(path, FORK_FLAGS_EXEC, a1, a2, nullptr);
	if (!a4)
		return KLIBCProcExecl(path, FORK_FLAGS_EXEC, a1, a2, a3, nullptr);
	return KLIBCProcExecl(path, FORK_FLAGS_EXEC, a1, a2, a3, a4, nullptr);
}
