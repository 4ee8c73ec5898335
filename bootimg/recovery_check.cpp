// The recovery check (-a): the migration backup on a system's root verified
// against its checksum file.
//
// A mode of the program: its lines name the program's own unit.
#define KLIBC_LOG_UNIT "updater.cpp"

#include "recovery_check.h"

#include <stdio.h>

#include "checksum_file.h"

extern "C" int UPDTRecoveryCheck(const char *szRoot)
{
	char szPatchDir[1024];
	snprintf(szPatchDir, sizeof(szPatchDir), "%s/.tavo/patch", szRoot ? szRoot : "");
	if (TAVOBootVerifyPatch(szPatchDir) != 0) {
		KLIBC_LOG(LOG_ERR, "fail to verify recover patch at %s", szPatchDir);
		return -1;
	}
	return 0;
}
