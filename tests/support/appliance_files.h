// Helpers for tests that run inside the simulated appliance and look at its
// fixed files (update log, progress and message files, markers in /tmp).
#pragma once

#include <sys/stat.h>
#include <unistd.h>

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

} // namespace vos::test
