// Copies that protect the boot files during an update: the backup of the boot
// partition's current files in "tavob@ckup" on the target volume with its
// restore, and the migration copy of the update's own boot files, with their
// checksum lines, in "/.tavo/patch" on the system partition.
#pragma once

#include <stddef.h>

#include "boot_patch.h"
#include "klibc.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Backup directory name below gszTargetVolume. */
#define TAVO_BOOT_BACKUP_DIR "tavob@ckup"
/* Migration directory below the mounted system partition. */
#define TAVO_MIGRATION_DIR "/.tavo/patch"
/* Slot size of the name array of system_patch_file_get. */
#define TAVO_PATCH_NAME_SLOT 64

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

/* Lists the regular files of szDir except the system archive, its
 * companions, the checksum file and the signature files, one name per
 * 64-byte slot of rgszPathInfo (cbPathInfo bytes), *pnCount names.
 * 0; -1 a null argument or a size of 0; -5 the directory cannot be opened;
 * -7 the array is full. Names longer than a slot are skipped (logged). */
int system_patch_file_get(const char *szDir, char (*rgszPathInfo)[TAVO_PATCH_NAME_SLOT], size_t cbPathInfo,
			  int *pnCount);

/* Copies the update's boot files (current directory) and their checksum
 * lines into "/tmpRoot/.tavo/patch" on the system partition, mounting and
 * unmounting it. 0; -1 on failure (logged). */
int UPDTBackupForMigration(void);

#ifdef __cplusplus
}
#endif
