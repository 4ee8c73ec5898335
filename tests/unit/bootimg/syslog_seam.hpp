// Link-time seam for syslog: a test program that includes this header (in one
// source file) receives every diagnostic line the code under test writes,
// formatted, instead of sending it to the system log.
#pragma once

#include <stdarg.h>
#include <stdio.h>

#include <mutex>
#include <string>
#include <vector>

namespace syslog_seam {

struct Line {
	int prio;
	std::string text;
};

inline std::mutex g_mutex;
inline std::vector<Line> g_lines;

inline void Clear()
{
	std::lock_guard<std::mutex> lock(g_mutex);
	g_lines.clear();
}

inline std::vector<Line> Lines()
{
	std::lock_guard<std::mutex> lock(g_mutex);
	return g_lines;
}

// Texts of the captured lines, in order.
inline std::vector<std::string> Texts()
{
	std::vector<std::string> texts;
	for (const Line &l : Lines())
		texts.push_back(l.text);
	return texts;
}

inline void Record(int prio, const char *fmt, va_list ap)
{
	char buf[4096];
	vsnprintf(buf, sizeof(buf), fmt, ap);
	std::lock_guard<std::mutex> lock(g_mutex);
	g_lines.push_back({prio & 7, buf});
}

} // namespace syslog_seam

extern "C" void syslog(int prio, const char *fmt, ...)
{
	va_list ap;
	va_start(ap, fmt);
	syslog_seam::Record(prio, fmt, ap);
	va_end(ap);
}

extern "C" void __syslog_chk(int prio, int, const char *fmt, ...)
{
	va_list ap;
	va_start(ap, fmt);
	syslog_seam::Record(prio, fmt, ap);
	va_end(ap);
}
