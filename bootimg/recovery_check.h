// The recovery check of main (-a), which looks at a system other than the
// running one.
#pragma once

#include "klibc.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Size of the recovery-check root argument, terminator included. */
#define UPDT_RECOVERY_ROOT_SIZE 32

/* Verifies the migration backup "<szRoot>/.tavo/patch" against its checksum
 * file; 0 when it matches, -1 otherwise. */
int UPDTRecoveryCheck(const char *szRoot);

#ifdef __cplusplus
}
#endif
