// The migration copy of the update's own boot files, with their checksum
// lines, in "/.tavo/patch" on the system partition.
#pragma once

#include <stddef.h>

#include "klibc.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Migration directory below the mounted system partition. */
#define TAVO_MIGRATION_DIR "/.tavo/patch"

/* Copies the update's boot files (current directory) and their checksum
 * lines into "/tmpRoot/.tavo/patch" on the system partition, mounting and
 * unmounting it. 0; -1 on failure (logged). */
int UPDTBackupForMigration(void);

#ifdef __cplusplus
}
#endif
