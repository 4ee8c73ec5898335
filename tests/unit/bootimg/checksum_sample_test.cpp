// Sampling rules of the checksum file, on real files of every kind.
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "boot_patch.h"
#include "checksum_file.h"
#include "support/temp_dir.h"

namespace {

// Each test gets its own temporary directory; Write stores exact bytes with open and write, and
// O_TRUNC lets a loop reuse one name with new content.
class ChecksumSample : public ::testing::Test {
protected:
	void SetUp() override
	{
		// An empty path would turn every dir_ + "/" + name into a file at the root, so the test
		// stops here instead.
		ASSERT_FALSE(tmp_.path().empty());
		dir_ = tmp_.path();
	}

	std::string Write(const std::string &name, const std::vector<unsigned char> &bytes)
	{
		std::string path = dir_ + "/" + name;
		int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
		// EXPECT rather than ASSERT keeps the helper returning a path, so a failed open shows up
		// again as a failed sample call.
		EXPECT_GE(fd, 0);
		EXPECT_EQ(write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
		close(fd);
		return path;
	}

	vos::test::TempDir tmp_{"cksum_sample"};
	std::string dir_;
};

// Bytes 1, 2, 3, ... n: the sum at an offset tells which bytes were read.
std::vector<unsigned char> Counting(size_t n)
{
	// Byte i holds i + 1, so four bytes read from offset k sum to 4k + 10; for example, offset 2
	// gives 3 + 4 + 5 + 6 = 18.
	std::vector<unsigned char> v(n);
	for (size_t i = 0; i < n; ++i)
		v[i] = static_cast<unsigned char>(i + 1);
	return v;
}

TEST_F(ChecksumSample, RegularFilesFollowTheOffsetRules)
{
	// field is the incoming fourth field, that is size + offset. Field 12 on a 10-byte file asks
	// for offset 2. Field 17 asks for offset 7, where 7 + 3 reaches the end, so it moves back to
	// 3. Field 8 on 5 bytes asks for 3, which is moved to 1. Field 5 on 3 bytes asks for 2, which
	// becomes 0 and reads all three bytes. Field 9 is below the size, and field 40 points past the
	// end.
	struct Case {
		const char *what;
		std::vector<unsigned char> bytes;
		long long field;
		int code;
		long long offset; // offset used, reported back
		// Expected sum of up to four bytes from the offset actually used.
		long long sample;
	} const cases[] = {
		{"offset inside", Counting(10), 12, 0, 2, 3 + 4 + 5 + 6},
		{"last offset that fits", Counting(10), 16, 0, 6, 7 + 8 + 9 + 10},
		{"offset + 3 == size moves back by 4", Counting(10), 17, 0, 3, 4 + 5 + 6 + 7},
		{"last byte moves back by 4", Counting(10), 19, 0, 5, 6 + 7 + 8 + 9},
		{"small offset near the end goes to size - 4", Counting(5), 8, 0, 1, 2 + 3 + 4 + 5},
		{"two-byte file at offset 0", {7, 9}, 2, 0, 0, 16},
		{"three-byte file reads what there is", {200, 100, 50}, 5, 0, 0, 350},
		{"high bytes are unsigned", {255, 255, 255, 255, 255}, 5, 0, 0, 1020},
		{"field below the size", Counting(10), 9, KERR_CKSUM_BAD_OFFSET, 0, 0},
		{"offset past the end", Counting(10), 40, KERR_READ, 0, 0},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.what);
		std::string path = Write("f", c.bytes);
		// -1 starting values make an output the call leaves untouched fail the comparison; field
		// comes back holding the offset used.
		long long field = c.field, sample = -1, size = -1;
		ASSERT_EQ(TAVOChecksumSample(path.c_str(), &field, &sample, &size), c.code);
		// Error cases are judged by their return code alone.
		if (c.code != 0)
			continue;
		EXPECT_EQ(field, c.offset);
		EXPECT_EQ(sample, c.sample);
		EXPECT_EQ(size, static_cast<long long>(c.bytes.size()));
	}
}

TEST_F(ChecksumSample, FilesWithoutDataHaveFixedValues)
{
	std::string empty = Write("empty", {});
	std::string fifo = dir_ + "/fifo";
	ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
	std::string chr = dir_ + "/chr";
	std::string blk = dir_ + "/blk";
	// Making device nodes needs privilege; if either mknod fails, only the empty file and the FIFO
	// are checked.
	bool haveNodes = mknod(chr.c_str(), S_IFCHR | 0600, makedev(1, 3)) == 0 &&
	                 mknod(blk.c_str(), S_IFBLK | 0600, makedev(7, 200)) == 0;

	struct Case {
		std::string path;
		long long offset, sample;
	};
	// The values every checksum file in the field carries for these kinds,
	// written out here rather than taken from the code's own constants.
	std::vector<Case> cases = {
		{empty, 0, 2767},
		{fifo, 51, 1824},
	};
	if (haveNodes) {
		cases.push_back({chr, 130, 1814});
		cases.push_back({blk, 117, 2552});
	}
	for (const Case &c : cases) {
		SCOPED_TRACE(c.path);
		// The incoming field does not matter for these.
		for (long long in : {-1LL, 0LL, 9999LL}) {
			long long field = in, sample = -1, size = -1;
			ASSERT_EQ(TAVOChecksumSample(c.path.c_str(), &field, &sample, &size), 0);
			EXPECT_EQ(field, c.offset);
			EXPECT_EQ(sample, c.sample);
			// These kinds report size 0, device nodes included.
			EXPECT_EQ(size, 0);
		}
	}
	// The skip comes after the loop, so the empty-file and FIFO results still count.
	if (!haveNodes)
		GTEST_SKIP() << "device nodes cannot be made here";
}

TEST_F(ChecksumSample, SymbolicLinkIsNotFollowed)
{
	Write("target", Counting(100));
	std::string link = dir_ + "/link";
	ASSERT_EQ(symlink("target", link.c_str()), 0); // the link's size is 6

	// Field 10 is the link's own size 6 plus offset 4.
	long long field = 6 + 4, sample = -1, size = -1;
	ASSERT_EQ(TAVOChecksumSample(link.c_str(), &field, &sample, &size), 0);
	EXPECT_EQ(field, 4);
	EXPECT_EQ(sample, 4); // the offset itself, no data read
	EXPECT_EQ(size, 6);

	// Field 5 is below the link's size 6, so it is rejected.
	field = 5;
	EXPECT_EQ(TAVOChecksumSample(link.c_str(), &field, &sample, &size), KERR_CKSUM_BAD_OFFSET);
}

TEST_F(ChecksumSample, MissingFileAndNullArguments)
{
	long long field = 0, sample = 0, size = 0;
	EXPECT_EQ(TAVOChecksumSample((dir_ + "/none").c_str(), &field, &sample, &size), KERR_STAT);
	// A null path is only required to fail, with any nonzero code.
	EXPECT_NE(TAVOChecksumSample(nullptr, &field, &sample, &size), 0);
}

// Writers ask for a new offset with a negative field; a reader given the
// field they write (size + offset) must take the same sample.
TEST_F(ChecksumSample, WriterOffsetReadsBackTheSameSample)
{
	// A fixed seed for random(), so any choice drawn through it repeats from run to run.
	srandom(12345);
	// Sizes below four, where fewer than four bytes exist, exactly four, and larger.
	for (size_t n : {1u, 2u, 3u, 4u, 5u, 7u, 64u, 4099u}) {
		SCOPED_TRACE(n);
		std::vector<unsigned char> bytes(n);
		for (size_t i = 0; i < n; ++i)
			bytes[i] = static_cast<unsigned char>((i * 37 + 11) & 0xFF);
		std::string path = Write("w", bytes);
		for (int round = 0; round < 20; ++round) {
			long long offset = -1, sample = 0, size = 0;
			ASSERT_EQ(TAVOChecksumSample(path.c_str(), &offset, &sample, &size), 0);
			ASSERT_GE(offset, 0);
			ASSERT_LT(offset, static_cast<long long>(n));
			// Only files of four bytes or more must fit a full four-byte window.
			if (n >= 4) {
				EXPECT_LT(offset + 3, static_cast<long long>(n));
			}
			// The sum stops at the end of the file, so small files add what they have.
			long long expect = 0;
			for (size_t i = static_cast<size_t>(offset); i < n && i < static_cast<size_t>(offset) + 4; ++i)
				expect += bytes[i];
			EXPECT_EQ(sample, expect);

			// Rebuilds the field as a writer stores it; for example, n = 64 with offset 10 gives
			// 74, which must map back to offset 10 and the same sum.
			long long field = size + offset, again = 0, size2 = 0;
			ASSERT_EQ(TAVOChecksumSample(path.c_str(), &field, &again, &size2), 0);
			EXPECT_EQ(again, sample);
			EXPECT_EQ(field, offset);
		}
	}
}

} // namespace
