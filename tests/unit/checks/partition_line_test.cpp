// The partition line that "sfdisk -l -uS -N<n>" prints: which lines give a
// size, start and type, and which are refused.
#include <gtest/gtest.h>

#include "updater_space.h"

namespace {

TEST(PartitionLine, FieldsAreSeparatedByRunsOfBlanksAndTabs)
{
	struct Row {
		const char *line;
		int64_t size; // -1: refused
		uint64_t start;
		uint64_t type;
	} const rows[] = {
		{"/dev/sda1 2048 4982527 4980480 fd Linux raid autodetect\n", 4980480, 2048, 0xfd},
		{"/dev/sda3\t\t9437184  209437183\t200000000 83 Linux\n", 200000000, 9437184, 0x83},
		// A line that starts with a blank has an empty device field.
		{" 2048 100 99 83 Linux\n", 99, 2048, 0x83},
		{"\t2048 100 99 83 x", 99, 2048, 0x83},
		// The type is hexadecimal; the other numbers decimal.
		{"/dev/sda1 010 20 030 ff x", 30, 10, 0xff},
		// The type must be followed by a blank or tab, as sfdisk's system
		// column always follows it.
		{"/dev/sda1 2048 100 99 fd\n", -1, 0, 0},
		{"/dev/sda1 2048 100 99 fd", -1, 0, 0},
		{"/dev/sda1 2048 100 99\n", -1, 0, 0},
		{"/dev/sda1 2048 100 99 ", -1, 0, 0},
		{"/dev/sda1 2048 100", -1, 0, 0},
		{"/dev/sda1 2048 ", -1, 0, 0},
		{"/dev/sda1 2048", -1, 0, 0},
		{"/dev/sda1", -1, 0, 0},
		{"", -1, 0, 0},
		{"   \t  ", -1, 0, 0},
	};
	for (const Row &row : rows) {
		SCOPED_TRACE(testing::PrintToString(std::string(row.line)));
		uint64_t start = 7, type = 7;
		EXPECT_EQ(RCPartitionLineParse(row.line, &start, &type), row.size);
		if (row.size >= 0) {
			EXPECT_EQ(start, row.start);
			EXPECT_EQ(type, row.type);
		} else {
			// A refused line stores nothing.
			EXPECT_EQ(start, 7u);
			EXPECT_EQ(type, 7u);
		}
	}
}

TEST(PartitionLine, BadArguments)
{
	uint64_t start = 0, type = 0;
	EXPECT_EQ(RCPartitionLineParse(nullptr, &start, &type), -1);
	EXPECT_EQ(RCPartitionLineParse("/dev/sda1 1 2 3 83 x", nullptr, &type), -1);
	EXPECT_EQ(RCPartitionLineParse("/dev/sda1 1 2 3 83 x", &start, nullptr), -1);
	// The query refuses a partition number below 1 and a null disk before
	// starting anything.
	EXPECT_EQ(RCPartitionConfigs(0, "/dev/sda", &start, &type), -1);
	EXPECT_EQ(RCPartitionConfigs(-1, "/dev/sda", &start, &type), -1);
	EXPECT_EQ(RCPartitionConfigs(1, nullptr, &start, &type), -1);
}

} // namespace
