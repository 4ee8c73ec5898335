// The per-thread error record and the append-a-line log utility.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "klibc.h"

namespace {

std::string ReadAll(const std::string &path)
{
	std::ifstream in(path);
	std::stringstream ss;
	ss << in.rdbuf();
	return ss.str();
}

TEST(ErrorRecord, EmptyUntilFirstFailureThenKeptAcrossSuccess)
{
	// A fresh thread starts with a zero record.
	std::thread([] {
		EXPECT_EQ(0, KLIBCErrGet());
		EXPECT_EQ(nullptr, KLIBCErrorGetFile());
		EXPECT_EQ(0, KLIBCErrorGetLine());
		EXPECT_EQ(-1, KLIBCErrorLogSet(nullptr, "x"));
		EXPECT_EQ(KERR_BAD_PARAM, KLIBCErrGet());
		EXPECT_STREQ("error_log_set", KLIBCErrorGetFile());
		int line = KLIBCErrorGetLine();
		EXPECT_GT(line, 0);
		// A later success leaves the failure readable.
		auto path = std::filesystem::temp_directory_path() / "klibc_err_keep.log";
		EXPECT_EQ(0, KLIBCErrorLogSet(path.c_str(), "ok"));
		std::filesystem::remove(path);
		EXPECT_EQ(KERR_BAD_PARAM, KLIBCErrGet());
		EXPECT_EQ(line, KLIBCErrorGetLine());
	}).join();
}

TEST(ErrorRecord, ThreadsDoNotShareRecords)
{
	KLIBCErrSet(KERR_OPEN, "main_thread", 7);
	std::thread([] {
		EXPECT_EQ(0, KLIBCErrGet());
		KLIBCErrSet(KERR_FORK, "other_thread", 9);
	}).join();
	EXPECT_EQ(KERR_OPEN, KLIBCErrGet());
	EXPECT_STREQ("main_thread", KLIBCErrorGetFile());
	EXPECT_EQ(7, KLIBCErrorGetLine());
}

TEST(ErrorLogSet, AppendsExactlyOneLineAndCreatesTheFile)
{
	auto dir = std::filesystem::temp_directory_path() / "klibc_errlog_test";
	std::filesystem::remove_all(dir);
	std::filesystem::create_directories(dir);
	auto path = (dir / "log").string();

	ASSERT_EQ(0, KLIBCErrorLogSet(path.c_str(), "first"));
	ASSERT_EQ(0, KLIBCErrorLogSet(path.c_str(), "second line"));
	EXPECT_EQ("first\nsecond line\n", ReadAll(path));

	// Bad arguments leave the file untouched.
	EXPECT_EQ(-1, KLIBCErrorLogSet(path.c_str(), nullptr));
	EXPECT_EQ(KERR_BAD_PARAM, KLIBCErrGet());
	EXPECT_EQ("first\nsecond line\n", ReadAll(path));

	// A directory cannot be opened for appending.
	EXPECT_EQ(-1, KLIBCErrorLogSet(dir.c_str(), "x"));
	EXPECT_EQ(KERR_OPEN, KLIBCErrGet());
	std::filesystem::remove_all(dir);

	// A full disk: the line sits in the stream's buffer until the flush,
	// which fails. That is a failed write, not a success.
	KLIBCErrSet(0, nullptr, 0);
	EXPECT_EQ(-1, KLIBCErrorLogSet("/dev/full", "lost line"));
	EXPECT_EQ(KERR_WRITE, KLIBCErrGet());
}

} // namespace
