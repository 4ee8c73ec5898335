// Key-value writer: a value that is set reads back identical, the file is
// exactly the old one with the key's first line replaced and its later lines
// dropped (or the entry appended), and nothing else is left in the directory.
#include <dirent.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "klibc.h"
#include "tests/fuzz/kv_model.h"

namespace {

void Check(bool ok, const char *what)
{
	if (!ok) {
		fprintf(stderr, "kv_write: %s\n", what);
		abort();
	}
}

std::string ReadFile(const std::string &path)
{
	std::string text;
	FILE *fp = fopen(path.c_str(), "r");
	Check(fp != nullptr, "read back");
	char chunk[4096];
	size_t n;
	while ((n = fread(chunk, 1, sizeof(chunk), fp)) > 0)
		text.append(chunk, n);
	fclose(fp);
	return text;
}

int EntriesIn(const std::string &dir)
{
	DIR *dp = opendir(dir.c_str());
	Check(dp != nullptr, "open scratch dir");
	int n = 0;
	while (struct dirent *e = readdir(dp))
		if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0)
			++n;
	closedir(dp);
	return n;
}

// A key or value that the format can carry unchanged: no line end or NUL,
// nothing that trimming would take away, and for keys no "=" and no comment
// mark in front.
bool Representable(const std::string &s, bool isKey)
{
	if (s.empty() || s.find_first_of(std::string("\n\0", 2)) != std::string::npos)
		return false;
	if (kvmodel::Trim(s) != s)
		return false;
	if (isKey && (s.find('=') != std::string::npos || s[0] == ';' || s[0] == '#'))
		return false;
	return true;
}

} // namespace

// Input: key length (low 4 bits) and value length (high 4 bits) in the first
// byte, then key, value, and the old file's content. A second byte 0xFF
// right after the lengths makes the old file absent.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	if (size < 1)
		return 0;
	size_t cchKey = data[0] & 0x0F, cchValue = data[0] >> 4;
	if (size < 1 + cchKey + cchValue)
		return 0;
	std::string key(reinterpret_cast<const char *>(data + 1), cchKey);
	std::string value(reinterpret_cast<const char *>(data + 1 + cchKey), cchValue);
	if (!Representable(key, true) || !Representable(value, false))
		return 0;
	std::string_view content(reinterpret_cast<const char *>(data + 1 + cchKey + cchValue),
	                         size - 1 - cchKey - cchValue);

	const std::string dir = kvmodel::ScratchDir();
	std::string path = dir + "/write.conf";
	remove(path.c_str());
	bool absent = !content.empty() && static_cast<unsigned char>(content[0]) == 0xFF;
	if (absent) {
		content = {};
	} else {
		FILE *fp = fopen(path.c_str(), "w");
		Check(fp && fwrite(content.data(), 1, content.size(), fp) == content.size() && fclose(fp) == 0,
		      "write input");
	}

	// The expected new file, from the model.
	std::string expected;
	bool replaced = false;
	auto lines = kvmodel::Lines(content);
	for (std::string_view line : lines) {
		kvmodel::Parsed p = kvmodel::Parse(line, key);
		if (!p.carries) {
			expected += line;
			continue;
		}
		if (replaced)
			continue;
		expected += std::string(p.keyText) + "=" + value + "\n";
		replaced = true;
	}
	if (!replaced) {
		if (!lines.empty() && lines.back().back() != '\n')
			expected += "\n";
		expected += key + "=" + value + "\n";
	}

	Check(KLIBCFileSetKeyValue(path.c_str(), key.c_str(), value.c_str(), nullptr) == 1, "set failed");
	Check(ReadFile(path) == expected, "file differs from the model");
	Check(EntriesIn(dir) == 1, "a temporary file was left behind");

	char buf[64];
	int n = KLIBCFileGetKeyValue(path.c_str(), key.c_str(), buf, sizeof(buf), 0);
	Check(n == static_cast<int>(value.size()) + 1 && value == buf, "value does not read back");
	return 0;
}
