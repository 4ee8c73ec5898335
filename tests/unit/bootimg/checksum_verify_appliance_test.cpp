// The checksum reader over real files of every kind, with the appliance's
// cksum tool: a table of good and bad checksum files, written with fields
// computed independently of the code under test.
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "checksum_file.h"
#include "support/syslog_capture.h"
#include "unit/bootimg/cksum_reference.hpp"

namespace {

// The suite wipes and rebuilds this directory once, in SetUpTestSuite.
const std::string kDir = "/tmp/ck";

void WriteFile(const std::string &path, const std::string &content)
{
	std::ofstream out(path, std::ios::binary | std::ios::trunc);
	out << content;
}

std::string ReadFile(const std::string &path)
{
	std::ifstream in(path, std::ios::binary);
	std::stringstream ss;
	ss << in.rdbuf();
	return ss.str();
}

// "# Tavocksum" with the sums of fields 2, 4 and 5 of the entry lines, plus
// the deltas given.
std::string Total(const std::string &lines, long long d2 = 0, long long d4 = 0, long long d5 = 0)
{
	// Reads five whitespace-separated fields per line until one fails to parse, and sums fields 2,
	// 4 and 5; the deltas let a case break one sum by a set amount.
	std::istringstream in(lines);
	std::string crc, name;
	long long size, field, sample, s2 = 0, s4 = 0, s5 = 0;
	while (in >> crc >> size >> name >> field >> sample) {
		s2 += size;
		s4 += field;
		s5 += sample;
	}
	return "# Tavocksum " + std::to_string(s2 + d2) + " " + std::to_string(s4 + d4) + " " +
	       std::to_string(s5 + d5) + "\n";
}

// Replaces field i (1-based) of a line.
std::string WithField(const std::string &line, int i, const std::string &value)
{
	std::istringstream in(line);
	std::vector<std::string> f;
	std::string w;
	while (in >> w)
		f.push_back(w);
	// i counts from 1; the fields are rejoined with single blanks, so the original spacing is not
	// kept.
	f[static_cast<size_t>(i - 1)] = value;
	std::string out;
	for (size_t k = 0; k < f.size(); ++k)
		out += (k ? " " : "") + f[k];
	return out + "\n";
}

std::string Field(const std::string &line, int i)
{
	std::istringstream in(line);
	std::string w;
	for (int k = 0; k < i; ++k)
		in >> w;
	return w;
}

// Pads a line with blanks before its newline to total characters.
std::string PadTo(const std::string &line, size_t total)
{
	// total counts the newline, so PadTo(line, 512) yields a 512-character line.
	std::string body = line.substr(0, line.size() - 1);
	return body + std::string(total - line.size(), ' ') + "\n";
}

class ChecksumVerify : public ::testing::Test {
protected:
	static void SetUpTestSuite()
	{
		// Starting from an empty directory keeps symlink, mkfifo and mknod from failing on names
		// left by an earlier run.
		ASSERT_EQ(system(("rm -rf " + kDir + " && mkdir -p " + kDir).c_str()), 0);
		std::string a;
		for (int i = 0; i < 1000; ++i)
			a += static_cast<char>((i * 131 + 7) & 0xFF);
		WriteFile(kDir + "/a", a);
		WriteFile(kDir + "/small2", std::string("\x07\x09", 2));
		WriteFile(kDir + "/e", "");
		ASSERT_EQ(symlink("a", (kDir + "/l").c_str()), 0);
		ASSERT_EQ(mkfifo((kDir + "/p").c_str(), 0600), 0);
		// mknod for both node kinds needs privilege, so the suite's set-up fails without it.
		ASSERT_EQ(mknod((kDir + "/c").c_str(), S_IFCHR | 0600, makedev(1, 3)), 0);
		ASSERT_EQ(mknod((kDir + "/b").c_str(), S_IFBLK | 0600, makedev(7, 0)), 0);
	}

	// The line comes from cksum_ref, computed apart from the reader under test, with field 4 set
	// to size + offset.
	static std::string L(const std::string &name, long long offset = 0)
	{
		return cksum_ref::Line(kDir + "/" + name, name, offset);
	}

