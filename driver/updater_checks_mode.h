// The two check modes of main that look at a system other than the running
// one: the disk check (-d) and the recovery check (-a).
#pragma once

#include "klibc.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Mount point of the system partition while the disk check looks at it. */
#define UPDT_ROOT_MOUNT_POINT "/tmpRoot"
/* Size of the recovery-check root argument, terminator included. */
#define UPDT_RECOVERY_ROOT_SIZE 32

/* Checks the system found on the system partition against the update whose
 * VERSION file lies in gszTargetVolume. 0 when the disk has no readable
 * system or the update may be applied on top of it; 5 when the partition
 * cannot be mounted; else the version check's result code. */
int UPDTDiskCheck(void);

/* Verifies the migration backup "<szRoot>/.tavo/patch" against its checksum
 * file; 0 when it matches, -1 otherwise. */
int UPDTRecoveryCheck(const char *szRoot);

#ifdef __cplusplus
}
#endif
