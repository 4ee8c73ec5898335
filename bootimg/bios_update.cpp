// The BIOS flash with the vendor's Linux tool.
#include "bios_update.h"

#include <errno.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/utsname.h>
#include <syslog.h>
#include <unistd.h>

#include <string>

#include "sysinfo.h"
#include "updater_exec.h"
#include "updater_log.h"

namespace {

constexpr const char kModule[] = "bios_update";
constexpr const char kMemDevice[] = "/dev/mem";
// Exit statuses of the flash tool that mean the image is in place.
constexpr int kToolDone = 0;
constexpr int kToolDoneNeedsRestart = 4;

bool Exists(const char *szPath) { return access(szPath, F_OK) == 0; }

// Checks run cheapest first: no image means 0 with nothing touched, while a missing model, kernel
// name, tool file or module means -1 before the flash is attempted. The module loaded here is
// unloaded by UPDTBiosUpdate, not by this function.
int Flash()
{
	if (!Exists(TAVO_BIOS_IMAGE)) {
		KLIBC_LOG(LOG_ERR, "No image provided, skip BIOS updating. System updating sequence continue...\n");
		return 0;
	}
	char szModel[32];
	if (hw_version_get(szModel, sizeof(szModel)) != 0) {
		KLIBC_LOG(LOG_ERR, "Failed to get model");
		return -1;
	}
	struct utsname uts;
	if (uname(&uts) != 0) {
		KLIBC_LOG(LOG_ERR, "fail to get architecture type");
		return -1;
	}
	// Unlike the tool, its ini and the image, which are looked up relative to the current
	// directory, the module has an absolute path.
	const std::string modulePath = std::string("/lib/modules/") + TAVO_BIOS_MODULE;
	if (!Exists(TAVO_BIOS_TOOL_INI) || !Exists(TAVO_BIOS_TOOL) || !Exists(modulePath.c_str())) {
		KLIBC_LOG(LOG_ERR, "Bios upgrade needed file not exist, skip BIOS updating");
		UPDTCauseSet("%s, %s or %s is missing", TAVO_BIOS_TOOL_INI, TAVO_BIOS_TOOL, modulePath.c_str());
		return -1;
	}
	// The tool reaches the firmware through the memory device.
	if (mknod(kMemDevice, S_IFCHR | 0640, makedev(1, 1)) != 0 && errno != EEXIST) {
		KLIBC_LOG(LOG_ERR, "fail to mknod /dev/mem, errno=%d", errno);
		return -1;
	}
	if (KLIBCProcExec("/sbin/insmod", modulePath.c_str(), NULL, NULL, NULL) != 0) {
		KLIBC_LOG(LOG_ERR, "insert module failed!");
		UPDTCauseSet("the module %s cannot be loaded", modulePath.c_str());
		return -1;
	}
	// With the header's names this runs "./H2OFFT-Lx64 bios.ROM -BIOS -ALL -N" through the shell,
	// from the current directory.
	const std::string cmd = std::string("./") + TAVO_BIOS_TOOL + " " + TAVO_BIOS_IMAGE + " -BIOS -ALL -N";
	const int nStatus = UPDTShellStatus(cmd.c_str());
	// Any other status, including one from a shell that could not start the tool, fails the flash.
	if (nStatus == kToolDone || nStatus == kToolDoneNeedsRestart)
		return 0;
	KLIBC_ERR_SET(KERR_CHILD, kModule);
	KLIBC_LOG(LOG_ERR, "%s failed! %d", cmd.c_str(), nStatus);
	UPDTCauseSet("the flash tool %s ended with status %d", TAVO_BIOS_TOOL, nStatus);
	return -1;
}

} // namespace

int UPDTBiosUpdate(void)
{
	const int nResult = Flash();
	// Loaded or not, the module must not stay.
	KLIBCProcExec("/sbin/rmmod", TAVO_BIOS_MODULE_NAME, NULL, NULL, NULL);
	// The rmmod outcome is ignored, so the caller sees only the flash's result.
	return nResult;
}
