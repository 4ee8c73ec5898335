// The boot lock and the boot mounts on the appliance's real boot devices,
// semaphore and install counter. Every scenario ends with the semaphore free
// at exactly 1 and the lock not held; the end-to-end boot-lock test runs each
// scenario in its own appliance and checks the install counter afterwards.
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ipc.h>
#include <sys/mount.h>
#include <sys/sem.h>
#include <sys/stat.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "boot_lock.h"
#include "boot_mount.h"
#include "support/syslog_capture.h"
#include "sysinfo.h"

namespace {

// The semaphore's value, or -1 when the set does not exist.
int SemValue()
{
	int id = semget(TAVO_BOOT_SEM_KEY, 1, 0);
	if (id == -1)
		return -1;
	return semctl(id, 0, GETVAL);
}

// The device mounted at mountPoint according to /proc/mounts ("" if none),
// and how many mounts sit there.
std::string MountedAt(const std::string &mountPoint, int *count = nullptr)
{
	std::ifstream in("/proc/mounts");
	std::string line, dev;
	int n = 0;
	while (std::getline(in, line)) {
		std::istringstream fields(line);
		std::string source, target;
		fields >> source >> target;
		if (target == mountPoint) {
			dev = source;
			++n;
		}
	}
	if (count)
		*count = n;
	return dev;
}

bool AnyLineHas(const std::string &text)
{
	for (const std::string &line : vos::test::SyslogRawTexts())
		if (line.find(text) != std::string::npos)
			return true;
	return false;
}

class BootLock : public ::testing::Test {
protected:
	void SetUp() override
	{
		vos::test::ClearSyslog();
		ASSERT_FALSE(TAVOBootLockIsHeld());
	}
	void TearDown() override
	{
		while (umount2(TAVO_BOOT_MOUNT_POINT, UMOUNT_NOFOLLOW) == 0) {
		}
		// The invariant of every scenario: free, never above 1, not held.
		int value = SemValue();
		EXPECT_TRUE(value == 1 || value == -1) << "semaphore value " << value;
		EXPECT_FALSE(TAVOBootLockIsHeld());
	}
};

// Runs body in a child process and returns its exit status; body returns the
// child's exit status (0 for success, a step number otherwise).
template <typename F>
int InChild(F body)
{
	fflush(nullptr);
	pid_t pid = fork();
	if (pid == 0)
		_exit(body());
	int status = 0;
	if (pid < 0 || waitpid(pid, &status, 0) != pid)
		return -1;
	return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

TEST_F(BootLock, FirstLockOnAFreshSystemCreatesTheSemaphoreFree)
{
	int rc = InChild([] {
		if (unshare(CLONE_NEWIPC) != 0)
			return 1;
		if (semget(TAVO_BOOT_SEM_KEY, 1, 0) != -1 || errno != ENOENT)
			return 2; // the set must not exist yet
		if (!TAVOBootLock())
			return 3;
		int id = semget(TAVO_BOOT_SEM_KEY, 1, 0);
		struct semid_ds ds = {};
		if (id == -1 || semctl(id, 0, IPC_STAT, &ds) != 0)
			return 4;
		if ((ds.sem_perm.mode & 0777) != 0666)
			return 5;
		if (semctl(id, 0, GETVAL) != 0)
			return 6; // held
		if (!TAVOBootUnlock())
			return 7;
		if (semctl(id, 0, GETVAL) != 1)
			return 8;
		return 0;
	});
	EXPECT_EQ(rc, 0) << "failed at step " << rc;
}

TEST_F(BootLock, MountFormHoldsTheLockUntilTheUnmountForm)
{
	ASSERT_EQ(TAVOBootMountSet(nullptr, TAVO_BOOT_MOUNT), 0);
	EXPECT_EQ(MountedAt(TAVO_BOOT_MOUNT_POINT), TAVO_BOOT_DEV_BOOT);
	EXPECT_EQ(SemValue(), 0);
	EXPECT_TRUE(TAVOBootLockIsHeld());
	EXPECT_EQ(access(TAVO_BOOT_MOUNT_POINT "/zImage", F_OK), 0);

	EXPECT_EQ(TAVOBootMountSet(nullptr, TAVO_BOOT_UMOUNT), 0);
	EXPECT_EQ(MountedAt(TAVO_BOOT_MOUNT_POINT), "");
	EXPECT_EQ(SemValue(), 1);

	// The factory partition the same way.
	ASSERT_EQ(TAVOBootMountSet(TAVO_BOOT_DEV_FACTORY, TAVO_BOOT_MOUNT), 0);
	EXPECT_EQ(MountedAt(TAVO_BOOT_MOUNT_POINT), TAVO_BOOT_DEV_FACTORY);
	EXPECT_EQ(access(TAVO_BOOT_MOUNT_POINT "/GRUB_VER", F_OK), 0);
	EXPECT_EQ(TAVOBootMountSet(TAVO_BOOT_DEV_FACTORY, TAVO_BOOT_UMOUNT), 0);
	EXPECT_TRUE(vos::test::SyslogRawTexts().empty());
}

// A file open on the boot partition keeps it busy: the unmount form waits a
// little for it to close, and reports a partition it could not unmount
// instead of taking it for released.
TEST_F(BootLock, UnmountFormRetriesABusyPartitionAndReportsOneThatStaysBusy)
{
	struct Case {
		const char *what;
		int holdMs; // how long the file stays open after the unmount form starts
		int result;
	} const cases[] = {
		{"closed while the unmount form waits", 300, 0},
		{"open for longer than it waits", 3000, -1},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.what);
		vos::test::ClearSyslog();
		ASSERT_EQ(TAVOBootMountSet(nullptr, TAVO_BOOT_MOUNT), 0);
		int fds[2];
		ASSERT_EQ(pipe(fds), 0);
		fflush(nullptr);
		pid_t holder = fork();
		ASSERT_GE(holder, 0);
		if (holder == 0) {
			close(fds[0]);
			int fd = open(TAVO_BOOT_MOUNT_POINT "/zImage", O_RDONLY | O_CLOEXEC);
			if (fd < 0 || write(fds[1], "o", 1) != 1)
				_exit(1);
			usleep(static_cast<useconds_t>(c.holdMs) * 1000);
			_exit(0);
		}
		close(fds[1]);
		char opened = 0;
		ASSERT_EQ(read(fds[0], &opened, 1), 1);
		close(fds[0]);
		EXPECT_EQ(TAVOBootMountSet(nullptr, TAVO_BOOT_UMOUNT), c.result);
		EXPECT_EQ(MountedAt(TAVO_BOOT_MOUNT_POINT), c.result == 0 ? "" : TAVO_BOOT_DEV_BOOT);
		EXPECT_EQ(AnyLineHas("failed to unmount /tmp/bootmnt"), c.result != 0);
		// The lock is released either way, as the callers expect.
		EXPECT_EQ(SemValue(), 1);
		int status = 0;
		ASSERT_EQ(waitpid(holder, &status, 0), holder);
		EXPECT_EQ(umount2(TAVO_BOOT_MOUNT_POINT, UMOUNT_NOFOLLOW) == 0, c.result != 0);
	}
}

TEST_F(BootLock, SecondProcessWaitsUntilTheFirstUnmounts)
{
	ASSERT_EQ(TAVOBootMountSet(nullptr, TAVO_BOOT_MOUNT), 0);
	int fds[2];
	ASSERT_EQ(pipe(fds), 0);
	fflush(nullptr);
	pid_t pid = fork();
	ASSERT_GE(pid, 0);
	if (pid == 0) {
		close(fds[0]);
		// Not inherited: this process has not taken the lock itself.
		int rc = TAVOBootMountSet(TAVO_BOOT_DEV_FACTORY, TAVO_BOOT_MOUNT);
		char c = rc == 0 ? 'M' : 'F';
		if (write(fds[1], &c, 1) != 1)
			_exit(2);
		bool factory = MountedAt(TAVO_BOOT_MOUNT_POINT) == TAVO_BOOT_DEV_FACTORY;
		TAVOBootMountSet(TAVO_BOOT_DEV_FACTORY, TAVO_BOOT_UMOUNT);
		_exit(rc == 0 && factory ? 0 : 1);
	}
	close(fds[1]);
	struct pollfd p = {fds[0], POLLIN, 0};
	EXPECT_EQ(poll(&p, 1, 700), 0) << "the second process got in while the lock was held";
	int id = semget(TAVO_BOOT_SEM_KEY, 1, 0);
	EXPECT_EQ(semctl(id, 0, GETNCNT), 1) << "the second process should be waiting on the semaphore";
	EXPECT_EQ(MountedAt(TAVO_BOOT_MOUNT_POINT), TAVO_BOOT_DEV_BOOT);

	ASSERT_EQ(TAVOBootMountSet(nullptr, TAVO_BOOT_UMOUNT), 0);
	ASSERT_EQ(poll(&p, 1, 10000), 1) << "the second process never got the lock";
	char c = 0;
	ASSERT_EQ(read(fds[0], &c, 1), 1);
	EXPECT_EQ(c, 'M');
	int status = 0;
	ASSERT_EQ(waitpid(pid, &status, 0), pid);
	EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
	close(fds[0]);
}

TEST_F(BootLock, ChildForkedWhileHeldReleasesNothing)
{
	ASSERT_EQ(TAVOBootMountSet(nullptr, TAVO_BOOT_MOUNT), 0);
	int rc = InChild([] {
		if (TAVOBootLockIsHeld())
			return 1;
		TAVOBootUnlock();
		return SemValue() == 0 ? 0 : 2;
	});
	EXPECT_EQ(rc, 0) << "failed at step " << rc;
	EXPECT_EQ(SemValue(), 0);
	EXPECT_TRUE(TAVOBootLockIsHeld());
	EXPECT_EQ(TAVOBootMountSet(nullptr, TAVO_BOOT_UMOUNT), 0);
}

// A holder that ends without releasing, killed with its whole process group
// or simply exiting: the kernel gives the semaphore back, and the counter's
// guard, out of the group's reach, lowers the counter once (the e2e test
// running this scenario checks the counter's history). One guard serves
// every hold of a process: after holds released in turn there is still one,
// and a holder that released everything leaves it nothing to lower.
TEST_F(BootLock, HolderThatDiesLeavesTheCounterToItsGuard)
{
	// The guard is orphaned when its first parent exits; as subreaper this
	// test gets it and can wait for it.
	ASSERT_EQ(prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
	struct Case {
		const char *what;
		int nReleased; // holds taken and released first
		bool bHolding; // then one more hold, kept
		bool bKillGroup;
	} const cases[] = {
		{"SIGKILL to the holder's process group", 0, true, true},
		{"holder exits holding the lock", 0, true, false},
		{"SIGKILL after two holds released", 2, true, true},
		{"exit after two holds released", 2, true, false},
		{"exit after three holds released, holding none", 3, false, false},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.what);
		int fds[2];
		ASSERT_EQ(pipe(fds), 0);
		fflush(nullptr);
		pid_t pid = fork();
		ASSERT_GE(pid, 0);
		if (pid == 0) {
			setpgid(0, 0);
			close(fds[0]);
			bool bOk = true;
			for (int i = 0; i < c.nReleased && bOk; ++i)
				bOk = TAVOBootLock() && TAVOBootUnlock() && SemValue() == 1;
			if (bOk && c.bHolding)
				bOk = TAVOBootLock();
			char ch = bOk ? 'L' : 'F';
			if (write(fds[1], &ch, 1) != 1 || !bOk)
				_exit(1);
			if (c.bKillGroup)
				pause();
			_exit(0);
		}
		close(fds[1]);
		char ch = 0;
		ASSERT_EQ(read(fds[0], &ch, 1), 1);
		close(fds[0]);
		ASSERT_EQ(ch, 'L');
		if (c.bKillGroup) {
			ASSERT_EQ(kill(-pid, SIGKILL), 0);
		}
		int status = 0;
		ASSERT_EQ(waitpid(pid, &status, 0), pid);
		EXPECT_EQ(c.bKillGroup, WIFSIGNALED(status));
		// Left to reap: the one guard, which survived the group kill and
		// ends once the holder is gone, after lowering a counter still
		// raised.
		int others = 0;
		while (waitpid(-1, &status, 0) > 0)
			++others;
		EXPECT_EQ(others, 1);
		EXPECT_EQ(SemValue(), 1);
	}
	ASSERT_EQ(prctl(PR_SET_CHILD_SUBREAPER, 0), 0);
}

TEST_F(BootLock, BusyMountPointFailsQuietlyAndReleases)
{
	// Someone left the boot partition mounted there.
	ASSERT_EQ(mkdir(TAVO_BOOT_MOUNT_POINT, 0755) == 0 || errno == EEXIST, true);
	ASSERT_EQ(mount(TAVO_BOOT_DEV_BOOT, TAVO_BOOT_MOUNT_POINT, "ext2", MS_SILENT, nullptr), 0);

	EXPECT_EQ(TAVOBootMountSet(nullptr, TAVO_BOOT_MOUNT), -1);
	EXPECT_FALSE(AnyLineHas("failed to mount boot device"));
	EXPECT_EQ(SemValue(), 1);
	EXPECT_FALSE(TAVOBootLockIsHeld());
	int count = 0;
	EXPECT_EQ(MountedAt(TAVO_BOOT_MOUNT_POINT, &count), TAVO_BOOT_DEV_BOOT);
	EXPECT_EQ(count, 1);
}

TEST_F(BootLock, DeviceWithoutExt2TriesVfatThenLogs)
{
	// The system partition holds ext4 with extents, which does not mount as
	// ext2; this kernel has no vfat.
	EXPECT_EQ(TAVOBootMountSet("/dev/md0", TAVO_BOOT_MOUNT), -1);
	EXPECT_TRUE(AnyLineHas("failed to mount boot device /dev/md0 /tmp/bootmnt (errno:"));
	EXPECT_EQ(MountedAt(TAVO_BOOT_MOUNT_POINT), "");
	EXPECT_EQ(SemValue(), 1);
	EXPECT_FALSE(TAVOBootLockIsHeld());
}

TEST_F(BootLock, UnmountFormWithoutTheLockReleasesNothing)
{
	// Nothing mounted, lock not held.
	EXPECT_EQ(TAVOBootMountSet(nullptr, TAVO_BOOT_UMOUNT), 0);
	EXPECT_EQ(TAVOBootMountSet(TAVO_BOOT_DEV_FACTORY, TAVO_BOOT_UMOUNT), 0);
	int value = SemValue();
	EXPECT_TRUE(value == 1 || value == -1) << value;

	// After a failed mount form, as callers do.
	EXPECT_EQ(TAVOBootMountSet("/dev/md0", TAVO_BOOT_MOUNT), -1);
	EXPECT_EQ(TAVOBootMountSet("/dev/md0", TAVO_BOOT_UMOUNT), 0);
	EXPECT_EQ(SemValue(), 1);

	// The lock still admits exactly one holder.
	ASSERT_EQ(TAVOBootMountSet(nullptr, TAVO_BOOT_MOUNT), 0);
	EXPECT_EQ(SemValue(), 0);
	EXPECT_EQ(TAVOBootMountSet(nullptr, TAVO_BOOT_UMOUNT), 0);
	EXPECT_EQ(TAVOBootMountSet(nullptr, TAVO_BOOT_UMOUNT), 0);
	EXPECT_EQ(SemValue(), 1);
}

TEST_F(BootLock, NoMountWithoutTheLock)
{
	// In a child whose view of the kernel files lacks the install counter.
	int rc = InChild([] {
		if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
			return 1;
		if (mount("tmpfs", "/proc/sys/kernel", "tmpfs", 0, nullptr) != 0)
			return 2;
		vos::test::ClearSyslog();
		if (TAVOBootMountSet(nullptr, TAVO_BOOT_MOUNT) != -1)
			return 3;
		if (!MountedAt(TAVO_BOOT_MOUNT_POINT).empty())
			return 4;
		if (TAVOBootLockIsHeld() || SemValue() != 1)
			return 5; // the semaphore taken before the counter failed is given back
		if (!AnyLineHas("failed to open /proc/sys/kernel/tavo_install_flag") ||
		    !AnyLineHas("failed to take the boot lock, /dev/tavoboot2 not mounted"))
			return 6;
		return 0;
	});
	EXPECT_EQ(rc, 0) << "failed at step " << rc;
}

TEST_F(BootLock, PlantedSymbolicLinkDoesNotRedirectTheMount)
{
	rmdir(TAVO_BOOT_MOUNT_POINT);
	ASSERT_EQ(mkdir("/tmp/elsewhere", 0755), 0);
	ASSERT_EQ(symlink("/tmp/elsewhere", TAVO_BOOT_MOUNT_POINT), 0);

	ASSERT_EQ(TAVOBootMountSet(nullptr, TAVO_BOOT_MOUNT), 0);
	EXPECT_EQ(MountedAt(TAVO_BOOT_MOUNT_POINT), TAVO_BOOT_DEV_BOOT);
	EXPECT_EQ(MountedAt("/tmp/elsewhere"), "");
	EXPECT_NE(access("/tmp/elsewhere/zImage", F_OK), 0);
	EXPECT_EQ(TAVOBootMountSet(nullptr, TAVO_BOOT_UMOUNT), 0);

	rmdir("/tmp/elsewhere");
}

// Another user's directory or file at the mount point would block every
// update (or steer what is mounted where): it is replaced, not refused.
TEST_F(BootLock, ForeignMountPointIsReplaced)
{
	const struct {
		const char *what;
		const char *plant;
	} cases[] = {
		{"another user's directory", "mkdir /tmp/bootmnt && touch /tmp/bootmnt/theirs && chown -R 65534 /tmp/bootmnt"},
		{"another user's file", "touch /tmp/bootmnt && chown 65534 /tmp/bootmnt"},
		{"a file of ours", "echo x > /tmp/bootmnt"},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.what);
		ASSERT_EQ(system("rm -rf /tmp/bootmnt"), 0);
		ASSERT_EQ(system(c.plant), 0);
		vos::test::ClearSyslog();
		ASSERT_EQ(TAVOBootMountSet(nullptr, TAVO_BOOT_MOUNT), 0);
		EXPECT_TRUE(AnyLineHas("replacing /tmp/bootmnt: not a directory of ours"));
		EXPECT_EQ(MountedAt(TAVO_BOOT_MOUNT_POINT), TAVO_BOOT_DEV_BOOT);
		EXPECT_EQ(access(TAVO_BOOT_MOUNT_POINT "/zImage", F_OK), 0);
		EXPECT_EQ(TAVOBootMountSet(nullptr, TAVO_BOOT_UMOUNT), 0);
		struct stat st = {};
		ASSERT_EQ(lstat(TAVO_BOOT_MOUNT_POINT, &st), 0);
		EXPECT_TRUE(S_ISDIR(st.st_mode));
		EXPECT_EQ(st.st_uid, 0u);
	}
}

