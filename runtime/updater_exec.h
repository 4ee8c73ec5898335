// The update program's shell runner.
//
// Every value put into a command line given to UPDTExecute must be quoted
// with KLIBCStrShellQuote first: the command text is run by /bin/sh as it
// stands.
#pragma once

#include "klibc.h"

#ifdef __cplusplus
#include <string.h>

#include <string>

extern "C" {
#endif

/* Runs szCmd through the shell (as UPDTShellCommand gives it) and returns its
 * exit status (0..255); a shell ended by a signal counts as 128 plus the
 * signal number, as shells report a killed command. -1 when the shell cannot
 * be started or szCmd is NULL. */
int UPDTShellStatus(const char *szCmd);

/* Runs szCmd through the shell. 0 when it ran and exited with status 0; -1
 * otherwise (logged with the command), and for a null command (not logged). */
int UPDTExecute(const char *szCmd);

#ifdef __cplusplus
}

/* The text the shell is given for szCmd. One simple command (a program with
 * its arguments and redirections) gets "exec " in front, so the shell becomes
 * the program instead of starting it as one more process and waiting for it;
 * the status is the same. Anything else (lists, pipes, background jobs,
 * subshells, assignments, the shell's own commands) is given as it stands. */
std::string UPDTShellCommand(const char *szCmd);

/* szValue as one shell word (see KLIBCStrShellQuote); "''" for NULL. */
inline std::string UPDTShellQuote(const char *szValue)
{
	if (!szValue)
		return "''";
	std::string quoted(strlen(szValue) * 4 + 3, '\0');
	int n = KLIBCStrShellQuote(szValue, quoted.data(), static_cast<int>(quoted.size()));
	if (n < 0)
		return "''";
	quoted.resize(static_cast<size_t>(n));
	return quoted;
}
#endif
