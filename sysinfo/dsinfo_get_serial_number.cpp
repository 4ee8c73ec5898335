// The appliance's serial numbers as the kernel publishes them.
#include <fcntl.h>
#include <string.h>
#include <unistd.h>

#include "raii.hpp"
#include "sysinfo.h"

namespace {
constexpr const char kModule[] = "dsinfo_get_serial_number";
}

extern "C" int dsinfo_get_serial_number(char *szBuf, int32_t cbBuf, int32_t nSelector)
{
	if (!szBuf || cbBuf < 1) {
		KLIBC_ERR_SET(KERR_BAD_PARAM, kModule);
		return -1;
	}
	const char *szPath = nullptr;
	if (nSelector == SYSINFO_SERIAL)
		szPath = SYSINFO_SERIAL_PATH;
	else if (nSelector == SYSINFO_CUSTOM_SERIAL)
		szPath = SYSINFO_CUSTOM_SERIAL_PATH;
	else
		return -1;

	klibc::unique_fd fd(open(szPath, O_RDONLY | O_CLOEXEC));
	if (!fd)
		return -1;
	char szSerial[SYSINFO_SERIAL_MAX + 1] = {};
	ssize_t n = read(fd.get(), szSerial, SYSINFO_SERIAL_MAX);
	if (n < 0)
		return -1;
	szSerial[n] = '\0';
	size_t cb = strlen(szSerial);
	if (cb > 0 && szSerial[cb - 1] == '\n')
		szSerial[--cb] = '\0';

	if (cb < static_cast<size_t>(cbBuf)) {
		memcpy(szBuf, szSerial, cb + 1);
		return 0;
	}
	// A serial cut short would pass for another appliance's: hand back
	// nothing and say so.
	memset(szBuf, 0, static_cast<size_t>(cbBuf));
	KLIBC_ERR_SET(KERR_BAD_PARAM, kModule);
	return -1;
}
