// The hook dispatcher: reads the installed build, walks the pre- or post-hook
// table and runs each action that applies in a child process of its own.
#include "updater_hook.h"

#include <errno.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <syslog.h>
#include <unistd.h>

#include "klibc.h"
#include "raii.hpp"
#include "sysinfo.h"
#include "updater_hook_post_lib.h"
#include "updater_hook_pre_lib.h"

namespace {

// The vault key migration is needed only by systems that still derive the
// vault key the old way, that is builds up to 23722.
constexpr uint32_t kVaultKeyLastBuild = 23722;

constexpr UPDT_HOOK_ENTRY kPreHooks[] = {
	{0, UPDTPreHookVMClusterPrepare, UPDT_HOOK_TYPE_HARD},
	{0, UPDTPreHookHANotifyPeer, UPDT_HOOK_TYPE_HARD},
	{kVaultKeyLastBuild, UpdateTavoPKIVaultKey, UPDT_HOOK_TYPE_SOFT},
	{0, nullptr, 0},
};

constexpr UPDT_HOOK_ENTRY kPostHooks[] = {
	{0, UPDTPostHookVMClusterRollback, UPDT_HOOK_TYPE_HARD},
	{0, nullptr, 0},
};

// The installed build number; 0 when it cannot be read, so that every entry
// applies.
uint32_t InstalledBuild()
{
	char szBuild[16] = {};
	if (installed_build_get(szBuild, sizeof(szBuild)) < 0) {
		KLIBC_LOG(LOG_ERR, "Failed to get buildnum from %s", TAVO_INSTALLED_VERSION_PATH);
		szBuild[0] = '\0';
	}
	return static_cast<uint32_t>(strtol(szBuild, nullptr, 10));
}

} // namespace

extern "C" int UPDTHookActionFork(const UPDT_HOOK_ENTRY *pEntry)
{
	// The hook's status must reach the wait below even when the caller
	// ignores SIGCHLD.
	klibc::child_status_guard guard;
	pid_t pid = KLIBCProcForkCloseIo();
	if (pid < 0) {
		KLIBC_LOG(LOG_ERR, "fork failed");
		return -1;
	}
	if (pid == 0) {
		// The child leaves without running the parent's exit handlers or
		// flushing the parent's buffered streams a second time.
		_exit(pEntry->pfnAction());
	}

	int status = 0;
	if (KLIBCProcWait(pid, &status, 0) != 1) {
		KLIBC_LOG(LOG_ERR, "failed to wait for hook action, errno=%d", errno);
		return -1;
	}
	// An action that crashed did not do its work: a failure, never a success.
	if (WIFSIGNALED(status)) {
		KLIBC_LOG(LOG_ERR, "hook action killed by signal %d", WTERMSIG(status));
		return -1;
	}
	return WEXITSTATUS(status);
}

extern "C" int UPDTHookActionExecute(const UPDT_HOOK_ENTRY *pEntry, uint32_t nInstalledBuild)
{
	if (pEntry == nullptr || pEntry->pfnAction == nullptr) {
		KLIBC_LOG(LOG_ERR, "bad parameter");
		return -1;
	}
	if (pEntry->nBuildNumber != 0) {
		if (pEntry->nBuildNumber < nInstalledBuild)
			return 0;
		KLIBC_LOG(LOG_ERR, "execute hook action for version: %d", static_cast<int>(pEntry->nBuildNumber));
	}
	int r = UPDTHookActionFork(pEntry);
	if (r != 0) {
		KLIBC_LOG(LOG_ERR, "failed to execute action: %d", static_cast<int>(pEntry->nBuildNumber));
		return r;
	}
	return 0;
}

extern "C" int UPDTHookTableRun(const UPDT_HOOK_ENTRY *pTable, int phase, uint32_t nInstalledBuild)
{
	for (const UPDT_HOOK_ENTRY *pEntry = pTable; pEntry && pEntry->pfnAction; ++pEntry) {
		int r = UPDTHookActionExecute(pEntry, nInstalledBuild);
		if (r == 0)
			continue;
		if (phase == UPDT_HOOK_PHASE_PRE) {
			if (pEntry->nType == UPDT_HOOK_TYPE_HARD) {
				KLIBC_LOG(LOG_ERR, "upgrade flow is interruptted by hard type pre-hook, err=%d", r);
				return r;
			}
		} else {
			KLIBC_LOG(LOG_ERR, "post-hook of version %d failed, err=%d", static_cast<int>(pEntry->nBuildNumber), r);
		}
	}
	return 0;
}

extern "C" int UPDTHookRun(int phase)
{
	uint32_t nInstalledBuild = InstalledBuild();
	const UPDT_HOOK_ENTRY *pTable = phase == UPDT_HOOK_PHASE_PRE ? kPreHooks : kPostHooks;
	return UPDTHookTableRun(pTable, phase, nInstalledBuild);
}
