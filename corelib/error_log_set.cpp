// Appends one line to a log file and syncs it; the update log is written this way.
#include <unistd.h>

#include "klibc.h"
#include "raii.hpp"

namespace {
constexpr const char kModule[] = "error_log_set";
}

extern "C" int KLIBCErrorLogSet(const char *path, const char *text)
{
	if (!path || !text) {
		KLIBC_ERR_SET(KERR_BAD_PARAM, kModule);
		return -1;
	}
	klibc::unique_file fp(fopen(path, "a+"));
	if (!fp) {
		KLIBC_ERR_SET(KERR_OPEN, kModule);
		return -1;
	}
	if (fputs(text, fp.get()) < 0 || fputc('\n', fp.get()) == EOF) {
		KLIBC_ERR_SET(KERR_WRITE, kModule);
		return -1;
	}
	// The line is only written once the stream's buffer reaches the file: a
	// flush that fails (a full disk) is a failed write. The sync is best
	// effort.
	if (fflush(fp.get()) != 0) {
		KLIBC_ERR_SET(KERR_WRITE, kModule);
		return -1;
	}
	fsync(fileno(fp.get()));
	return 0;
}
