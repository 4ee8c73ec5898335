// Process execution: fork flags, exec-and-wait with exit codes and signals,
// a caller that lets the kernel reap children, the start-up fork handlers and
// the interrupted-call wrappers.
#include <gtest/gtest.h>

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "corelib/proc_internal.h"
#include "klibc.h"
#include "support/temp_dir.h"

extern char **environ;

namespace {

namespace fs = std::filesystem;

// Exit status of a child forked by the test (255 when it did not exit).
int WaitStatusOf(pid_t pid)
{
	int status = 0;
	if (waitpid(pid, &status, 0) != pid)
		return -2;
	return WIFEXITED(status) ? WEXITSTATUS(status) : 255;
}

bool IsDevNull(int fd)
{
	struct stat a, b;
	return fstat(fd, &a) == 0 && stat("/dev/null", &b) == 0 && S_ISCHR(a.st_mode) && a.st_rdev == b.st_rdev;
}

using vos::test::TempDir;

TEST(ProcExecl, ExitCodesSignalsAndMissingPrograms)
{
	struct Case {
		const char *script;
		int result;
	};
	const Case cases[] = {
	        {"exit 0", 0},
	        {"exit 3", 3},
	        {"exit 255", 255},
	        {"kill -KILL $$", -1},
	        {"kill -TERM $$", -1},
	};
	for (const Case &c : cases) {
		KLIBCErrSet(0, nullptr, 0);
		EXPECT_EQ(c.result, KLIBCProcExecl("/bin/sh", 0, "-c", c.script, nullptr)) << c.script;
		EXPECT_EQ(c.result < 0 ? KERR_CHILD : 0, KLIBCErrGet()) << c.script;
	}
	// A program that cannot be executed shows as 255, which is not a failure
	// of the call itself.
	KLIBCErrSet(0, nullptr, 0);
	EXPECT_EQ(255, KLIBCProcExecl("/nonexistent/program", FORK_FLAGS_EXEC, nullptr));
	EXPECT_EQ(0, KLIBCErrGet());

	EXPECT_EQ(-1, KLIBCProcExecl(nullptr, 0, nullptr));
	EXPECT_EQ(KERR_BAD_PARAM, KLIBCErrGet());
	EXPECT_STREQ("proc_execl", KLIBCErrorGetFile());
}

TEST(ProcExec, FirstNullEndsTheArgumentList)
{
	TempDir dir;
	// The script exits with its argument count; the path is absolute because
	// the standard flag set changes to "/".
	const std::string script = dir.File("argc.sh", "exit $#\n");
	EXPECT_EQ(0, KLIBCProcExec("/bin/sh", script.c_str(), nullptr, "x", "y"));
	EXPECT_EQ(1, KLIBCProcExec("/bin/sh", script.c_str(), "a", nullptr, "y"));
	EXPECT_EQ(2, KLIBCProcExec("/bin/sh", script.c_str(), "a", "b", nullptr));
	EXPECT_EQ(3, KLIBCProcExec("/bin/sh", script.c_str(), "a", "b", "c"));
	// And the arguments arrive as given, blanks and quotes included.
	const std::string check = dir.File("check.sh", "[ \"$1\" = \"a b\" ] && [ \"$2\" = \"'\\$(x)'\" ]\n");
	EXPECT_EQ(0, KLIBCProcExec("/bin/sh", check.c_str(), "a b", "'$(x)'", nullptr));
}

TEST(ProcExecl, StandardFlagSetsPrepareTheChild)
{
	TempDir dir;
	setenv("KLIBC_TEST_SECRET", "visible-without-flag", 1);
	// Each check that fails adds its bit to the exit status.
	const std::string script = dir.File("check.sh",
	        "r=0\n"
	        "[ \"$(pwd)\" = / ] || r=$((r|1))\n"
	        "[ -z \"$KLIBC_TEST_SECRET\" ] || r=$((r|2))\n"
	        "[ -n \"$PATH\" ] || r=$((r|4))\n"
	        "[ \"$(readlink /proc/$$/fd/0)\" = /dev/null ] || r=$((r|8))\n"
	        "[ \"$(readlink /proc/$$/fd/1)\" = /dev/null ] || r=$((r|16))\n"
	        "[ \"$(readlink /proc/$$/fd/2)\" = /dev/null ] || r=$((r|32))\n"
	        "set -- $(cat /proc/$$/stat); [ \"$6\" = \"$$\" ] || r=$((r|64))\n"
	        "exit $r\n");
	EXPECT_EQ(0, KLIBCProcExecl("/bin/sh", FORK_FLAGS_EXEC, script.c_str(), nullptr));
	// The copy commands' set keeps the working directory, nothing else.
	EXPECT_EQ(1, KLIBCProcExecl("/bin/sh", FORK_FLAGS_EXEC_KEEP_CWD, script.c_str(), nullptr));
	// Without flags the child keeps the caller's directory, environment and
	// session (the standard streams depend on how the test was started).
	const int plain = KLIBCProcExecl("/bin/sh", 0, script.c_str(), nullptr);
	EXPECT_EQ(1 | 2 | 64, plain & (1 | 2 | 4 | 64));
	unsetenv("KLIBC_TEST_SECRET");
}

TEST(ProcFork, KeepPathOnlyLeavesExactlyPath)
{
	setenv("KLIBC_TEST_OTHER", "1", 1);
	const std::string path = getenv("PATH") ? getenv("PATH") : "";
	const pid_t pid = KLIBCProcFork(FORK_KEEP_PATH_ONLY);
	ASSERT_GE(pid, 0);
	if (pid == 0) {
		int n = 0;
		for (char **e = environ; *e; e++)
			n++;
		const char *p = getenv("PATH");
		_exit(n == 1 && p && path == p ? 0 : 1);
	}
	EXPECT_EQ(0, WaitStatusOf(pid));

	// Without PATH in the caller the child has an empty environment.
	const pid_t bare = fork();
	ASSERT_GE(bare, 0);
	if (bare == 0) {
		clearenv();
		setenv("ONLY_THIS", "1", 1);
		const pid_t child = KLIBCProcFork(FORK_KEEP_PATH_ONLY);
		if (child == 0)
			_exit(environ == nullptr || environ[0] == nullptr ? 0 : 1);
		_exit(child > 0 ? WaitStatusOf(child) : 2);
	}
	EXPECT_EQ(0, WaitStatusOf(bare));
	unsetenv("KLIBC_TEST_OTHER");
}

TEST(ProcFork, DescriptorFlags)
{
	int pipeFds[2];
	ASSERT_EQ(0, pipe(pipeFds));
	const int inherited = dup(pipeFds[0]);
	ASSERT_GT(inherited, 2);

	struct Case {
		int flags;
		bool stdioNull;
		bool othersClosed;
	};
	const Case cases[] = {
	        {0, false, false},
	        {FORK_NULL_STDIO, true, false},
	        {FORK_CLOSE_ALL_FDS, false, true},
	        {FORK_NULL_STDIO | FORK_CLOSE_ALL_FDS, true, true},
	};
	for (const Case &c : cases) {
		const pid_t pid = KLIBCProcFork(c.flags);
		ASSERT_GE(pid, 0);
		if (pid == 0) {
			char byte;
			const bool stdinEof = read(STDIN_FILENO, &byte, 1) == 0;
			const bool nulls = IsDevNull(0) && IsDevNull(1) && IsDevNull(2) && stdinEof;
			const bool closed = fcntl(inherited, F_GETFD) < 0 && errno == EBADF;
			_exit((nulls == c.stdioNull ? 0 : 1) | (closed == c.othersClosed ? 0 : 2));
		}
		EXPECT_EQ(0, WaitStatusOf(pid)) << "flags " << c.flags;
	}
	close(inherited);
	close(pipeFds[0]);
	close(pipeFds[1]);
}

TEST(ProcFork, ChdirSessionAndPriority)
{
	const pid_t pid = KLIBCProcFork(FORK_CHDIR_ROOT | FORK_NEW_SESSION);
	ASSERT_GE(pid, 0);
	if (pid == 0) {
		char cwd[16];
		const bool root = getcwd(cwd, sizeof(cwd)) && strcmp(cwd, "/") == 0;
		_exit((root ? 0 : 1) | (getsid(0) == getpid() ? 0 : 2));
	}
	EXPECT_EQ(0, WaitStatusOf(pid));

	if (geteuid() != 0)
		GTEST_SKIP() << "lowering the nice value needs root";
	// In a scratch process (so the test keeps its own priority): a raised
	// nice value is brought back to 0 only with the flag.
	const pid_t scratch = fork();
	ASSERT_GE(scratch, 0);
	if (scratch == 0) {
		if (setpriority(PRIO_PROCESS, 0, 7) != 0)
			_exit(9);
		int codes = 0;
		for (int flags : {0, FORK_NORMAL_PRIORITY}) {
			const pid_t child = KLIBCProcFork(flags);
			if (child == 0) {
				errno = 0;
				_exit(getpriority(PRIO_PROCESS, 0));
			}
			codes = codes * 10 + WaitStatusOf(child);
		}
		_exit(codes);
	}
	EXPECT_EQ(70, WaitStatusOf(scratch));
}

TEST(ProcFork, DoubleForkDetachesTheGrandchild)
{
	int fds[2];
	ASSERT_EQ(0, pipe(fds));
	const pid_t result = KLIBCProcFork(FORK_DOUBLE);
	ASSERT_GE(result, 0);
	if (result == 0) {
		// Grandchild: report who it is and who its parent is.
		const pid_t ids[2] = {getpid(), getppid()};
		(void)!write(fds[1], ids, sizeof(ids));
		_exit(0);
	}
	close(fds[1]);
	EXPECT_EQ(1, result);
	pid_t ids[2] = {0, 0};
	ASSERT_EQ(static_cast<ssize_t>(sizeof(ids)), read(fds[0], ids, sizeof(ids)));
	close(fds[0]);
	EXPECT_NE(getpid(), ids[1]) << "the grandchild must not be our child";
	// The intermediate process was reaped, and the grandchild is not ours.
	int status;
	EXPECT_EQ(-1, waitpid(ids[0], &status, WNOHANG));
	EXPECT_EQ(ECHILD, errno);
}

TEST(ProcExecl, CallerIgnoringSigchldStillGetsTheStatus)
{
	struct sigaction old = {}, ign = {};
	ign.sa_handler = SIG_IGN;
	sigemptyset(&ign.sa_mask);
	ASSERT_EQ(0, sigaction(SIGCHLD, &ign, &old));

	EXPECT_EQ(3, KLIBCProcExecl("/bin/sh", 0, "-c", "exit 3", nullptr));
	// The child's own waits work: SIGCHLD is not ignored in it.
	EXPECT_EQ(5, KLIBCProcExecl("/bin/sh", 0, "-c", "/bin/sh -c 'exit 5'; exit $?", nullptr));
	EXPECT_EQ(0, KLIBCProcExecl("/bin/sh", 0, "-c",
				    "m=$(sed -n 's/^SigIgn:[[:space:]]*//p' /proc/self/status); test $(( 0x$m & 0x10000 )) -eq 0",
				    nullptr));
	struct sigaction after = {};
	ASSERT_EQ(0, sigaction(SIGCHLD, nullptr, &after));
	EXPECT_EQ(SIG_IGN, after.sa_handler);

	ASSERT_EQ(0, sigaction(SIGCHLD, &old, nullptr));
}

TEST(ProcExecl, CallerWithNoChildWaitStillGetsTheStatus)
{
	struct sigaction old = {}, noWait = {};
	noWait.sa_handler = SIG_DFL;
	noWait.sa_flags = SA_NOCLDWAIT;
	sigemptyset(&noWait.sa_mask);
	ASSERT_EQ(0, sigaction(SIGCHLD, &noWait, &old));

	EXPECT_EQ(3, KLIBCProcExecl("/bin/sh", 0, "-c", "exit 3", nullptr));
	EXPECT_EQ(-1, KLIBCProcExecl("/bin/sh", 0, "-c", "kill -KILL $$", nullptr));
	struct sigaction after = {};
	ASSERT_EQ(0, sigaction(SIGCHLD, nullptr, &after));
	EXPECT_TRUE(after.sa_flags & SA_NOCLDWAIT);

	ASSERT_EQ(0, sigaction(SIGCHLD, &old, nullptr));
}

TEST(ProcForkCloseIo, ChildStreamsOnDevNull)
{
	const pid_t pid = KLIBCProcForkCloseIo();
	ASSERT_GE(pid, 0);
	if (pid == 0)
		_exit(IsDevNull(0) && IsDevNull(1) && IsDevNull(2) ? 0 : 1);
	EXPECT_EQ(0, WaitStatusOf(pid));
}

TEST(ForkHandlers, ChildReleasesTheRegistryLockAndDropsLockFiles)
{
	ASSERT_EQ(2, gnKLIBCForkHandlers);

	// A fork while the pipe registry is locked: the child can still start a
	// program through it. Without the handler the child would spin until the
	// alarm kills it.
	klibc::PopenRegistryLock();
	const pid_t pid = fork();
	if (pid == 0) {
		alarm(5);
		FILE *fp = KLIBCProcPopen("/bin/true", "r", nullptr);
		_exit(fp && KLIBCProcPclose(fp) == 0 ? 0 : 1);
	}
	klibc::PopenRegistryUnlock();
	ASSERT_GT(pid, 0);
	int status = 0;
	ASSERT_EQ(pid, waitpid(pid, &status, 0));
	EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;

	// A lock file held by the forking thread is closed in the child.
	TempDir dir;
	FILE *lock = fopen(dir.File("lock").c_str(), "r");
	ASSERT_NE(nullptr, lock);
	klibc::LockFileEntry *table = klibc::FileLockTableGet();
	table[5] = {lock, 2, 1};
	const int fd = fileno(lock);
	const pid_t child = fork();
	if (child == 0) {
		const bool closed = fcntl(fd, F_GETFD) < 0 && errno == EBADF;
		const bool cleared = table[5].fp == nullptr && table[5].nRef == 0 && table[5].nLock == 0;
		_exit(closed && cleared ? 0 : 1);
	}
	ASSERT_GT(child, 0);
	EXPECT_EQ(0, WaitStatusOf(child));
	// The parent keeps its lock file.
	EXPECT_EQ(lock, table[5].fp);
	EXPECT_GE(fcntl(fd, F_GETFD), 0);
	fclose(lock);
	table[5] = {nullptr, 0, 0};
}

// Interrupted reads and writes are retried. The signal handler is installed
// without SA_RESTART so the first attempt really fails with EINTR.
class Interrupted : public ::testing::Test {
protected:
	void SetUp() override
	{
		struct sigaction sa = {};
		sa.sa_handler = [](int) {};
		sigemptyset(&sa.sa_mask);
		ASSERT_EQ(0, sigaction(SIGALRM, &sa, &old_));
	}
	void TearDown() override
	{
		struct itimerval off = {};
		setitimer(ITIMER_REAL, &off, nullptr);
		sigaction(SIGALRM, &old_, nullptr);
	}
	static void AlarmIn(int ms)
	{
		struct itimerval t = {};
		t.it_value.tv_usec = ms * 1000;
		setitimer(ITIMER_REAL, &t, nullptr);
	}

private:
	struct sigaction old_ = {};
};

TEST_F(Interrupted, FgetsRetriesAndKeepsErrno)
{
	int fds[2];
	ASSERT_EQ(0, pipe(fds));
	const pid_t writer = fork();
	if (writer == 0) {
		usleep(300 * 1000);
		(void)!write(fds[1], "late line\n", 10);
		_exit(0);
	}
	close(fds[1]);
	FILE *in = fdopen(fds[0], "r");
	ASSERT_NE(nullptr, in);
	AlarmIn(50);
	char buf[32];
	errno = 4242;
	ASSERT_NE(nullptr, KLIBCProcFgets(buf, sizeof(buf), in));
	EXPECT_STREQ("late line\n", buf);
	EXPECT_EQ(4242, errno);
	// End of input: NULL, and errno still the caller's.
	errno = 4243;
	EXPECT_EQ(nullptr, KLIBCProcFgets(buf, sizeof(buf), in));
	EXPECT_EQ(4243, errno);
	fclose(in);
	EXPECT_EQ(0, WaitStatusOf(writer));
}

TEST_F(Interrupted, WriteRetriesAndKeepsErrno)
{
	int fds[2];
	ASSERT_EQ(0, pipe(fds));
	// Fill the pipe so the next write blocks until the reader drains it.
	ASSERT_EQ(0, fcntl(fds[1], F_SETFL, O_NONBLOCK));
	static char chunk[4096];
	size_t filled = 0;
	for (ssize_t n; (n = write(fds[1], chunk, sizeof(chunk))) > 0;)
		filled += static_cast<size_t>(n);
	ASSERT_EQ(0, fcntl(fds[1], F_SETFL, 0));
	const pid_t reader = fork();
	if (reader == 0) {
		close(fds[1]);
		usleep(300 * 1000);
		static char sink[1 << 20];
		size_t got = 0;
		for (ssize_t n; got < filled + 5 && (n = read(fds[0], sink, sizeof(sink))) > 0;)
			got += static_cast<size_t>(n);
		_exit(got == filled + 5 ? 0 : 1);
	}
	AlarmIn(50);
	errno = 4244;
	EXPECT_EQ(5, KLIBCProcWrite(fds[1], "hello", 5));
	EXPECT_EQ(4244, errno);
	close(fds[0]);
	close(fds[1]);
	EXPECT_EQ(0, WaitStatusOf(reader));
}

TEST(ProcIoWrappers, BadArguments)
{
	char buf[8];
	FILE *fp = fopen("/dev/null", "r");
	ASSERT_NE(nullptr, fp);
	auto check = [](const char *what, bool failed, const char *module) {
		EXPECT_TRUE(failed) << what;
		EXPECT_EQ(KERR_BAD_PARAM, KLIBCErrGet()) << what;
		EXPECT_STREQ(module, KLIBCErrorGetFile()) << what;
		KLIBCErrSet(0, nullptr, 0);
	};
	check("fgets null buf", KLIBCProcFgets(nullptr, 8, fp) == nullptr, "proc_fgets");
	check("fgets zero size", KLIBCProcFgets(buf, 0, fp) == nullptr, "proc_fgets");
	check("fgets null stream", KLIBCProcFgets(buf, 8, nullptr) == nullptr, "proc_fgets");
	check("write null buf", KLIBCProcWrite(1, nullptr, 1) == -1, "proc_write");
	check("write zero count", KLIBCProcWrite(1, "x", 0) == -1, "proc_write");
	check("write negative fd", KLIBCProcWrite(-1, "x", 1) == -1, "proc_write");
	fclose(fp);
	// A real failure is returned with the call's own errno left aside.
	const int closed = dup(STDERR_FILENO);
	ASSERT_GE(closed, 0);
	close(closed);
	errno = 7;
	EXPECT_EQ(-1, KLIBCProcWrite(closed, "x", 1));
	EXPECT_EQ(7, errno);
}

} // namespace

