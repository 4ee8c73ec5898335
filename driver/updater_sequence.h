// The update sequence, the default mode of the program (UPDTUpdateSequence),
// and its steps that stand on their own: the small update's identity check and
// the two clean-ups around the end of a run.
#pragma once

#include "klibc.h"

#ifdef __cplusplus
extern "C" {
#endif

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

/* The update directory's name when the program path has no directory part:
 * below gszTargetVolume. */
#define UPDT_DEFAULT_UPDATE_SUBDIR "upd@te"
/* Markers and programs an update may carry in its directory. */
#define UPDT_MANUTIL "updater_manutil"
#define UPDT_NO_FLASH_MARKER "noflashupdate"
#define UPDT_UBOOT_SCRIPT "uboot_do_upd.sh"

/* The script that dumps the PostgreSQL databases of old systems, and the
 * first installed build that no longer needs it. */
#define UPDT_PGSQL_DUMP_SCRIPT "/tmp/.@DDPGDUMP.sh"
#define UPDT_PGSQL_DUMP_LAST_BUILD 5873

/* The installed build whose failed updates reset the packages' upgrade
 * reason, and the reason they drop. */
#define UPDT_RESET_REASON_BUILD "7135"
#define UPDT_RESET_REASON_ENTRY "vos-upgrade"

/* A small update (-r) carries the platform identity of the system it fits:
 * 0 when the update's "unique" (gszUpdateDir/VERSION) equals the installed
 * one, else 12 (logged). */
int UPDTCheckSmallUpdateUnique(void);

/* After a failed update on an installed build of exactly "7135": removes
 * "vos-upgrade" from the custom config-info of every package service.
 * Failures are logged and skipped. */
void UPDTResetUpgradeReason(void);

/* On installed builds up to 5873, writes and runs the script that dumps the
 * PostgreSQL databases before the next boot upgrades them; the script is
 * removed afterwards in every case. Never fails the update (logged). */
void UPDTDumpPgsql(void);

#ifdef __cplusplus
}
#endif
