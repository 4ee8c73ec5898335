// Flushing a copy of the boot files, or of the staged system, to disk: the
// backup before the boot partition is written, the staged files before the
// update reports success.
#pragma once

#include "klibc.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Flushes one file (bDirectory FALSE) or directory to disk; a symbolic link
 * at szPath is not followed (none of the copies holds one of ours). TRUE when
 * done; FALSE logged with the path. */
BOOL TAVOPathSync(const char *szPath, BOOL bDirectory);

#ifdef __cplusplus
}
#endif
