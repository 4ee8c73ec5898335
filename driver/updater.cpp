// The update program: start steps, the usage text and the choice of mode.
#include "updater.h"

#include <errno.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "sysinfo.h"
#include "bios_update.h"
#include "disk_check.h"
#include "factory_update.h"
#include "pre_update_check.h"
#include "updater_cmdline.h"
#include "updater_log.h"
#include "updater_settings.h"

namespace {

// Shown by -h after the notice line; the options the upgrade service passes
// on its own (-s, -p, -i, -r, -l) are not advertised.
constexpr const char *kUsage[] = {
	"updater [-h] [[-g][-v vol][-x]] [-d vol] [-a] [-k type]",
	" -g: for group update",
	" -v: specify an avaible volume for upgrade task.",
	" -x: decompress hda1.tgz to TavoUpgrade.tar, default to mv hda1.tgz to TavoUpgrade.tar.gz",
	" -d: specify an upd@ter path and check version of system on disk.",
	" -a: check the recover patch is available or not.",
	" -k: execute pre/post hook",
	" -f: update factory partition.",
	" -b: update bios.",
};

// A network install boots from a ramdisk without this file.
constexpr const char kInitrd[] = "/initrd";
constexpr const char kDisableNcqScript[] = "/usr/tavo/etc/rc.d/J30DisableNCQ.sh";

int Usage()
{
	updater_build_notice_print();
	for (const char *szLine : kUsage)
		printf("%s\n", szLine);
	return 0;
}

// Enters gszUpdateDir for -f and -b; false (logged) when it cannot be entered.
bool EnterUpdateDir(const UpdtCommandLine &cmd)
{
	if (cmd.action != UpdtAction::DirMissing && chdir(gszUpdateDir) == 0)
		return true;
	int nErr = cmd.action == UpdtAction::DirMissing ? ENOENT : errno;
	KLIBC_LOG(LOG_ERR, "fail to chdir, errno = %d, %s", nErr, strerror(nErr));
	return false;
}

int RunSelectedMode(const UpdtCommandLine &cmd)
{
	if (access(kInitrd, F_OK) != 0)
		gbNetworkInstall = TRUE;

	if (gbNetworkInstall) {
		if (access(kDisableNcqScript, F_OK) == 0 && system(kDisableNcqScript) == 0)
			KLIBC_LOG(LOG_ERR, "Disable NCQ done");
		if (cmd.bDiskCheck)
			return UPDTDiskCheck();
		if (cmd.bRecoveryCheck)
			return UPDTRecoveryCheck(cmd.szRecoveryRoot);
		// Pre-checks and hooks belong to a running system, not to the
		// installer's ramdisk.
		return UPDTUpdateSequence(&cmd.choices);
	}

	if (cmd.bDiskCheck) {
		KLIBC_LOG(LOG_ERR, "Bad parameters: is network install: %d", 0);
		return -1;
	}
	if (cmd.bRecoveryCheck)
		return UPDTRecoveryCheck(cmd.szRecoveryRoot);
	if (cmd.bPreCheck)
		return UPDTPreCheck();
	if (cmd.bHook)
		return UPDTHookRun(cmd.nHookPhase);
	return UPDTUpdateSequence(&cmd.choices);
}

// What the upgrade service may hand down and the program must not keep: an
// ignored SIGCHLD (it survives exec) makes the kernel reap every child, so no
// exit status could be collected and every wait fails; an umask of 0 would
// leave root's files under /tmp writable by everyone.
void ResetInheritedState()
{
	struct sigaction dfl = {};
	dfl.sa_handler = SIG_DFL;
	sigemptyset(&dfl.sa_mask);
	sigaction(SIGCHLD, &dfl, nullptr);
	umask(022);
}

} // namespace

extern "C" int UPDTMain(int argc, char **argv)
{
	ResetInheritedState();
	gbSupportEmmcBoot = conf_key_is_yes("support_emmc_boot") ? TRUE : FALSE;
	KLIBC_LOG(LOG_ERR, "Start of the updater...");
	UPDTLog("Start of the update...");

	const UpdtCommandLine cmd = UPDTParseCommandLine(argc, argv);
	switch (cmd.action) {
	case UpdtAction::Usage:
		return Usage();
	case UpdtAction::FactoryUpdate:
	case UpdtAction::BiosUpdate:
	case UpdtAction::DirMissing:
		if (!EnterUpdateDir(cmd))
			return 3;
		if (cmd.action == UpdtAction::FactoryUpdate)
			return UPDTFactoryPartitionUpdateRetry();
		if (UPDTBiosUpdate() == -1) {
			KLIBC_LOG(LOG_ERR, "fail to upgrade BIOS");
			return 21;
		}
		return 0;
	case UpdtAction::BadHookPhase:
		KLIBC_LOG(LOG_ERR, "updater: invalid option for -k [pre/post]");
		UPDTProgressSet(UPDT_STAGE_ANALYZE, -21);
		return -1;
	case UpdtAction::BadOption:
		KLIBC_LOG(LOG_ERR, "updater: invalid option [%c]", cmd.cBadOption);
		UPDTProgressSet(UPDT_STAGE_ANALYZE, -21);
		return -1;
	case UpdtAction::Run:
		break;
	}
	return RunSelectedMode(cmd);
}
