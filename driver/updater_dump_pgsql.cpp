// The database dump that old systems need before the next boot upgrades
// their PostgreSQL: a fixed script written to /tmp and run with /bin/sh.
#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "raii.hpp"
#include "sysinfo.h"
#include "updater_sequence.h"

namespace {

// Every line ends with a blank before its newline; the appliance's other
// tools write the script the same way.
constexpr const char kScript[] =
	"#!/bin/sh \n"
	"_PGDATA=/var/services/pgsql \n"
	"PGDATA=\"`/usr/bin/readlink ${_PGDATA}`\" \n"
	"if [ -f /usr/tavo/etc.defaults/rc.sysv/S20pgsql.sh ]; then \n"
	"\tPGSQL_SCRIPT=\"/usr/tavo/etc.defaults/rc.sysv/S20pgsql.sh\" \n"
	"else \n"
	"\tPGSQL_SCRIPT=\"/usr/tavo/etc.defaults/rc.sysv/pgsql.sh\" \n"
	"fi \n"
	"${PGSQL_SCRIPT} start \n"
	"/usr/bin/pg_dumpall -U postgres --disable-triggers -f ${PGDATA}/pgsql-32bit.sql > "
	"${PGDATA}/pg_upgrade_dump.log 2>&1 \n"
	"${PGSQL_SCRIPT} stop \n";
static_assert(sizeof(kScript) - 1 == 431, "the dump script is 431 bytes");

// Writes the script afresh: whatever stands at the fixed name (a file or a
// link somebody planted) is removed first, and the new file is created only
// if nothing took its place, readable by root alone. True when all of it was
// written.
bool WriteScript()
{
	if (unlink(UPDT_PGSQL_DUMP_SCRIPT) != 0 && errno != ENOENT)
		return false;
	klibc::unique_fd fd(
		open(UPDT_PGSQL_DUMP_SCRIPT, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, S_IRUSR | S_IWUSR));
	if (!fd)
		return false;
	const size_t cbScript = sizeof(kScript) - 1;
	ssize_t n = write(fd.get(), kScript, cbScript);
	if (n != static_cast<ssize_t>(cbScript)) {
		if (n >= 0)
			errno = EIO;
		return false;
	}
	return fd.close() == 0;
}

} // namespace

extern "C" void UPDTDumpPgsql(void)
{
	char szBuild[256] = {};
	if (installed_build_get(szBuild, sizeof(szBuild)) <= 0) {
		KLIBC_LOG(LOG_ERR, "Failed to get build number");
	} else if (strtol(szBuild, nullptr, 10) > UPDT_PGSQL_DUMP_LAST_BUILD) {
		unlink(UPDT_PGSQL_DUMP_SCRIPT);
		return;
	} else if (!WriteScript()) {
		KLIBC_LOG(LOG_ERR, "failed to create script for upgrading PostgreSQL [%m]");
	} else {
		if (KLIBCFileExist(UPDT_PGSQL_DUMP_SCRIPT) &&
		    KLIBCProcExec("/bin/sh", UPDT_PGSQL_DUMP_SCRIPT, NULL, NULL, NULL) == 0) {
			unlink(UPDT_PGSQL_DUMP_SCRIPT);
			return;
		}
		KLIBC_LOG(LOG_ERR, "failed to dump database" KLIBC_ERR_FMT, KLIBC_ERR_ARGS);
	}
	unlink(UPDT_PGSQL_DUMP_SCRIPT);
	KLIBC_LOG(LOG_ERR, "Failed to dump pgsql database.");
}
