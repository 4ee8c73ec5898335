// Modes that this build does not carry yet. Each says so plainly on standard
// error and in syslog and fails, so nobody mistakes it for a run that worked.
// A mode's real implementation replaces its entry here.
#include <stdio.h>

#include "updater_modes.h"

namespace {
int NotAvailable(const char *szMode)
{
	KLIBC_LOG(LOG_ERR, "%s is not available in this build", szMode);
	fprintf(stderr, "updater: %s is not available in this build\n", szMode);
	return -1;
}
} // namespace

extern "C" int UPDTPreCheck(void) { return NotAvailable("the pre-update check"); }
