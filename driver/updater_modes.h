// Entry points of the modes that main dispatches to. Each returns the signed
// result that becomes the program's exit status (its low 8 bits).
#pragma once

#include "klibc.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Hook phases of UPDTHookRun: "pre" selects the pre-update table, any other
 * value the post-update table. */
#define UPDT_HOOK_PHASE_POST 0
#define UPDT_HOOK_PHASE_PRE 1

/* Per-run choices taken from the command line that the update sequence needs.
 * szProgramPath is the program's own path as started (first command-line
 * word); the sequence derives the update directory from it. */
typedef struct _tag_UPDT_RUN_CHOICES_ {
	const char *szProgramPath;
	BOOL bSmallUpdate;          /* -r: compare the platform identity only */
	BOOL bForceMigrationBackup; /* -i: migration backup even in a small update */
	BOOL bSilentReady;          /* -s: success ends with stage "S", not "R" */
	BOOL bDecompress;           /* -x: unpack the system archive when staging */
} UPDT_RUN_CHOICES;

/* The default mode: applies the update; 0 or the failure's result code. */
int UPDTUpdateSequence(const UPDT_RUN_CHOICES *pChoices);

/* -f: updates the factory partition from the current directory, retrying;
 * 0 after the first successful attempt, else the last attempt's result. */
int UPDTFactoryPartitionUpdateRetry(void);

/* -b: flashes the BIOS from the current directory; 0 when there was no image
 * or the flash worked, -1 on any failure. */
int UPDTBiosUpdate(void);

/* -p: the pre-update checks; 0 or 62. */
int UPDTPreCheck(void);

/* -k pre / -k post: runs the version hooks of the phase; 0, or in the pre
 * phase the exit status of the first failing hard pre-hook. */
int UPDTHookRun(int nPhase);

#ifdef __cplusplus
}
#endif
