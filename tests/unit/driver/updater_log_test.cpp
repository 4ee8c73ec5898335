// The locked writer behind the progress file, on files in a temporary
// directory: overwrite without truncation, creation, the lock and its
// bounded wait, and names it must not follow.
#include <fcntl.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "support/temp_dir.h"
#include "updater_log.h"

namespace fs = std::filesystem;

namespace {

class LockedWriteTest : public ::testing::Test {
protected:
	void SetUp() override
	{
		ASSERT_FALSE(tmp_.path().empty());
		dir_ = tmp_.path();
		path_ = dir_ + "/update.progress";
	}

	std::string Read(const std::string &path)
	{
		std::ifstream in(path, std::ios::binary);
		std::ostringstream out;
		out << in.rdbuf();
		return out.str();
	}

	vos::test::TempDir tmp_{"updater_log_test"};
	std::string dir_;
	std::string path_;
};

TEST_F(LockedWriteTest, CreatesThenOverwritesWithoutTruncating)
{
	ASSERT_EQ(0, UPDTFileWriteLocked(path_.c_str(), "P:100:      ", TRUE));
	EXPECT_EQ("P:100:      ", Read(path_));
	ASSERT_EQ(0, UPDTFileWriteLocked(path_.c_str(), "C:0:      ", TRUE));
	// The shorter record's blanks cover the old one but for its last two.
	EXPECT_EQ("C:0:        ", Read(path_));
	ASSERT_EQ(0, UPDTFileWriteLocked(path_.c_str(), "", FALSE));
	EXPECT_EQ("C:0:        ", Read(path_));
}

// A lock that stays taken (a stuck reader, or another user freezing the
// record) costs one try without waiting; with waiting, the file is made
// afresh after the retries and the record written there.
TEST_F(LockedWriteTest, LockHeldPastTheRetriesGetsAFreshFile)
{
	std::ofstream(path_) << "A:10:      ";
	int holder = open(path_.c_str(), O_RDONLY);
	ASSERT_GE(holder, 0);
	ASSERT_EQ(0, flock(holder, LOCK_EX));

	EXPECT_EQ(-2, UPDTFileWriteLocked(path_.c_str(), "P:0:      ", FALSE));
	EXPECT_EQ("A:10:      ", Read(path_)) << "nothing is written without the lock";
	auto start = std::chrono::steady_clock::now();
	EXPECT_EQ(0, UPDTFileWriteLocked(path_.c_str(), "P:0:      ", TRUE));
	auto waited = std::chrono::steady_clock::now() - start;
	// 21 tries with a pause of 337 microseconds after each refusal.
	EXPECT_GE(waited, std::chrono::microseconds(21 * 337));
	EXPECT_LT(waited, std::chrono::milliseconds(500));
	EXPECT_EQ("P:0:      ", Read(path_));
	struct stat held = {}, now = {};
	ASSERT_EQ(0, fstat(holder, &held));
	ASSERT_EQ(0, stat(path_.c_str(), &now));
	EXPECT_NE(held.st_ino, now.st_ino) << "a new file, not the locked one";
	close(holder);
}

TEST_F(LockedWriteTest, WaitingWriterGetsALockReleasedMeanwhile)
{
	std::ofstream(path_) << "A:10:      ";
	int holder = open(path_.c_str(), O_RDONLY);
	ASSERT_GE(holder, 0);
	ASSERT_EQ(0, flock(holder, LOCK_EX));
	std::thread release([holder] {
		std::this_thread::sleep_for(std::chrono::milliseconds(2));
		flock(holder, LOCK_UN);
	});
	EXPECT_EQ(0, UPDTFileWriteLocked(path_.c_str(), "P:30:      ", TRUE));
	release.join();
	close(holder);
	EXPECT_EQ("P:30:      ", Read(path_));
}

// Whatever is planted at the name that is not a regular file of ours with a
// single name is replaced, never written through: a link (dangling or not),
// a second name of another file.
TEST_F(LockedWriteTest, PlantedEntriesAreReplacedNeverWrittenThrough)
{
	const std::string victim = dir_ + "/victim";
	const struct {
		const char *what;
		std::function<int()> plant;
	} cases[] = {
		{"link", [&] { return symlink(victim.c_str(), path_.c_str()); }},
		{"dangling link", [&] { return symlink((dir_ + "/created").c_str(), path_.c_str()); }},
		{"hard link", [&] { return link(victim.c_str(), path_.c_str()); }},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.what);
		unlink(path_.c_str());
		std::ofstream(victim) << "precious";
		ASSERT_EQ(0, c.plant());
		EXPECT_EQ(0, UPDTFileWriteLocked(path_.c_str(), "P:0:      ", TRUE));
		EXPECT_EQ("precious", Read(victim));
		EXPECT_FALSE(fs::exists(dir_ + "/created")) << "a dangling link must not create its target";
		struct stat st = {};
		ASSERT_EQ(0, lstat(path_.c_str(), &st));
		EXPECT_TRUE(S_ISREG(st.st_mode));
		EXPECT_EQ(1u, st.st_nlink);
		EXPECT_EQ("P:0:      ", Read(path_));
	}
}

TEST_F(LockedWriteTest, UnusablePathsAndArguments)
{
	EXPECT_EQ(-1, UPDTFileWriteLocked(dir_.c_str(), "x", TRUE)) << "a directory";
	EXPECT_EQ(-1, UPDTFileWriteLocked((dir_ + "/missing/file").c_str(), "x", TRUE));
	EXPECT_EQ(-1, UPDTFileWriteLocked(nullptr, "x", TRUE));
	EXPECT_EQ(-1, UPDTFileWriteLocked(path_.c_str(), nullptr, TRUE));
	EXPECT_FALSE(fs::exists(path_));
}

} // namespace
