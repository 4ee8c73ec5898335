// The backup of the boot partition's current files in "tavob@ckup" on the
// target volume, which protects them during an update, and its restore.
#pragma once

#include "boot_patch.h"
#include "klibc.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Backup directory name below gszTargetVolume. */
#define TAVO_BOOT_BACKUP_DIR "tavob@ckup"

/* Copies the boot partition's files ("/tmp/bootmnt") of every row the update
 * holds into gszTargetVolume/tavob@ckup, and flushes them to disk before it
 * returns. A row the boot partition lacks is skipped unless it is required (a
 * copy of it left by an earlier run is removed). 0; -1 when the directory
 * cannot be created, a required row or a file the boot partition holds
 * cannot be copied, or the copies cannot be made durable (logged). */
int TAVOBootBackupPatch(BOOT_PATCH_FILE *pTable, int nCount);

/* Puts back every row the update holds: the backup's copy when there is
 * one, else the file is removed from "/tmp/bootmnt" (it was new). Every row is
 * tried. 0; -1 when any row failed (logged). */
int TAVOBootRestorePatch(BOOT_PATCH_FILE *pTable, int nCount);

#ifdef __cplusplus
}
#endif