// A process without the lock that calls the unmount form (a stray clean-up)
// must not pull the boot partition from under the holder that mounted it.
TEST_F(BootLock, UnmountFormLeavesAnotherHoldersMount)
{
	int toParent[2], toChild[2];
	ASSERT_EQ(pipe(toParent), 0);
	ASSERT_EQ(pipe(toChild), 0);
	fflush(nullptr);
	pid_t holder = fork();
	ASSERT_GE(holder, 0);
	if (holder == 0) {
		char c = TAVOBootMountSet(nullptr, TAVO_BOOT_MOUNT) == 0 ? 'm' : 'f';
		if (write(toParent[1], &c, 1) != 1 || read(toChild[0], &c, 1) != 1)
			_exit(2);
		// Still mounted: the partition is writable here.
		int fd = open(TAVO_BOOT_MOUNT_POINT "/holder-was-here", O_WRONLY | O_CREAT | O_TRUNC, 0644);
		bool ok = fd >= 0 && write(fd, "x", 1) == 1 && close(fd) == 0;
		unlink(TAVO_BOOT_MOUNT_POINT "/holder-was-here");
		TAVOBootMountSet(nullptr, TAVO_BOOT_UMOUNT);
		_exit(ok ? 0 : 3);
	}
	char c = 0;
	ASSERT_EQ(read(toParent[0], &c, 1), 1);
	ASSERT_EQ(c, 'm');
	EXPECT_EQ(TAVOBootMountSet(nullptr, TAVO_BOOT_UMOUNT), 0);
	EXPECT_EQ(MountedAt(TAVO_BOOT_MOUNT_POINT), TAVO_BOOT_DEV_BOOT);
	EXPECT_TRUE(AnyLineHas("boot lock not held, /tmp/bootmnt left as it is"));
	EXPECT_EQ(SemValue(), 0) << "the holder's lock is still taken";
	ASSERT_EQ(write(toChild[1], "g", 1), 1);
	int status = 0;
	ASSERT_EQ(waitpid(holder, &status, 0), holder);
	EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
	EXPECT_EQ(MountedAt(TAVO_BOOT_MOUNT_POINT), "");
	for (int fd : {toParent[0], toParent[1], toChild[0], toChild[1]})
		close(fd);
}

