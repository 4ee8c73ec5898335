// The shell runner of the update program.
#include "updater_exec.h"

#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <syslog.h>

#include <string>

namespace {

// Words that, as the first word of a command, name something the shell does
// itself (its reserved words and built-in commands): such a command cannot
// take the shell's place.
constexpr const char *kShellOwnWords[] = {
	"!", "{", "}", "case", "do", "done", "elif", "else", "esac", "fi", "for", "if", "in", "then", "until",
	"while", ".", ":", "alias", "bg", "break", "cd", "command", "continue", "echo", "eval", "exec", "exit",
	"export", "false", "fc", "fg", "getopts", "hash", "jobs", "kill", "local", "printf", "pwd", "read",
	"readonly", "return", "set", "shift", "test", "[", "times", "trap", "true", "type", "ulimit", "umask",
	"unalias", "unset", "wait",
};

// True when szCmd is one simple command: a program, its arguments and
// redirections, with no list, pipe, background job or subshell around it,
// and a first word that is neither an assignment nor one of the shell's own.
bool IsOneSimpleCommand(const char *szCmd)
{
	const char *p = szCmd + strspn(szCmd, " \t");
	const size_t cbFirst = strcspn(p, " \t");
	if (cbFirst == 0 || memchr(p, '=', cbFirst) || *p == '<' || *p == '>')
		return false;
	for (const char *szWord : kShellOwnWords)
		if (strlen(szWord) == cbFirst && memcmp(p, szWord, cbFirst) == 0)
			return false;
	char quote = 0;
	for (; *p; ++p) {
		if (quote) {
			if (*p == quote)
				quote = 0;
			else if (quote == '"' && *p == '\\' && p[1])
				++p;
			continue;
		}
		switch (*p) {
		case '\'':
		case '"':
			quote = *p;
			break;
		case '\\':
			if (p[1])
				++p;
			break;
		case '&':
			// "2>&1" and "<&0" duplicate a descriptor; any other & ends a
			// command.
			if (p == szCmd || (p[-1] != '>' && p[-1] != '<'))
				return false;
			break;
		case ';':
		case '|':
		case '(':
		case ')':
		case '\n':
			return false;
		default:
			break;
		}
	}
	// An open quote is the shell's error to report, as it stands.
	return quote == 0;
}

} // namespace

std::string UPDTShellCommand(const char *szCmd)
{
	if (!szCmd)
		return std::string();
	if (IsOneSimpleCommand(szCmd))
		return std::string("exec ") + szCmd;
	return szCmd;
}

int UPDTShellStatus(const char *szCmd)
{
	if (!szCmd)
		return -1;
	int nStatus = system(UPDTShellCommand(szCmd).c_str());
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
