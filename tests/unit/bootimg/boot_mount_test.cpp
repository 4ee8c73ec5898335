// Mounting a boot device: file-system try order, busy targets, failures and
// the mount point's safety. mount(2) is replaced at link time by a script of
// answers, so every path runs without a vfat driver or real devices.
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <deque>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "boot_lock.h"
#include "boot_mount.h"
#include "support/syslog_capture.h"
#include "support/temp_dir.h"

namespace {

// One recorded call of the replacement mount below, with the target as realpath resolved it, so a
// test can tell whether a symbolic link steered the mount elsewhere.
struct MountCall {
	std::string source, target, type;
	unsigned long flags;
};
std::vector<MountCall> g_calls;
// Answers are used front first, one per call; for example {EINVAL, 0} fails the first try with
// EINVAL and lets the second succeed.
std::deque<int> g_answers; // errno to fail with, 0 for success

} // namespace

// Replaces mount(2) for the code under test: it records each call and returns the next scripted
// answer instead of mounting anything.
extern "C" int mount(const char *source, const char *target, const char *type, unsigned long flags, const void *)
{
	char resolved[PATH_MAX] = {};
	// A target that does not exist keeps its spelling as passed.
	if (!realpath(target, resolved))
		snprintf(resolved, sizeof(resolved), "%s", target);
	g_calls.push_back({source, resolved, type, flags});
	// An empty script fails with ENODEV, so a try the case did not plan for fails instead of
	// mounting.
	int err = g_answers.empty() ? ENODEV : g_answers.front();
	if (!g_answers.empty())
		g_answers.pop_front();
	if (err == 0)
		return 0;
	errno = err;
	return -1;
}

namespace {

// Each test works in its own temporary directory; SetUp empties the recorded calls, the script and
// the captured syslog so nothing carries over from an earlier test.
class BootDevMount : public ::testing::Test {
protected:
	void SetUp() override
	{
		ASSERT_FALSE(tmp_.path().empty());
		dir_ = tmp_.path();
		mountPoint_ = dir_ + "/bootmnt";
		g_calls.clear();
		g_answers.clear();
		vos::test::ClearSyslog();
	}

	// The file-system types in the order they were tried, compared whole against a case's expected
	// list.
	std::vector<std::string> Types() const
	{
		std::vector<std::string> types;
		for (const MountCall &c : g_calls)
			types.push_back(c.type);
		return types;
	}

	vos::test::TempDir tmp_{"boot_mount"};
	std::string dir_, mountPoint_;
};

TEST_F(BootDevMount, TriesExt2ThenVfat)
{
	// The failure line must begin with the source file's name, checked with rfind at position 0.
	const std::string failLine = "boot_mount.cpp(" ; // prefix of the failure line
	struct Case {
		const char *what;
		std::deque<int> answers;
		int result;
		std::vector<std::string> types;
		bool logged;
	} const cases[] = {
		{"ext2 mounts at once", {0}, 0, {"ext2"}, false},
		{"busy target: no second try, nothing logged", {EBUSY}, -1, {"ext2"}, false},
		{"not ext2: vfat mounts", {EINVAL, 0}, 0, {"ext2", "vfat"}, false},
		{"neither: the failure is logged", {EINVAL, ENODEV}, -1, {"ext2", "vfat"}, true},
		{"vfat finds the target busy: not logged", {EINVAL, EBUSY}, -1, {"ext2", "vfat"}, false},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.what);
		// Calls and syslog are cleared per case, since all cases share one fixture.
		g_calls.clear();
		vos::test::ClearSyslog();
		g_answers = c.answers;
		EXPECT_EQ(TAVOBootDevMount("/dev/tavoboot2", mountPoint_.c_str()), c.result);
		EXPECT_EQ(Types(), c.types);
		for (const MountCall &call : g_calls) {
			EXPECT_EQ(call.source, "/dev/tavoboot2");
			EXPECT_EQ(call.target, mountPoint_);
			EXPECT_EQ(call.flags, static_cast<unsigned long>(MS_SILENT));
		}
		std::vector<std::string> lines = vos::test::SyslogRawTexts();
		if (c.logged) {
			ASSERT_EQ(lines.size(), 1u);
			// 19 is ENODEV, the answer to the vfat try, so the logged errno is the last try's, not
			// ext2's EINVAL.
			EXPECT_NE(lines[0].find("failed to mount boot device /dev/tavoboot2 " + mountPoint_ + " (errno:19)"),
			          std::string::npos)
				<< lines[0];
			EXPECT_EQ(lines[0].rfind(failLine, 0), 0u) << lines[0];
		} else {
			// lines[0] is read only when the expectation fails, that is, when lines is not empty.
			EXPECT_TRUE(lines.empty()) << lines[0];
		}
	}
}

