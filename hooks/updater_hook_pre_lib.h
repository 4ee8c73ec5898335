// The pre-update hook actions. Each takes no arguments, runs in a child
// process of the dispatcher with its standard streams on "/dev/null", reports
// through syslog and returns 0 for success.
#pragma once

#ifdef __cplusplus
extern "C" {
#endif

/* Prepares a running virtual-machine cluster for the update. 0 when there is
 * nothing to do or the cluster is ready; 56, 57 or 58 when the update must not
 * go on (the same results the update sequence gives for these cases). */
int UPDTPreHookVMClusterPrepare(void);

/* On the active node of a healthy high-availability pair without the
 * high-availability package: adds the "UPDT_PRE" branch to the pair's event
 * script, copies the script to the peer and tells the peer. 0 (nothing to do,
 * pair not healthy, or peer told) or -1. */
int UPDTPreHookHANotifyPeer(void);

/* Re-encrypts the PKI vault from the legacy key to the new key and removes
 * the packages' stale copies of the PKI library. 0 (migrated, or already new)
 * or -1. */
int UpdateTavoPKIVaultKey(void);

#ifdef __cplusplus
}
#endif
