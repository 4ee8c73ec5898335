// The list of the boot files an update directory holds.
#pragma once

#include <stddef.h>

#include "klibc.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Slot size of the name array of system_patch_file_get. */
#define TAVO_PATCH_NAME_SLOT 64

/* Lists the regular files of szDir except the system archive, its
 * companions, the checksum file and the signature files, one name per
 * 64-byte slot of rgszPathInfo (cbPathInfo bytes), *pnCount names.
 * 0; -1 a null argument or a size of 0; -5 the directory cannot be opened;
 * -7 the array is full. Names longer than a slot are skipped (logged). */
int system_patch_file_get(const char *szDir, char (*rgszPathInfo)[TAVO_PATCH_NAME_SLOT], size_t cbPathInfo,
			  int *pnCount);

#ifdef __cplusplus
}
#endif
