// Captures what the code under test sends to syslog, in the test program
// itself: the program's own syslog() takes the place of the C library's, so
// every diagnostic line can be checked word for word with its priority.
// Include in exactly one source file of a test program.
#pragma once

#include <stdarg.h>
#include <stdio.h>
#include <syslog.h>

#include <string>
#include <vector>

namespace vos::test {

struct SyslogLine {
	int priority;
	std::string text;
};

inline std::vector<SyslogLine> &CapturedSyslog()
{
	static std::vector<SyslogLine> lines;
	return lines;
}

// True when a line with this priority and exactly this text (after the
// "<file>:<line> " prefix, which must be present) was captured.
inline bool SyslogHas(int priority, const std::string &text)
{
	for (const SyslogLine &l : CapturedSyslog()) {
		size_t sp = l.text.find(' ');
		if (l.priority == priority && sp != std::string::npos && l.text.find(':') < sp &&
		    l.text.compare(sp + 1, std::string::npos, text) == 0)
			return true;
	}
	return false;
}

// The captured texts without their "<file>:<line> " prefix.
inline std::vector<std::string> SyslogTexts()
{
	std::vector<std::string> texts;
	for (const SyslogLine &l : CapturedSyslog()) {
		size_t sp = l.text.find(' ');
		texts.push_back(sp == std::string::npos ? l.text : l.text.substr(sp + 1));
	}
	return texts;
}

} // namespace vos::test

extern "C" void vsyslog(int priority, const char *fmt, va_list ap)
{
	char buf[8192];
	vsnprintf(buf, sizeof(buf), fmt, ap);
	vos::test::CapturedSyslog().push_back({LOG_PRI(priority), buf});
}

extern "C" void syslog(int priority, const char *fmt, ...)
{
	va_list ap;
	va_start(ap, fmt);
	vsyslog(priority, fmt, ap);
	va_end(ap);
}

extern "C" void __syslog_chk(int priority, int, const char *fmt, ...)
{
	va_list ap;
	va_start(ap, fmt);
	vsyslog(priority, fmt, ap);
	va_end(ap);
}
