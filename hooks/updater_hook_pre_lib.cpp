// Pre-update hook actions: virtual-machine cluster preparation, the
// high-availability peer notice and the PKI vault key migration.
#include "updater_hook_pre_lib.h"

#include <sodium.h>
#include <stdio.h>
#include <string.h>
#include <syslog.h>
#include <unistd.h>

#include "ccc.h"
#include "klibc.h"
#include "pki_vault.h"
#include "raii.hpp"
#include "sysinfo.h"

namespace {

// A stream on a program's output, closed (and the program waited for) with
// the process-execution registry.
using proc_stream = klibc::unique_handle<FILE *, nullptr, KLIBCProcPclose>;

constexpr const char kHaTool[] = "/usr/tavo/tavoha/sbin/tavoha";
constexpr const char kHaPackageInfo[] = "/var/packages/Duplexor/INFO";
constexpr const char kHaEventScript[] = "/tmp/ha/handle_ais.sh";
constexpr const char kHaRsyncPasswordOption[] = "--password-file=/usr/tavo/tavoha/etc/confsync/rsync.pw";
constexpr const char kHaPeerMessage[] = "UPDT_PRE";

// Inserts the "UPDT_PRE" branch before the event script's "STRUCT  " case
// label. The branch waits until this node has become standby during the
// update, then keeps the peer's busy flag cleared until this node is back
// online (checked about every ten seconds).
constexpr const char kHaEventScriptEdit[] =
	R"EXPR(/"STRUCT  ")/ i "UPDT_PRE")\nlog "[UPDT_PRE]"\n{\nwhile [ 1 ]; do\nif ([ -f /user@example.com ] || [ -f /upd@te_passv.pat ]) && [ "" != "$(/bin/crm status|grep standby|grep "\\<$($HA_PREFIX/sbin/tavoha --local-name)\\>")" ]; then\nbreak\nfi\nsleep 1\ndone\ncount=0\nwhile [ 1 ]; do\nif [ -f /tmp/ha/ha_remote_busy ]; then\n/bin/rm /tmp/ha/ha_remote_busy\nfi\nif [ $count -ge 10 ]; then\nif [ "" != "$(/bin/crm status|grep Online|grep "\\<$($HA_PREFIX/sbin/tavoha --local-name)\\>")" ]; then\nbreak\nfi\ncount=0\nelse\ncount=$(( count + 1 ))\nsleep 1\nfi\ndone\n}&\n;;)EXPR";

// Results of the cluster preparation as the update's exit statuses.
constexpr int kCccIncompatibleAbort = 56;
constexpr int kCccPrepareFailed = 57;
constexpr int kCccCriticalAbort = 58;

constexpr const char *kStalePkiLibraries[] = {
	"/var/packages/Containa/target/lib/libtavopki.so",
	"/var/packages/Containa/target/lib/libtavopki.so.6",
	"/var/packages/Hypervane/target/lib/libtavopki.so",
	"/var/packages/Hypervane/target/lib/libtavopki.so.6",
	"/var/packages/Postrix-Server/target/lib/libtavopki.so",
	"/var/packages/Postrix-Server/target/lib/libtavopki.so.6",
	"/var/packages/SwiftaServer/target/lib/libtavopki.so",
	"/var/packages/SwiftaServer/target/lib/libtavopki.so.6",
};

} // namespace

extern "C" int UPDTPreHookVMClusterPrepare(void)
{
	if (UPDTCccIsRunning() == 0)
		return 0;
	switch (UPDTCccUpgradePrepare()) {
	case 0:
	case 1:
		return 0;
	case 2:
		return kCccIncompatibleAbort;
	case 3:
		return kCccCriticalAbort;
	default:
		return kCccPrepareFailed;
	}
}

