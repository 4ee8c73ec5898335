// Captures what the code under test sends to syslog, in the test program
// itself: the program's own syslog() takes the place of the C library's, so
// every diagnostic line can be checked word for word with its priority and
// facility. Include in exactly one source file of a program. Thread-safe.
//
// Every line is formatted as the C library would (a bad format argument still
// meets the sanitizers' printf checks) and kept, or dropped after formatting
// when the program calls KeepSyslog(false) (the fuzz targets, which log on
// nearly every run). No socket is ever opened.
//
// Programs that read the simulated appliance's syslog receiver instead
// (ApplianceSyslog in appliance_files.h) need the C library's syslog and do
// not include this.
#pragma once

#include <stdarg.h>
#include <stdio.h>
#include <syslog.h>

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

namespace vos::test {

struct SyslogLine {
	int priority; // LOG_EMERG ... LOG_DEBUG
	int facility; // LOG_KERN (0), LOG_USER, LOG_AUTH, ... as given by the caller
	std::string text; // as formatted, "<file>:<line> " prefix included
};

namespace syslog_detail {
inline std::mutex mutex;
inline std::vector<SyslogLine> lines;
inline std::atomic<bool> keep{true};

inline void Record(int priority, const char *fmt, va_list ap)
{
	char buf[8192];
	vsnprintf(buf, sizeof(buf), fmt, ap);
	if (!keep.load(std::memory_order_relaxed))
		return;
	std::lock_guard<std::mutex> lock(mutex);
	lines.push_back({LOG_PRI(priority), priority & LOG_FACMASK, buf});
}
} // namespace syslog_detail

// Whether captured lines are kept (the default) or dropped once formatted.
inline void KeepSyslog(bool keep) { syslog_detail::keep = keep; }

inline void ClearSyslog()
{
	std::lock_guard<std::mutex> lock(syslog_detail::mutex);
	syslog_detail::lines.clear();
}

// The lines captured since the start or the last ClearSyslog(), in order.
inline std::vector<SyslogLine> SyslogLines()
{
	std::lock_guard<std::mutex> lock(syslog_detail::mutex);
	return syslog_detail::lines;
}

// The text of a line without its "<file>:<line> " prefix (unchanged when it
// has none).
inline std::string SyslogMessage(const SyslogLine &l)
{
	size_t sp = l.text.find(' ');
	bool prefixed = sp != std::string::npos && l.text.find(':') < sp;
	return prefixed ? l.text.substr(sp + 1) : l.text;
}

// True when a line with this priority and exactly this text (after the
// "<file>:<line> " prefix, which must be present) was captured.
inline bool SyslogHas(int priority, const std::string &text)
{
	for (const SyslogLine &l : SyslogLines()) {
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
	for (const SyslogLine &l : SyslogLines()) {
		size_t sp = l.text.find(' ');
		texts.push_back(sp == std::string::npos ? l.text : l.text.substr(sp + 1));
	}
	return texts;
}

// The captured texts as logged, prefix included.
inline std::vector<std::string> SyslogRawTexts()
{
	std::vector<std::string> texts;
	for (const SyslogLine &l : SyslogLines())
		texts.push_back(l.text);
	return texts;
}

} // namespace vos::test

extern "C" {

void openlog(const char *, int, int) {}
void closelog(void) {}

void vsyslog(int priority, const char *fmt, va_list ap)
{
	vos::test::syslog_detail::Record(priority, fmt, ap);
}

void syslog(int priority, const char *fmt, ...)
{
	va_list ap;
	va_start(ap, fmt);
	vos::test::syslog_detail::Record(priority, fmt, ap);
	va_end(ap);
}

// The fortified entry points, for builds with _FORTIFY_SOURCE.
void __vsyslog_chk(int priority, int, const char *fmt, va_list ap)
{
	vos::test::syslog_detail::Record(priority, fmt, ap);
}

void __syslog_chk(int priority, int, const char *fmt, ...)
{
	va_list ap;
	va_start(ap, fmt);
	vos::test::syslog_detail::Record(priority, fmt, ap);
	va_end(ap);
}

} // extern "C"