TEST_F(BootDevMount, CreatesTheMountPoint)
{
	std::string deep = dir_ + "/a/b/mnt";
	g_answers = {0};
	// Two missing parent directories, a and b, are created before the mount.
	ASSERT_EQ(TAVOBootDevMount("/dev/tavoboot1", deep.c_str()), 0);
	struct stat st;
	ASSERT_EQ(stat(deep.c_str(), &st), 0);
	EXPECT_TRUE(S_ISDIR(st.st_mode));
	ASSERT_EQ(g_calls.size(), 1u);
	EXPECT_EQ(g_calls[0].target, deep);
}

TEST_F(BootDevMount, PlantedSymbolicLinkDoesNotRedirectTheMount)
{
	std::string elsewhere = dir_ + "/elsewhere";
	ASSERT_EQ(mkdir(elsewhere.c_str(), 0755), 0);
	ASSERT_EQ(symlink(elsewhere.c_str(), mountPoint_.c_str()), 0);

	g_answers = {0};
	ASSERT_EQ(TAVOBootDevMount("/dev/tavoboot2", mountPoint_.c_str()), 0);
	struct stat st;
	ASSERT_EQ(lstat(mountPoint_.c_str(), &st), 0);
	EXPECT_TRUE(S_ISDIR(st.st_mode)) << "the link must be replaced by a directory";
	ASSERT_EQ(g_calls.size(), 1u);
	// Because the replacement resolves the target, seeing mountPoint_ itself proves the link was
	// replaced and not followed.
	EXPECT_EQ(g_calls[0].target, mountPoint_);

	// A dangling link is taken away the same way.
	ASSERT_EQ(rmdir(mountPoint_.c_str()), 0);
	ASSERT_EQ(symlink((dir_ + "/nowhere").c_str(), mountPoint_.c_str()), 0);
	g_calls.clear();
	g_answers = {0};
	ASSERT_EQ(TAVOBootDevMount("/dev/tavoboot2", mountPoint_.c_str()), 0);
	ASSERT_EQ(g_calls.size(), 1u);
	EXPECT_EQ(g_calls[0].target, mountPoint_);
	// Nothing was created at the dangling link's destination.
	EXPECT_NE(access((dir_ + "/nowhere").c_str(), F_OK), 0);
}

TEST_F(BootDevMount, UnusableMountPointsAreRefusedForeignOnesReplaced)
{
	// Something that is not a directory is in the way: mkdir fails.
	std::string file = dir_ + "/file";
	// Creates an empty regular file; file + "/mnt" then cannot be made a directory, so no mount is
	// tried.
	ASSERT_EQ(close(open(file.c_str(), O_CREAT | O_WRONLY, 0644)), 0);
	EXPECT_EQ(TAVOBootDevMount("/dev/tavoboot2", (file + "/mnt").c_str()), -1);
	EXPECT_TRUE(g_calls.empty());
	std::vector<std::string> lines = vos::test::SyslogRawTexts();
	ASSERT_FALSE(lines.empty());
	EXPECT_NE(lines.back().find("failed to mkdir."), std::string::npos);

	// A directory another user owns could be swapped under us: it is
	// replaced by one of ours before the mount.
	if (geteuid() != 0)
		GTEST_SKIP() << "needs root to give the directory away";
	ASSERT_EQ(mkdir(mountPoint_.c_str(), 0755), 0);
	ASSERT_EQ(close(open((mountPoint_ + "/theirs").c_str(), O_CREAT | O_WRONLY, 0644)), 0);
	// 65534 is just a uid other than root's; chown to it needs root, hence the skip above.
	ASSERT_EQ(chown(mountPoint_.c_str(), 65534, 65534), 0);
	g_answers = {0};
	EXPECT_EQ(TAVOBootDevMount("/dev/tavoboot2", mountPoint_.c_str()), 0);
	ASSERT_EQ(g_calls.size(), 1u);
	struct stat st = {};
	ASSERT_EQ(lstat(mountPoint_.c_str(), &st), 0);
	EXPECT_EQ(st.st_uid, 0u);
	// The other user's file is gone, so the directory was replaced, not reused.
	EXPECT_NE(access((mountPoint_ + "/theirs").c_str(), F_OK), 0);
}

TEST_F(BootDevMount, NullArguments)
{
	EXPECT_EQ(TAVOBootDevMount(nullptr, mountPoint_.c_str()), -1);
	EXPECT_EQ(TAVOBootDevMount("/dev/tavoboot2", nullptr), -1);
	// Both null forms are rejected before any mount call.
	EXPECT_TRUE(g_calls.empty());
}

} // namespace
