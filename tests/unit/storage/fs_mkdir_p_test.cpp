// Directory path creation: modes, owners, things in the way, stop position.
#include <errno.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "storage.h"
#include "unit/storage/storage_test_util.h"

namespace {

using storage_test::TempDir;
using storage_test::WriteFile;

// Fixture for the path-creation tests: each test gets a fresh scratch directory and a known umask
// of 022. The process's previous umask is saved here and put back in TearDown, so a test that
// changes the mask does not affect later tests.
class MkdirP : public ::testing::Test {
protected:
	void SetUp() override
	{
		// Clears the library error code, so a later KLIBCErrGet sees only what the call under test
		// set.
		KLIBCErrSet(0, nullptr, 0);
		oldMask_ = umask(022);
	}
	void TearDown() override { umask(oldMask_); }

	// Uses lstat rather than stat, so a symbolic link is reported as a link and not as its target.
	// A failed lstat is recorded with the path but still returns the zeroed struct.
	static struct stat Stat(const std::string &p)
	{
		struct stat st = {};
		EXPECT_EQ(0, lstat(p.c_str(), &st)) << p;
		return st;
	}

	TempDir dir_;
	mode_t oldMask_ = 0;
};

TEST_F(MkdirP, ExplicitModeIsExactUnderAnyMaskAndTheMaskComesBack)
{
	// A mask of 077 would strip the group and other bits from 0755 if creation relied on the mask.
	// Getting exactly 0755 on every level shows that the explicit mode wins.
	umask(077);
	const std::string path = dir_ / "a/b/c";
	ASSERT_EQ(0, TAVOFSMkdirP(path.c_str(), nullptr, FALSE, -1, -1, 0755));
	for (const char *p : {"a", "a/b", "a/b/c"})
		EXPECT_EQ(0755u, Stat(dir_ / p).st_mode & 07777) << p;
	// umask returns the mask that was in force. Reading back 077 shows the call put the test's
	// mask back after changing it.
	EXPECT_EQ(077u, umask(077)); // restored

	// Also on failure.
	WriteFile(dir_ / "file", "");
	// "file" is a regular file, so creating file/x fails. The mask must be restored on this
	// failing path as well.
	ASSERT_EQ(-1, TAVOFSMkdirP((dir_ / "file/x").c_str(), nullptr, FALSE, -1, -1, 0700));
	EXPECT_EQ(077u, umask(077));
}

TEST_F(MkdirP, NoModeMeans0777UnderTheMask)
{
	umask(027);
	// A mode of -1 means the default of 0777 under the mask: 0777 with mask 027 gives the expected
	// 0750 on both created levels.
	ASSERT_EQ(0, TAVOFSMkdirP((dir_ / "m/n").c_str(), nullptr, FALSE, -1, -1, -1));
	EXPECT_EQ(0750u, Stat(dir_ / "m").st_mode & 07777);
	EXPECT_EQ(0750u, Stat(dir_ / "m/n").st_mode & 07777);
}

TEST_F(MkdirP, OwnerIsGivenOnlyToCreatedDirectories)
{
	if (geteuid() != 0)
		GTEST_SKIP() << "changing owners needs root";
	ASSERT_EQ(0, mkdir((dir_ / "old").c_str(), 0755));
	struct Case {
		const char *path;
		int uid, gid;
		uid_t wantUid;
		gid_t wantGid;
	};
	// A uid or gid of -1 leaves that id as the creator's effective id. So u2 gets getegid() and u3
	// gets geteuid().
	const Case cases[] = {
		{"old/u1", 1234, 4321, 1234, 4321},
		{"old/u2", 1234, -1, 1234, getegid()},
		{"old/u3", -1, 4321, geteuid(), 4321},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.path);
		ASSERT_EQ(0, TAVOFSMkdirP((dir_ / c.path).c_str(), nullptr, FALSE, c.uid, c.gid, 0755));
		struct stat st = Stat(dir_ / c.path);
		EXPECT_EQ(c.wantUid, st.st_uid);
		EXPECT_EQ(c.wantGid, st.st_gid);
	}
	// The directory that was already there keeps its owner.
	EXPECT_EQ(geteuid(), Stat(dir_ / "old").st_uid);
	EXPECT_EQ(getegid(), Stat(dir_ / "old").st_gid);
}

TEST_F(MkdirP, ExistingTreeIsLeftAlone)
{
	ASSERT_EQ(0, mkdir((dir_ / "t").c_str(), 0700));
	ASSERT_EQ(0, mkdir((dir_ / "t/u").c_str(), 0711));
	const struct stat before = Stat(dir_ / "t/u");
	const std::string path = dir_ / "t/u";
	const char *stop = nullptr;
	// The path already exists, so the requested owner 1234 and mode 0755 are not applied. An
	// unchanged ctime shows that the inode was not touched at all.
	ASSERT_EQ(0, TAVOFSMkdirP(path.c_str(), &stop, FALSE, 1234, 1234, 0755));
	const struct stat after = Stat(dir_ / "t/u");
	EXPECT_EQ(before.st_mode, after.st_mode);
	EXPECT_EQ(before.st_uid, after.st_uid);
	EXPECT_EQ(before.st_ctim.tv_nsec, after.st_ctim.tv_nsec);
	// On success the stop pointer is the terminating NUL of the whole path.
	EXPECT_EQ(path.c_str() + path.size(), stop);
}