// A set made first by another user is refused at once, and a lock that
// stays taken fails the wait after its bound instead of hanging the update.
TEST_F(BootLock, ForeignSetIsRefusedAndEveryWaitIsBounded)
{
	int rc = InChild([] {
		if (unshare(CLONE_NEWIPC) != 0)
			return 1;
		// Another user makes the set first, with the value 0.
		int made = InChild([] {
			if (setresgid(65534, 65534, 65534) != 0 || setresuid(65534, 65534, 65534) != 0)
				return 1;
			return semget(TAVO_BOOT_SEM_KEY, 1, IPC_CREAT | IPC_EXCL | 0666) == -1 ? 2 : 0;
		});
		if (made != 0)
			return 10 + made;
		vos::test::ClearSyslog();
		struct timespec t0, t1;
		clock_gettime(CLOCK_MONOTONIC, &t0);
		if (TAVOBootLock())
			return 3;
		clock_gettime(CLOCK_MONOTONIC, &t1);
		if (t1.tv_sec - t0.tv_sec > 2)
			return 4; // refused, not waited for
		if (!AnyLineHas("not root: refused"))
			return 5;
		if (semctl(semget(TAVO_BOOT_SEM_KEY, 1, 0), 0, IPC_RMID) != 0)
			return 6;

		// Root's set, taken by a holder that never lets go.
		int id = -1;
		if (!TAVOBootSemGet(&id) || semctl(id, 0, SETVAL, 0) != 0)
			return 7;
		TAVOBootLockWaitSet(1);
		vos::test::ClearSyslog();
		clock_gettime(CLOCK_MONOTONIC, &t0);
		const BOOL blGot = TAVOBootLock();
		clock_gettime(CLOCK_MONOTONIC, &t1);
		TAVOBootLockWaitSet(TAVO_BOOT_LOCK_WAIT_SECONDS);
		if (blGot)
			return 8;
		if (t1.tv_sec - t0.tv_sec > 3)
			return 9;
		if (!AnyLineHas("boot lock still taken after 1 s, giving up"))
			return 20;
		return 0;
	});
	EXPECT_EQ(rc, 0) << "failed at step " << rc;
}

