// The post-update hook actions; same contract as the pre-update ones.
#pragma once

#ifdef __cplusplus
extern "C" {
#endif

/* Rolls back the virtual-machine cluster's update preparation. 0 when there
 * is no cluster or the rollback ran; -1 when it failed. */
int UPDTPostHookVMClusterRollback(void);

#ifdef __cplusplus
}
#endif
