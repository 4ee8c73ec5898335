// Helpers for tests that run inside the simulated appliance and look at its
// fixed files (update log, progress and message files, markers in /tmp).
#pragma once

#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace vos::test {

// Present only inside the simulated appliance; tests that write the
// appliance's fixed paths refuse to run anywhere else.
inline bool InAppliance()
{
	struct stat st;
	return stat("/.vos-sim", &st) == 0 && S_ISDIR(st.st_mode);
}

#define VOS_REQUIRE_APPLIANCE()                                                        \
	do {                                                                           \
		if (!vos::test::InAppliance())                                         \
			GTEST_SKIP() << "runs only inside the simulated appliance"; \
	} while (0)

inline std::optional<std::string> ReadFile(const std::string &path)
{
	std::ifstream in(path, std::ios::binary);
	if (!in)
		return std::nullopt;
	std::ostringstream out;
	out << in.rdbuf();
	return out.str();
}

inline void WriteFile(const std::string &path, const std::string &text)
{
	std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

// Lines of the update log appended after byte offset `from`, each checked to
// start with a "%Y/%m/%d %H:%M:%S" time and a tab, returned without them.
inline std::vector<std::string> UpdateLogLinesSince(size_t from)
{
	std::string log = ReadFile("/var/log/tavoupdate.log").value_or("");
	std::vector<std::string> texts;
	if (from > log.size())
		return texts;
	std::istringstream lines(log.substr(from));
	const std::regex stamped(R"(^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2}\t(.*)$)");
	std::string line;
	while (std::getline(lines, line)) {
		std::smatch m;
		if (std::regex_match(line, m, stamped))
			texts.push_back(m[1]);
		else
			texts.push_back("<unstamped> " + line);
	}
	return texts;
}

inline size_t UpdateLogSize() { return ReadFile("/var/log/tavoupdate.log").value_or("").size(); }

// The appliance's syslog as its receiver records it, one message a line:
// "<facility>.<priority> <tag>: <text>". The receiver writes asynchronously;
// a reader logs a marker of its own and waits for it, and since messages
// reach the receiver in the order they were sent, everything logged before
// the marker is on record by then. Needs the C library's syslog (do not
// combine with syslog_capture.h).
class ApplianceSyslog {
public:
	// Later reads return what is logged from now on.
	void Mark() { start_ = Sync(); }

	// Lines "<priority> <text>" logged since Mark(), e.g. "err updater.cpp:88
	// Start of the updater...".
	std::vector<std::string> Lines()
	{
		const size_t end = Sync();
		std::string record = ReadFile(kPath).value_or("").substr(0, end);
		std::vector<std::string> lines;
		std::istringstream in(record.substr(std::min(start_, record.size())));
		const std::regex entry(R"(^[a-z0-9]+\.([a-z]+) [^:]*: (.*)$)");
		std::string line;
		while (std::getline(in, line)) {
			std::smatch m;
			if (std::regex_match(line, m, entry) && m[2].str().rfind("vos-test-marker ", 0) != 0)
				lines.push_back(m[1].str() + " " + m[2].str());
		}
		return lines;
	}

	// True when a line "<priority> <unit>.cpp:<n> <text>" was logged since Mark().
	bool Has(const std::string &priority, const std::string &unit, const std::string &text)
	{
		for (const std::string &l : Lines()) {
			std::string head = priority + " " + unit + ".cpp:";
			if (l.rfind(head, 0) != 0)
				continue;
			size_t sp = l.find(' ', head.size());
			if (sp != std::string::npos && l.compare(sp + 1, std::string::npos, text) == 0)
				return true;
		}
		return false;
	}

	// True when any line logged since Mark() contains text.
	bool Mentions(const std::string &text)
	{
		for (const std::string &l : Lines())
			if (l.find(text) != std::string::npos)
				return true;
		return false;
	}

private:
	static constexpr const char *kPath = "/.vos-sim/out/syslog";

	size_t Sync()
	{
		// Unique across every reader of this process.
		static int seq = 0;
		const std::string marker = "vos-test-marker " + std::to_string(getpid()) + "-" + std::to_string(++seq);
		syslog(LOG_INFO, "%s", marker.c_str());
		for (int i = 0; i < 500; ++i) {
			std::string record = ReadFile(kPath).value_or("");
			size_t at = record.find(marker);
			if (at != std::string::npos)
				return record.rfind('\n', at) == std::string::npos ? 0 : record.rfind('\n', at) + 1;
			usleep(10000);
		}
		ADD_FAILURE() << "syslog marker never recorded";
		return 0;
	}

	size_t start_ = 0;
};

} // namespace vos::test