TEST(SystemDevicePath, ByPlatform)
{
	struct Case {
		const char *raid, *sas;
		int result;
		const char *path;
	} const cases[] = {
		{"yes", "no", 0, "/dev/md0"},
		{"yes", "yes", 0, "/dev/md0"},
		{"no", "no", 0, "/dev/sda1"},
		{"no", "yes", -1, nullptr},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(std::string("raid ") + c.raid + ", sas " + c.sas);
		// A child per platform: the answers are cached in the process.
		int rc = InChild([&] {
			std::ofstream conf("/etc.defaults/tavoinfo.conf", std::ios::trunc);
			conf << "supportraid=\"" << c.raid << "\"\nsupportsas=\"" << c.sas << "\"\n";
			conf.close();
			vos::test::ClearSyslog();
			char path[32] = "unchanged";
			if (disk_sys_device_path_get(path, sizeof(path)) != c.result)
				return 1;
			if (c.path && strcmp(path, c.path) != 0)
				return 2;
			if (!c.path && !AnyLineHas("SAS model should goes here !"))
				return 3;
			char small[4];
			if (c.path && (disk_sys_device_path_get(small, sizeof(small)) != 0 || strcmp(small, "/de") != 0))
				return 4;
			return 0;
		});
		EXPECT_EQ(rc, 0) << "failed at step " << rc;
	}
	vos::test::ClearSyslog();
	char buf[32];
	EXPECT_EQ(disk_sys_device_path_get(nullptr, 32), -1);
	EXPECT_EQ(disk_sys_device_path_get(buf, 0), -1);
	EXPECT_TRUE(AnyLineHas("out put szDevPath can not be NULL and path length can't be zero"));
}

TEST(HardwareVersion, FirstLineWithoutTheVariantMark)
{
	struct Case {
		const char *content;
		const char *expect;
	} const cases[] = {
		{"HERON8+\n", "HERON8+\n"},
		{"HERON8+-j\n", "HERON8+"},
		{"WREN9-j2\nsecond\n", "WREN9"},
		{"", nullptr},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.content);
		std::ofstream(TAVO_HW_VERSION_PATH, std::ios::trunc) << c.content;
		char buf[64];
		memset(buf, 'x', sizeof(buf));
		int rc = hw_version_get(buf, sizeof(buf));
		if (!c.expect) {
			EXPECT_EQ(rc, -1);
			continue;
		}
		ASSERT_EQ(rc, 0);
		EXPECT_STREQ(buf, c.expect);
	}
	ASSERT_EQ(unlink(TAVO_HW_VERSION_PATH), 0);
	char buf[64];
	EXPECT_EQ(hw_version_get(buf, sizeof(buf)), -1);
	EXPECT_EQ(hw_version_get(nullptr, 64), -1);
}

} // namespace
