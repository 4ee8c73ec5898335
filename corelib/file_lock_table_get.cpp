// The per-thread lock-file table and the fork handlers registered at start-up
// so every child starts with a free pipe registry and no inherited lock files.
#include <errno.h>
#include <pthread.h>

#include "klibc.h"
#include "proc_internal.h"

int gnKLIBCForkHandlers = 0;

namespace {

thread_local klibc::LockFileEntry tLockFiles[klibc::kLockFileTableSize];
pthread_once_t gForkHandlersOnce = PTHREAD_ONCE_INIT;

void CloseLockFilesInChild() { klibc::FileLockTableClose(); }

void RegisterForkHandlers()
{
	int registered = 0;
	// A child that cannot release the registry lock only matters to threaded
	// callers of popen; the registration failure is not worth a message.
	if (pthread_atfork(nullptr, nullptr, klibc::PopenRegistryUnlock) == 0)
		registered++;
	const int rc = pthread_atfork(nullptr, nullptr, CloseLockFilesInChild);
	if (rc == 0) {
		registered++;
	} else {
		errno = rc;
		KLIBC_LOG(LOG_ERR, "Failed to register fork handler (%m)");
	}
	gnKLIBCForkHandlers = registered;
}

// Ahead of ordinary static initialisers, so forks made by those are covered.
__attribute__((constructor(101))) void RegisterForkHandlersAtStartup() { klibc::ForkHandlersEnsure(); }

} // namespace

klibc::LockFileEntry *klibc::FileLockTableGet() { return tLockFiles; }

void klibc::FileLockTableClose()
{
	for (LockFileEntry &entry : tLockFiles) {
		if (entry.fp)
			fclose(entry.fp);
		entry = LockFileEntry{nullptr, 0, 0};
	}
}

void klibc::ForkHandlersEnsure() { pthread_once(&gForkHandlersOnce, RegisterForkHandlers); }
