// Internals shared by the process-execution units: the lock-file table, the
// pipe registry's lock and the start-up fork handlers.
#pragma once

#include <stdio.h>

#include "klibc.h"

// Number of start-up fork handlers that registered (2 when all did). Set
// before main in every program that links the process-execution units.
extern "C" int gnKLIBCForkHandlers;

namespace klibc {

// One entry of the per-thread lock-file table: a lock file's stream and its
// two counters. Nothing in this system fills the table, so it stays empty,
// but children must still drop whatever it holds.
struct LockFileEntry {
	FILE *fp;
	int nRef;
	int nLock;
};
constexpr int kLockFileTableSize = 28;

// The calling thread's lock-file table (kLockFileTableSize entries).
LockFileEntry *FileLockTableGet();
// Closes every stream of the calling thread's table and clears its counters.
void FileLockTableClose();

// Registers the two fork handlers once per process; called at start-up and
// again (at no cost) before every fork, in case a fork comes from another
// start-up initialiser that ran first.
void ForkHandlersEnsure();

// The pipe registry's spin lock. The unlock is also the child-side fork
// handler, so a child forked while another thread held the lock is not stuck.
void PopenRegistryLock();
void PopenRegistryUnlock();

// In a forked child: SIGCHLD back to its default action. An ignored SIGCHLD
// survives exec and would make every wait of the child's program fail.
void ChildSigchldDefault();

// Points the standard descriptors at /dev/null; nothing changes when
// /dev/null cannot be opened.
void RedirectStdioToDevNull();

} // namespace klibc
