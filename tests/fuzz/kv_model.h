// A plain model of the key-value line format, written straight from the
// format's rules, that the key-value fuzz targets hold the library against.
#pragma once

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kvmodel {

// Space, tab, CR and LF, then one pair of double quotes enclosing the rest.
inline std::string_view Trim(std::string_view s)
{
	constexpr std::string_view kSpace = " \t\r\n";
	size_t b = s.find_first_not_of(kSpace);
	if (b == std::string_view::npos)
		return {};
	size_t e = s.find_last_not_of(kSpace);
	s = s.substr(b, e - b + 1);
	if (s.size() >= 2 && s.front() == '"' && s.back() == '"')
		s = s.substr(1, s.size() - 2);
	return s;
}

// One line of a file, its "\n" included when it has one.
inline std::vector<std::string_view> Lines(std::string_view text)
{
	std::vector<std::string_view> lines;
	while (!text.empty()) {
		size_t nl = text.find('\n');
		size_t len = nl == std::string_view::npos ? text.size() : nl + 1;
		lines.push_back(text.substr(0, len));
		text.remove_prefix(len);
	}
	return lines;
}

struct Parsed {
	bool carries = false;
	std::optional<std::string_view> value;
	std::string_view keyText; // up to the "=" that ends the key field
};

// What a line says about key. The library sees a line as a C string, so a
// NUL byte ends it.
inline Parsed Parse(std::string_view line, std::string_view key)
{
	Parsed p;
	line = line.substr(0, std::min(line.size(), line.find('\0')));
	if (line.empty() || line[0] == ';' || line[0] == '#')
		return p;
	size_t start = line.find_first_not_of('=');
	if (start == std::string_view::npos)
		return p;
	size_t end = line.find('=', start);
	std::string_view field = line.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
	if (Trim(field) != key)
		return p;
	p.carries = true;
	if (end == std::string_view::npos) {
		p.keyText = line;
		if (!p.keyText.empty() && p.keyText.back() == '\n')
			p.keyText.remove_suffix(1);
		return p;
	}
	p.keyText = line.substr(0, end);
	std::string_view rest = line.substr(end + 1);
	if (!rest.empty() && rest.back() == '\n')
		rest.remove_suffix(1);
	if (!rest.empty())
		p.value = Trim(rest);
	return p;
}

// A scratch directory of this process, removed with its files at exit. On
// tmpfs when there is one: the writer syncs every file it writes.
inline const char *ScratchDir()
{
	// A plain array: it is still there when the exit handler runs.
	static char szDir[64];
	if (szDir[0] == '\0') {
		snprintf(szDir, sizeof(szDir), "%s/kv_fuzz.XXXXXX", access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp");
		if (!mkdtemp(szDir))
			abort();
		atexit([] {
			char szPath[96];
			for (const char *name : {"read.conf", "write.conf"}) {
				snprintf(szPath, sizeof(szPath), "%s/%s", szDir, name);
				unlink(szPath);
			}
			rmdir(szDir);
		});
	}
	return szDir;
}

} // namespace kvmodel