	// Overwrites the directory's checksum file, then runs the reader over the whole directory.
	int Verify(const std::string &content)
	{
		WriteFile(kDir + "/" TAVO_CKSUM_FILE, content);
		return TAVOChecksumVerify(kDir.c_str());
	}
};

TEST_F(ChecksumVerify, TableOfChecksumFiles)
{
	const std::string la = L("a", 17);
	const std::string all = la + L("small2") + L("e") + L("l", 3) + L("p") + L("c") + L("b");
	// Confirms field 4 is 1000 + 17 before any case edits it by position.
	ASSERT_EQ(Field(la, 4), "1017");
	const std::string near = L("a", 999); // moved back to 995 when read

	// The 511 and 512 cases, and the 15 and 16 cases, pin where line and field lengths stop being
	// read whole. "wrong size" rewrites fields 2 and 4 together (999 + 17 = 1016), so the offset
	// stays valid and only the size comparison can fail.
	struct Case {
		const char *what;
		std::string content;
		int code;
	} const cases[] = {
		{"every kind of file, no total line", all, 0},
		{"total line right", all + Total(all), 0},
		{"total line with tabs and no blank after #", all + "#\tTavocksum\t" + Total(all).substr(12), 0},
		{"offset next to the end is moved back", near, 0},
		{"blanks and tabs around the fields", " \t" + WithField(la, 1, Field(la, 1) + " \t "), 0},
		{"a sixth field is not read", la.substr(0, la.size() - 1) + " extra\n", 0},
		{"nothing after the total line is read", all + Total(all) + "garbage\n\n# x\n", 0},
		{"last line without newline", la.substr(0, la.size() - 1), 0},
		{"line of 511 characters is read whole", PadTo(la, 511), 0},
		{"field of 15 characters is read whole", WithField(la, 4, "000000000001017"), 0},
		{"line of 512 characters is split", PadTo(la, 512), KERR_CKSUM_MISMATCH},
		{"field 4 of 16 characters runs into field 5", WithField(la, 4, "0000000000001017"), KERR_CKSUM_BAD_OFFSET},
		{"size field of 16 characters", WithField(la, 2, "0000000000001000"), KERR_STAT},
		{"CRC field of 16 characters", WithField(la, 1, std::string(16 - Field(la, 1).size(), '0') + Field(la, 1)),
		 KERR_STAT},
		{"name of 256 characters", WithField(la, 3, std::string(256, 'n')), KERR_STAT},
		{"empty file", "", KERR_CKSUM_MISMATCH},
		{"total line only", Total(""), KERR_CKSUM_MISMATCH},
		{"first sum off by one", all + Total(all, 1, 0, 0), KERR_CKSUM_MISMATCH},
		{"second sum off by one", all + Total(all, 0, 1, 0), KERR_CKSUM_MISMATCH},
		{"third sum off by one", all + Total(all, 0, 0, 1), KERR_CKSUM_MISMATCH},
		{"total line missing a sum", all + "# Tavocksum 1 2\n", KERR_CKSUM_MISMATCH},
		{"comment without the keyword", "# made by hand\n" + all, KERR_CKSUM_MISMATCH},
		{"keyword misspelt", all + "# TavocksumX" + Total(all).substr(11), KERR_CKSUM_MISMATCH},
		{"empty line between entries", la + "\n" + L("small2"), KERR_CKSUM_MISMATCH},
		{"blank line", la + " \t\n", KERR_CKSUM_MISMATCH},
		{"four fields", la.substr(0, la.rfind(' ')) + "\n", KERR_CKSUM_MISMATCH},
		{"wrong CRC", WithField(la, 1, std::to_string(std::stoull(Field(la, 1)) ^ 1)), KERR_CKSUM_MISMATCH},
		{"wrong size", WithField(WithField(la, 2, "999"), 4, "1016"), KERR_CKSUM_MISMATCH},
		{"wrong sample", WithField(la, 5, std::to_string(std::stoll(Field(la, 5)) + 1)), KERR_CKSUM_MISMATCH},
		{"field 4 below the size", WithField(la, 4, "999"), KERR_CKSUM_BAD_OFFSET},
		{"listed file missing", WithField(la, 3, "gone"), KERR_STAT},
		{"a later line fails", all + WithField(la, 5, "0"), KERR_CKSUM_MISMATCH},
		{"FIFO with another sample", "0 0 p 51 1825\n", KERR_CKSUM_MISMATCH},
		{"FIFO with a CRC", "1 0 p 51 1824\n", KERR_CKSUM_MISMATCH},
		{"device with a size", "0 1 c 130 1814\n", KERR_CKSUM_MISMATCH},
		{"link listed with its target's size", WithField(L("l", 3), 2, "1000"), KERR_CKSUM_MISMATCH},
		{"empty file with another sample", "0 0 e 0 2766\n", KERR_CKSUM_MISMATCH},
	};
	for (const Case &c : cases) {
		// The trace carries the full content, so a failing case shows the exact file it wrote.
		SCOPED_TRACE(std::string(c.what) + ":\n" + c.content);
		EXPECT_EQ(Verify(c.content), c.code);
	}
}

TEST_F(ChecksumVerify, DirectoryAndChecksumFileProblems)
{
	// A null or empty directory is a parameter error; a missing directory and a missing checksum
	// file both give KERR_OPEN.
	EXPECT_EQ(TAVOChecksumVerify(nullptr), KERR_CKSUM_BAD_PARAM);
	EXPECT_EQ(TAVOChecksumVerify(""), KERR_CKSUM_BAD_PARAM);
	EXPECT_EQ(TAVOChecksumVerify("/tmp/no-such-dir"), KERR_OPEN);
	unlink((kDir + "/" TAVO_CKSUM_FILE).c_str());
	EXPECT_EQ(TAVOChecksumVerify(kDir.c_str()), KERR_OPEN);
}

TEST_F(ChecksumVerify, FailingCksumToolIsAPipeFailure)
{
	ASSERT_EQ(rename(TAVO_CKSUM_TOOL, "/usr/bin/cksum.real"), 0);
	WriteFile(TAVO_CKSUM_TOOL, "#!/bin/sh\nexit 3\n");
	chmod(TAVO_CKSUM_TOOL, 0755);
	EXPECT_EQ(Verify(L("a", 5)), KERR_PIPE);
	unlink(TAVO_CKSUM_TOOL);
	EXPECT_EQ(Verify(L("a", 5)), KERR_PIPE); // cannot be started
	// Files without data never ask the tool.
	EXPECT_EQ(Verify(L("p") + L("l", 1)), 0);
	ASSERT_EQ(rename("/usr/bin/cksum.real", TAVO_CKSUM_TOOL), 0);
	// With the real tool restored the same line passes, so the earlier failures came from the
	// tool.
	EXPECT_EQ(Verify(L("a", 5)), 0);
}

TEST_F(ChecksumVerify, PlantedLinkAtTheTemporaryFileIsNotWrittenThrough)
{
	WriteFile("/tmp/victim", "keep me\n");
	unlink(TAVO_CKSUM_TMP);
	// A symlink placed at the temporary path before the reader runs.
	ASSERT_EQ(symlink("/tmp/victim", TAVO_CKSUM_TMP), 0);
	EXPECT_EQ(Verify(L("a", 40) + L("p")), 0);
	EXPECT_EQ(ReadFile("/tmp/victim"), "keep me\n");
	struct stat st;
	ASSERT_EQ(lstat(TAVO_CKSUM_TMP, &st), 0);
	// Afterwards the path is a regular file and the target still reads "keep me", so the link was
	// replaced, not followed.
	EXPECT_TRUE(S_ISREG(st.st_mode));
}

TEST_F(ChecksumVerify, VerifyPatchLogsOnlyFailures)
{
	vos::test::ClearSyslog();
	WriteFile(kDir + "/" TAVO_CKSUM_FILE, L("a", 1) + L("small2"));
	EXPECT_EQ(TAVOBootVerifyPatch(kDir.c_str()), 0);
	// Success writes nothing to syslog.
	EXPECT_TRUE(vos::test::SyslogRawTexts().empty());

	WriteFile(kDir + "/" TAVO_CKSUM_FILE, WithField(L("a", 1), 5, "0"));
	EXPECT_EQ(TAVOBootVerifyPatch(kDir.c_str()), -1);
	std::vector<std::string> lines = vos::test::SyslogRawTexts();
	// Failure writes exactly one line, starting with the function's name.
	ASSERT_EQ(lines.size(), 1u);
	EXPECT_EQ(lines[0].rfind("TAVOBootVerifyPatch(", 0), 0u) << lines[0];
	EXPECT_NE(lines[0].find("): fail to copy checksum file."), std::string::npos) << lines[0];
}

// Compares the first two fields read from TAVO_CKSUM_TMP as text: "045" differs from "45", leading
// blanks are skipped, but a leading newline is a mismatch.
TEST(ChecksumCompare, FirstTwoFieldsOfTheToolsAnswer)
{
	struct Case {
		const char *file; // null: no file
		const char *crc, *size;
		int code;
	} const cases[] = {
		{"123 45 /tmp/x\n", "123", "45", 0},
		{" \t123\t 45\n", "123", "45", 0},
		{"123 45", "123", "45", 0},
		{"123 45 /tmp/x\n", "123", "4", KERR_CKSUM_MISMATCH},
		{"123 45 /tmp/x\n", "12", "45", KERR_CKSUM_MISMATCH},
		{"123 045\n", "123", "45", KERR_CKSUM_MISMATCH},
		{"\n123 45\n", "123", "45", KERR_CKSUM_MISMATCH},
		{"", "123", "45", KERR_CKSUM_MISMATCH},
		{nullptr, "123", "45", KERR_OPEN},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.file ? c.file : "(none)");
		// Removing the file first means the null case really finds no file.
		unlink(TAVO_CKSUM_TMP);
		if (c.file)
			WriteFile(TAVO_CKSUM_TMP, c.file);
		EXPECT_EQ(TAVOChecksumCompareCksum(c.crc, c.size), c.code);
	}
}

} // namespace