TEST_F(MkdirP, NonDirectoryInTheWay)
{
	ASSERT_EQ(0, mkdir((dir_ / "a").c_str(), 0755));
	WriteFile(dir_ / "a/b", "data");
	const std::string inner = dir_ / "a/b/c";
	const std::string last = dir_ / "a/b";

	// Inside the path: ENOTDIR, stopped at the slash before c.
	const char *stop = nullptr;
	errno = 0;
	EXPECT_EQ(-1, TAVOFSMkdirP(inner.c_str(), &stop, FALSE, -1, -1, -1));
	EXPECT_EQ(ENOTDIR, errno);
	EXPECT_EQ(STORAGE_ERR_NOT_DIR, KLIBCErrGet());
	// Two characters before the end is the slash after b, the regular file that blocked descent.
	// The next line checks the same position by its text.
	EXPECT_EQ(inner.c_str() + inner.size() - 2, stop);
	EXPECT_STREQ("/c", stop);

	// As the last component: EEXIST, stopped at the end.
	errno = 0;
	EXPECT_EQ(-1, TAVOFSMkdirP(last.c_str(), &stop, FALSE, -1, -1, -1));
	EXPECT_EQ(EEXIST, errno);
	EXPECT_EQ(STORAGE_ERR_EXIST, KLIBCErrGet());
	EXPECT_EQ(last.c_str() + last.size(), stop);
	EXPECT_TRUE(S_ISREG(Stat(last).st_mode)); // nothing replaced

	// Replacing it.
	ASSERT_EQ(0, TAVOFSMkdirP(inner.c_str(), &stop, TRUE, -1, -1, 0700));
	EXPECT_TRUE(S_ISDIR(Stat(last).st_mode));
	EXPECT_TRUE(S_ISDIR(Stat(inner).st_mode));
	EXPECT_EQ(0700u, Stat(last).st_mode & 07777);
}

TEST_F(MkdirP, SymbolicLinkToADirectoryIsADirectory)
{
	ASSERT_EQ(0, mkdir((dir_ / "real").c_str(), 0755));
	ASSERT_EQ(0, symlink("real", (dir_ / "link").c_str()));
	// The path passes through "link", so the link is followed to "real" and "sub" is created
	// inside it.
	ASSERT_EQ(0, TAVOFSMkdirP((dir_ / "link/sub").c_str(), nullptr, TRUE, -1, -1, -1));
	EXPECT_TRUE(S_ISLNK(Stat(dir_ / "link").st_mode)); // kept, even with replacing allowed
	EXPECT_TRUE(S_ISDIR(Stat(dir_ / "real/sub").st_mode));
}

TEST_F(MkdirP, StopPositionOnSuccess)
{
	struct Case {
		std::string path;
		size_t stopFromEnd;
	};
	// A trailing slash stops at that slash, one character from the end. A doubled slash and the
	// bare root both stop at the end.
	const Case cases[] = {
		{dir_ / "s1/s2", 0},
		{dir_ / "s3/s4/", 1}, // at the trailing slash
		{dir_ / "s5//s6", 0},
		{"/", 0},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.path);
		const char *stop = nullptr;
		ASSERT_EQ(0, TAVOFSMkdirP(c.path.c_str(), &stop, FALSE, -1, -1, -1));
		EXPECT_EQ(c.path.c_str() + c.path.size() - c.stopFromEnd, stop);
	}
	// The empty component between the two slashes is skipped, so s6 is created directly under s5.
	EXPECT_TRUE(S_ISDIR(Stat(dir_ / "s5/s6").st_mode));
}

TEST_F(MkdirP, CreationFailureStopsAtTheFailingComponent)
{
	// Nothing can be created under /proc; the component's prefix is where
	// the call stops, and nothing further is tried.
	const std::string path = "/proc/storage-test-no-such/x";
	const char *stop = nullptr;
	EXPECT_EQ(-1, TAVOFSMkdirP(path.c_str(), &stop, FALSE, -1, -1, -1));
	EXPECT_EQ(STORAGE_ERR_MKDIR, KLIBCErrGet());
	// The stop pointer lands at "/x", right after the component whose creation failed.
	EXPECT_STREQ("/x", stop);
}

TEST_F(MkdirP, MissingOrEmptyPathIsRefused)
{
	const char *stop = nullptr;
	// A null path and an empty path are both refused with KERR_BAD_PARAM. Neither call writes
	// stop, so it stays null.
	EXPECT_EQ(-1, TAVOFSMkdirP(nullptr, &stop, FALSE, -1, -1, -1));
	EXPECT_EQ(KERR_BAD_PARAM, KLIBCErrGet());
	KLIBCErrSet(0, nullptr, 0);
	EXPECT_EQ(-1, TAVOFSMkdirP("", &stop, FALSE, -1, -1, -1));
	EXPECT_EQ(KERR_BAD_PARAM, KLIBCErrGet());
	EXPECT_EQ(nullptr, stop);
}

} // namespace
