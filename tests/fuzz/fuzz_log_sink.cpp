// The log sink of the fuzz targets. Where no log daemon listens on /dev/log
// (a build machine, CI), the C library opens a socket, fails to connect it
// and closes it again for every line the code under test logs; a parser fed
// bad input logs on nearly every run, so that alone took over half of the
// volume-table target's time. The targets log here instead: every line is still formatted
// (a bad format argument still meets the sanitizers' printf checks) and then
// dropped. On the appliance the daemon listens and the real syslog() stays
// connected, so this is also closer to what the code meets there.
#include <stdarg.h>
#include <stdio.h>
#include <syslog.h>

namespace {

void Format(const char *format, va_list ap)
{
	char line[2048];
	vsnprintf(line, sizeof(line), format, ap);
}

} // namespace

extern "C" {

void openlog(const char *, int, int) {}
void closelog(void) {}

void vsyslog(int, const char *format, va_list ap)
{
	Format(format, ap);
}

void syslog(int, const char *format, ...)
{
	va_list ap;
	va_start(ap, format);
	Format(format, ap);
	va_end(ap);
}

// The fortified entry points, for builds with _FORTIFY_SOURCE.
void __vsyslog_chk(int, int, const char *format, va_list ap)
{
	Format(format, ap);
}

void __syslog_chk(int, int, const char *format, ...)
{
	va_list ap;
	va_start(ap, format);
	Format(format, ap);
	va_end(ap);
}

} // extern "C"
