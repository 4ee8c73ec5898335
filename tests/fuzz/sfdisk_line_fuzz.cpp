// Fuzzes the parser of sfdisk's partition line. A line is accepted exactly
// when an independent split finds its five fields with blanks after the start,
// size and type; then the numbers handed out are the fields' values, and the
// same numbers written back as a line parse to themselves. A refused line
// leaves the outputs alone.
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>

#include <string>
#include <vector>

#include "updater_space.h"

namespace {

void Check(bool ok, const char *what, const std::string &line)
{
	if (!ok) {
		fprintf(stderr, "sfdisk_line: %s on line [%s]\n", what, line.c_str());
		abort();
	}
}

bool Blank(char c)
{
	return c == ' ' || c == '\t';
}

struct Field {
	std::string text;
	bool bBlankAfter;
};

// Field 1 may be empty (a line that starts with a blank); later fields begin
// after a run of blanks.
std::vector<Field> Split(const std::string &line)
{
	std::vector<Field> fields;
	size_t i = 0;
	for (int n = 0; n < 5; n++) {
		if (n > 0)
			while (i < line.size() && Blank(line[i]))
				i++;
		std::string text;
		while (i < line.size() && !Blank(line[i]))
			text += line[i++];
		fields.push_back({text, i < line.size()});
	}
	return fields;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	// The tool's line comes through fgets: a C string of at most 255 bytes.
	std::string line(reinterpret_cast<const char *>(data), size < 255 ? size : 255);
	line = line.c_str();

	constexpr uint64_t kUntouched = 0xA5A5A5A5A5A5A5A5ULL;
	uint64_t ullStart = kUntouched, ullType = kUntouched;
	const int64_t llSize = RCPartitionLineParse(line.c_str(), &ullStart, &ullType);

	const std::vector<Field> f = Split(line);
	const bool bWellFormed = !f[1].text.empty() && f[1].bBlankAfter && !f[2].text.empty() &&
				 !f[3].text.empty() && f[3].bBlankAfter && !f[4].text.empty() && f[4].bBlankAfter;
	if (!bWellFormed) {
		Check(llSize == -1 && ullStart == kUntouched && ullType == kUntouched, "bad line accepted", line);
		return 0;
	}
	Check(ullStart == strtoull(f[1].text.c_str(), nullptr, 10), "start", line);
	Check(ullType == strtoull(f[4].text.c_str(), nullptr, 16), "type", line);
	Check(llSize == strtoll(f[3].text.c_str(), nullptr, 10), "size", line);

	// The numbers as sfdisk would print them read back unchanged.
	char szAgain[256];
	snprintf(szAgain, sizeof(szAgain), "/dev/sda1 %llu 0 %lld %llx \n", static_cast<unsigned long long>(ullStart),
		 static_cast<long long>(llSize), static_cast<unsigned long long>(ullType));
	uint64_t ullStart2 = 0, ullType2 = 0;
	Check(RCPartitionLineParse(szAgain, &ullStart2, &ullType2) == llSize && ullStart2 == ullStart &&
		      ullType2 == ullType,
	      "numbers do not read back", line);

	Check(RCPartitionLineParse(nullptr, &ullStart2, &ullType2) == -1 &&
		      RCPartitionLineParse(line.c_str(), nullptr, &ullType2) == -1 &&
		      RCPartitionLineParse(line.c_str(), &ullStart2, nullptr) == -1,
	      "null argument accepted", line);
	return 0;
}