// The one child wait: the status of a child that exited or was killed, a
// running child under WNOHANG, a wait interrupted by a signal (the alarm
// fires while the child still runs), and a child reaped elsewhere.
TEST_F(Interrupted, ProcWaitReportsEveryWayAChildEnds)
{
	pid_t exited = fork();
	ASSERT_GE(exited, 0);
	if (exited == 0)
		_exit(7);
	int nStatus = -1;
	ASSERT_EQ(KLIBCProcWait(exited, &nStatus, 0), 1);
	EXPECT_EQ(KLIBCProcExitCode(nStatus), 7);

	pid_t killed = fork();
	ASSERT_GE(killed, 0);
	if (killed == 0) {
		pause();
		_exit(0);
	}
	EXPECT_EQ(KLIBCProcWait(killed, &nStatus, WNOHANG), 0);
	ASSERT_EQ(kill(killed, SIGKILL), 0);
	ASSERT_EQ(KLIBCProcWait(killed, &nStatus, 0), 1);
	EXPECT_EQ(KLIBCProcExitCode(nStatus), -1);
	EXPECT_TRUE(WIFSIGNALED(nStatus));

	pid_t slow = fork();
	ASSERT_GE(slow, 0);
	if (slow == 0) {
		usleep(300 * 1000);
		_exit(3);
	}
	AlarmIn(50);
	ASSERT_EQ(KLIBCProcWait(slow, &nStatus, 0), 1);
	EXPECT_EQ(KLIBCProcExitCode(nStatus), 3);

	pid_t reaped = fork();
	ASSERT_GE(reaped, 0);
	if (reaped == 0)
		_exit(0);
	ASSERT_EQ(waitpid(reaped, nullptr, 0), reaped);
	errno = 0;
	EXPECT_EQ(KLIBCProcWait(reaped, &nStatus, 0), -1);
	EXPECT_EQ(errno, ECHILD);
}
