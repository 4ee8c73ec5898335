// The hook dispatcher: version-specific actions that run once before an update
// is applied (pre-hooks) and once after it (post-hooks).
//
// Each action runs in its own child process with its standard streams on
// "/dev/null" and reports only through syslog; its exit status decides. A
// failing hard pre-hook stops the pre phase and its exit status becomes the
// program's result; a failing soft pre-hook, and any failing post-hook, is
// logged and the walk goes on. Single-threaded: actions run one at a time.
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define UPDT_HOOK_PHASE_POST 0
#define UPDT_HOOK_PHASE_PRE 1

#define UPDT_HOOK_TYPE_SOFT 1
#define UPDT_HOOK_TYPE_HARD 2

/* An action: no arguments, 0 for success, anything else for failure. Only the
 * low 8 bits of the result reach the dispatcher (-1 is seen as 255). */
typedef int (*UPDT_HOOK_ACTION)(void);

/* One row of a hook table; a row whose pfnAction is NULL ends the table. */
typedef struct _tag_UPDT_HOOK_ENTRY_ {
	uint32_t nBuildNumber;      /* 0: every installed build; N: installed builds up to N */
	UPDT_HOOK_ACTION pfnAction;
	uint32_t nType;             /* UPDT_HOOK_TYPE_SOFT or UPDT_HOOK_TYPE_HARD */
} UPDT_HOOK_ENTRY;

/* Reads the installed build and walks the pre-hook table (phase
 * UPDT_HOOK_PHASE_PRE) or the post-hook table (any other phase). 0, or in the
 * pre phase the exit status of the first failing hard pre-hook. */
int UPDTHookRun(int phase);

/* Walks the given table for the installed build as UPDTHookRun does with its
 * own tables. */
int UPDTHookTableRun(const UPDT_HOOK_ENTRY *pTable, int phase, uint32_t nInstalledBuild);

/* 0 when the entry does not apply to the installed build or its action
 * succeeded; otherwise the action's exit status, or -1 when no child could be
 * started (and for a NULL entry). */
int UPDTHookActionExecute(const UPDT_HOOK_ENTRY *pEntry, uint32_t nInstalledBuild);

/* Runs the entry's action in a child process with its standard streams on
 * "/dev/null" and waits for it. The child's exit status; -1 when the fork
 * failed, the child was ended by a signal or could not be waited for. */
int UPDTHookActionFork(const UPDT_HOOK_ENTRY *pEntry);

#ifdef __cplusplus
}
#endif