extern "C" int UPDTPreHookHANotifyPeer(void)
{
	if (ha_is_running() != 1 || ha_is_role_active() != 1)
		return 0;
	if (access(kHaPackageInfo, F_OK) == 0)
		return 0;

	{
		char szStatus[64] = {};
		proc_stream status(KLIBCProcPopen(kHaTool, "r", "--status", nullptr));
		if (!status || fscanf(status.get(), "%63s", szStatus) != 1) {
			KLIBC_LOG(LOG_ERR, "Failed to get HA status");
			return -1;
		}
		if (strcmp(szStatus, "healthy") != 0) {
			KLIBC_LOG(LOG_ERR, "HA is not healthy(%s), skip run pre hook", szStatus);
			return 0;
		}
	}

	char szRemoteName[1024] = {};
	{
		proc_stream name(KLIBCProcPopen(kHaTool, "r", "--remote-name", nullptr));
		if (!name || fscanf(name.get(), "%1023s", szRemoteName) != 1 || szRemoteName[0] == '\0') {
			KLIBC_LOG(LOG_ERR, "Failed to get remote host name");
			return -1;
		}
	}

	// This stream stays open until the hook ends.
	char szRemoteIp[1024] = {};
	proc_stream ip(KLIBCProcPopen(kHaTool, "r", "--remote-drbdip", nullptr));
	if (ip && KLIBCProcFgets(szRemoteIp, sizeof(szRemoteIp), ip.get()) != nullptr) {
		// The rsync destination needs the bare address, without the line end.
		szRemoteIp[strcspn(szRemoteIp, "\r\n")] = '\0';
	}
	if (!ip || szRemoteIp[0] == '\0') {
		KLIBC_LOG(LOG_ERR, "Failed to get remote drbd ip");
		return -1;
	}

	if (KLIBCProcExec("/bin/sed", "-i", kHaEventScriptEdit, kHaEventScript, nullptr) < 0) {
		KLIBC_LOG(LOG_ERR, "Failed to sed file: %s", kHaEventScript);
		return -1;
	}

	char szDest[1024];
	int cch = snprintf(szDest, sizeof(szDest), "root@%s::tavoha_root", szRemoteIp);
	// A cut destination would no longer name the peer's module.
	if (cch < 0 || static_cast<size_t>(cch) >= sizeof(szDest) ||
	    KLIBCProcExecl("/usr/bin/rsync", FORK_FLAGS_EXEC, "--port=874", "-ltsRcp", kHaRsyncPasswordOption,
	                   kHaEventScript, szDest, nullptr) != 0) {
		KLIBC_LOG(LOG_ERR, "Failed to sync the updated handle ais file to remote");
		return -1;
	}

	char szNode[1024];
	char szMesg[1024];
	int cchNode = snprintf(szNode, sizeof(szNode), "--node=%s", szRemoteName);
	snprintf(szMesg, sizeof(szMesg), "--mesg=%s", kHaPeerMessage);
	if (cchNode < 0 || static_cast<size_t>(cchNode) >= sizeof(szNode) ||
	    KLIBCProcExec("/bin/crm_node", szNode, szMesg, nullptr, nullptr) < 0) {
		KLIBC_LOG(LOG_ERR, "Failed to send ais to remote");
		return -1;
	}
	return 0;
}

extern "C" int UpdateTavoPKIVaultKey(void)
{
	if (sodium_init() == -1)
		return -1;

	int r = 0;
	if (!PKIVaultOpen()) {
		KLIBC_LOG(LOG_ERR, "UpdateTavoPKIVaultKey fail (open)");
		r = -1;
	} else if (PKIVaultIsNew()) {
		KLIBC_LOG(LOG_ERR, "new vault, skip update");
	} else {
		// The plaintext is PKI material: guarded memory, wiped on release.
		unsigned char *pVault = static_cast<unsigned char *>(sodium_malloc(PKI_VAULT_DATA_SIZE));
		klibc::scope_exit freeVault([pVault] { sodium_free(pVault); });
		if (pVault != nullptr)
			sodium_memzero(pVault, PKI_VAULT_DATA_SIZE);
		if (pVault == nullptr || !PKIVaultLoad(pVault, PKI_VAULT_DATA_SIZE)) {
			KLIBC_LOG(LOG_ERR, "UpdateTavoPKIVaultKey fail (load)");
			r = -1;
		} else if (!PKIVaultFlush(pVault, PKI_VAULT_DATA_SIZE)) {
			KLIBC_LOG(LOG_ERR, "UpdateTavoPKIVaultKey fail (flush)");
			r = -1;
		} else {
			// The packages' own copies of the library still use the old key;
			// most of them are not installed, so failures are expected.
			for (const char *szPath : kStalePkiLibraries)
				unlink(szPath);
		}
	}

	if (!PKIVaultClose())
		KLIBC_LOG(LOG_ERR, "UpdateTavoPKIVaultKey fail (close)");
	return r;
}
