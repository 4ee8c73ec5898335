// The disk check of main (-d), which looks at the system on the system
// partition rather than the running one.
#pragma once

#include "klibc.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Checks the system found on the system partition (mounted at "/tmpRoot")
 * against the update whose VERSION file lies in gszTargetVolume. 0 when the
 * disk has no readable system or the update may be applied on top of it; 5
 * when the partition cannot be mounted; else the version check's result
 * code. */
int UPDTDiskCheck(void);

#ifdef __cplusplus
}
#endif
