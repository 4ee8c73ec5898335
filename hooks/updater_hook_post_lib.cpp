// Post-update hook actions.
#include "updater_hook_post_lib.h"

#include <syslog.h>

#include "ccc.h"
#include "klibc.h"

extern "C" int UPDTPostHookVMClusterRollback(void)
{
	// With no cluster running there is nothing to roll back, so the hook succeeds.
	if (UPDTCccIsRunning() == 0)
		return 0;
	int r = UPDTCccPrepareRollback();
	if (r != 0) {
		KLIBC_LOG(LOG_ERR, "Failed to rollback upgrade prepare, ret: %d", r);
		// Any nonzero result becomes -1, which the dispatcher sees as exit status 255 and only
		// logs.
		return -1;
	}
	return 0;
}
