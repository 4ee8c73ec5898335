// The per-thread error record and the append-a-line log utility.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "klibc.h"
#include "support/temp_dir.h"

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
		vos::test::TempDir tmp("klibc_err_keep");
		const std::string path = tmp / "keep.log";
		EXPECT_EQ(0, KLIBCErrorLogSet(path.c_str(), "ok"));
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
	vos::test::TempDir dir("klibc_errlog_test");
	ASSERT_FALSE(dir.path().empty());
	const std::string path = dir / "log";

	ASSERT_EQ(0, KLIBCErrorLogSet(path.c_str(), "first"));
	ASSERT_EQ(0, KLIBCErrorLogSet(path.c_str(), "second line"));
	EXPECT_EQ("first\nsecond line\n", ReadAll(path));

	// Bad arguments leave the file untouched.
	EXPECT_EQ(-1, KLIBCErrorLogSet(path.c_str(), nullptr));
	EXPECT_EQ(KERR_BAD_PARAM, KLIBCErrGet());
	EXPECT_EQ("first\nsecond line\n", ReadAll(path));

	// A directory cannot be opened for appending.
	EXPECT_EQ(-1, KLIBCErrorLogSet(dir.path().c_str(), "x"));
	EXPECT_EQ(KERR_OPEN, KLIBCErrGet());

	// A full disk: the line sits in the stream's buffer until the flush,
	// which fails. That is a failed write, not a success.
	KLIBCErrSet(0, nullptr, 0);
	EXPECT_EQ(-1, KLIBCErrorLogSet("/dev/full", "lost line"));
	EXPECT_EQ(KERR_WRITE, KLIBCErrGet());
}

} // namespace
