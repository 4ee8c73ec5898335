// The boot file set (what an update may bring for the boot partition) and its
// installation onto the mounted boot partition.
//
// Except UPDTBootFileRemove, the operations expect the boot partition mounted
// at "/tmp/bootmnt" under the boot lock and the update directory as the
// current directory.
#pragma once

#include <stdint.h>

#include "klibc.h"

#ifdef __cplusplus
extern "C" {
#endif

/* One row of the boot file set. */
typedef struct _tag_BOOT_PATCH_FILE_ {
	const char *szBootName;  /* name on the boot partition, in the backup and in checksum lines */
	const char *szPatchName; /* name in the update directory and when copied */
	int64_t llSize;          /* bytes allocated (512 x blocks), set by TAVOBootInitPatch */
	BOOL blExist;            /* the update holds the file, set by TAVOBootInitPatch */
	BOOL blRequired;         /* the update must hold the file */
} BOOT_PATCH_FILE;

#define BOOT_PATCH_FILE_COUNT 8

/* The boot file set, in its fixed order. Callers work on a copy. */
extern const BOOT_PATCH_FILE gBootPatchFiles[BOOT_PATCH_FILE_COUNT];

/* Matches the current directory against the table: blExist and llSize of
 * each row (the size of the boot partition's copy when the update lacks the
 * file). 0; -1 when a required file is missing or a file cannot be
 * examined (logged). */
int TAVOBootInitPatch(BOOT_PATCH_FILE *pTable, int nCount);

/* Copies the rows the update holds onto "/tmp/bootmnt", removes the ones that
 * must not stay there, and rebuilds the boot partition's checksum file from
 * the update's lines (kept as it was in a small update). 0 installed; -1, or
 * the version reader's result code when the installed system's or the
 * update's version cannot be read. A failure leaves the partition partly
 * written; the caller restores it. */
int TAVOBootInstallPatch(BOOT_PATCH_FILE *pTable, int nCount, BOOL blSmallUpdate);

/* Mounts the boot partition, removes szName from it if present, unmounts.
 * 0, the positive shell status of a failed removal (logged), or -1 when the
 * partition cannot be mounted. */
int UPDTBootFileRemove(const char *szName);

#ifdef __cplusplus
}
#endif
