// Pipe-connected programs: modes, exit statuses, refusal of bad modes before
// anything starts, foreign streams, and children that hold no other pipe.
#include <gtest/gtest.h>

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

#include "klibc.h"

namespace {

std::string ReadAll(FILE *fp)
{
	std::string out;
	char buf[256];
	while (fgets(buf, sizeof(buf), fp))
		out += buf;
	return out;
}

int ExitCode(int status) { return (status >> 8) & 0xff; }

// True when this process has no child at all (none running, none to reap).
bool NoChildren()
{
	int status;
	return waitpid(-1, &status, WNOHANG) == -1 && errno == ECHILD;
}

TEST(ProcPopen, ReadModesChooseTheStreamsOnThePipe)
{
	const char *script = "echo out; echo err >&2; if read x; then echo stdin-data; fi; exit 4";
	struct Case {
		const char *mode;
		const char *text;
	};
	const Case cases[] = {
	        {"r", "out\n"},
	        {"rE", "err\n"},
	        {"Er", "err\n"},
	        {"rB", "out\nerr\n"},
	        {"rre", "out\n"},
	};
	for (const Case &c : cases) {
		FILE *fp = KLIBCProcPopen("/bin/sh", c.mode, "-c", script, nullptr);
		ASSERT_NE(nullptr, fp) << c.mode;
		// The program's stdin is /dev/null, so nothing after the read.
		EXPECT_EQ(c.text, ReadAll(fp)) << c.mode;
		const int status = KLIBCProcPclose(fp);
		EXPECT_TRUE(WIFEXITED(status)) << c.mode;
		EXPECT_EQ(4, ExitCode(status)) << c.mode;
	}
}

TEST(ProcPopen, StreamsThePipeDoesNotServeGoToDevNull)
{
	// The program checks its own descriptors; its exit status says which
	// are wrong.
	struct Case {
		const char *mode;
		const char *script;
	};
	const Case cases[] = {
	        {"r", "r=0; for fd in 0 2; do [ \"$(readlink /proc/$$/fd/$fd)\" = /dev/null ] || r=$((r+1+fd)); done; exit $r"},
	        {"rE", "r=0; for fd in 0 1; do [ \"$(readlink /proc/$$/fd/$fd)\" = /dev/null ] || r=$((r+1+fd)); done; exit $r"},
	        {"rB", "[ \"$(readlink /proc/$$/fd/0)\" = /dev/null ]"},
	        {"w", "r=0; for fd in 1 2; do [ \"$(readlink /proc/$$/fd/$fd)\" = /dev/null ] || r=$((r+1+fd)); done; exit $r"},
	};
	for (const Case &c : cases) {
		FILE *fp = KLIBCProcPopen("/bin/sh", c.mode, "-c", c.script, nullptr);
		ASSERT_NE(nullptr, fp) << c.mode;
		EXPECT_EQ(0, ExitCode(KLIBCProcPclose(fp))) << c.mode;
	}
}

TEST(ProcPopen, OneLineThenEndOfFileAndArgvZeroIsThePath)
{
	FILE *fp = KLIBCProcPopen("/bin/sh", "r", "-c", "tr '\\000' '\\n' < /proc/$$/cmdline | head -n 1", nullptr);
	ASSERT_NE(nullptr, fp);
	char line[64];
	ASSERT_NE(nullptr, KLIBCProcFgets(line, sizeof(line), fp));
	EXPECT_STREQ("/bin/sh\n", line);
	EXPECT_EQ(nullptr, KLIBCProcFgets(line, sizeof(line), fp));
	EXPECT_TRUE(feof(fp));
	EXPECT_EQ(0, ExitCode(KLIBCProcPclose(fp)));

	// A vector-built call behaves the same; argv[0] is what the vector says.
	char *argv[] = {const_cast<char *>("sh"), const_cast<char *>("-c"), const_cast<char *>("echo $#"),
	                const_cast<char *>("x"), const_cast<char *>("y"), nullptr};
	fp = KLIBCProcPopenv("/bin/sh", "r", argv);
	ASSERT_NE(nullptr, fp);
	EXPECT_EQ("1\n", ReadAll(fp));
	EXPECT_EQ(0, KLIBCProcPclose(fp));
}

TEST(ProcPopen, WriteModeFeedsStdin)
{
	for (const char *input : {"ping\n", "pong\n"}) {
		FILE *fp = KLIBCProcPopen("/bin/sh", "w", "-c", "read line; echo noise; [ \"$line\" = ping ]", nullptr);
		ASSERT_NE(nullptr, fp);
		ASSERT_GE(fputs(input, fp), 0);
		EXPECT_EQ(input[1] == 'i' ? 0 : 1, ExitCode(KLIBCProcPclose(fp))) << input;
	}
}

TEST(ProcPopen, ExecFailureAndCloseOnExecChoice)
{
	FILE *fp = KLIBCProcPopen("/nonexistent/program", "r", nullptr);
	ASSERT_NE(nullptr, fp);
	EXPECT_EQ("", ReadAll(fp));
	EXPECT_EQ(127, ExitCode(KLIBCProcPclose(fp)));

	for (const char *mode : {"r", "re"}) {
		fp = KLIBCProcPopen("/bin/true", mode, nullptr);
		ASSERT_NE(nullptr, fp);
		const int fdFlags = fcntl(fileno(fp), F_GETFD);
		EXPECT_EQ(mode[1] == 'e', (fdFlags & FD_CLOEXEC) != 0) << mode;
		EXPECT_EQ(0, KLIBCProcPclose(fp));
	}
}

TEST(ProcPopen, BadModesAreRefusedBeforeAnyProcessStarts)
{
	ASSERT_TRUE(NoChildren());
	for (const char *mode : {"", "rw", "wr", "x", "rx", "p", "rp", "E", "R"}) {
		KLIBCErrSet(0, nullptr, 0);
		EXPECT_EQ(nullptr, KLIBCProcPopen("/bin/true", mode, nullptr)) << '"' << mode << '"';
		EXPECT_EQ(KERR_BAD_PARAM, KLIBCErrGet()) << mode;
		EXPECT_STREQ("proc_popen", KLIBCErrorGetFile()) << mode;
	}
	char *argv[] = {const_cast<char *>("/bin/true"), nullptr};
	struct Null {
		const char *what;
		FILE *result;
	};
	const Null nulls[] = {
	        {"popen path", KLIBCProcPopen(nullptr, "r", nullptr)},
	        {"popen mode", KLIBCProcPopen("/bin/true", nullptr, nullptr)},
	        {"popenv path", KLIBCProcPopenv(nullptr, "r", argv)},
	        {"popenv mode", KLIBCProcPopenv("/bin/true", nullptr, argv)},
	        {"popenv argv", KLIBCProcPopenv("/bin/true", "r", nullptr)},
	};
	for (const Null &n : nulls)
		EXPECT_EQ(nullptr, n.result) << n.what;
	EXPECT_EQ(KERR_BAD_PARAM, KLIBCErrGet());
	EXPECT_TRUE(NoChildren());

	EXPECT_EQ(-1, KLIBCProcPclose(nullptr));
	EXPECT_EQ(KERR_BAD_PARAM, KLIBCErrGet());
}

TEST(ProcPclose, ForeignStreamIsRefusedAndLeftOpen)
{
	FILE *fp = fopen("/dev/null", "r");
	ASSERT_NE(nullptr, fp);
	KLIBCErrSet(0, nullptr, 0);
	EXPECT_EQ(-1, KLIBCProcPclose(fp));
	EXPECT_EQ(KERR_NOT_POPEN, KLIBCErrGet());
	EXPECT_STREQ("proc_popen", KLIBCErrorGetFile());
	EXPECT_GE(fcntl(fileno(fp), F_GETFD), 0);
	EXPECT_EQ(EOF, fgetc(fp));
	fclose(fp);
}

TEST(ProcPclose, ProgramReapedElsewhereIsAFailureNotSuccess)
{
	FILE *fp = KLIBCProcPopen("/bin/sh", "r", "-c", "exit 9", nullptr);
	ASSERT_NE(nullptr, fp);
	EXPECT_EQ("", ReadAll(fp));
	// Somebody else collects the child first: its status is unknown.
	int status;
	ASSERT_GT(wait(&status), 0);
	KLIBCErrSet(0, nullptr, 0);
	EXPECT_EQ(-1, KLIBCProcPclose(fp));
	EXPECT_EQ(KERR_NOT_POPEN, KLIBCErrGet());
}

// A caller that ignores SIGCHLD (a daemon's habit, and it survives exec)
// still gets its programs' statuses, its own setting back after the last
// close, and the program runs with SIGCHLD at its default.
TEST(ProcPclose, CallerIgnoringSigchldStillGetsTheStatus)
{
	struct sigaction ign = {}, old = {};
	ign.sa_handler = SIG_IGN;
	sigemptyset(&ign.sa_mask);
	ASSERT_EQ(0, sigaction(SIGCHLD, &ign, &old));

	FILE *first = KLIBCProcPopen("/bin/sh", "r", "-c", "grep SigIgn /proc/self/status; exit 9", nullptr);
	FILE *second = KLIBCProcPopen("/bin/sh", "r", "-c", "exit 4", nullptr);
	ASSERT_NE(nullptr, first);
	ASSERT_NE(nullptr, second);
	const std::string ignored = ReadAll(first);
	EXPECT_EQ("", ReadAll(second));
	EXPECT_EQ(9 << 8, KLIBCProcPclose(first));
	struct sigaction now = {};
	ASSERT_EQ(0, sigaction(SIGCHLD, nullptr, &now));
	EXPECT_EQ(SIG_DFL, now.sa_handler) << "still a stream open";
	EXPECT_EQ(4 << 8, KLIBCProcPclose(second));
	ASSERT_EQ(0, sigaction(SIGCHLD, nullptr, &now));
	EXPECT_EQ(SIG_IGN, now.sa_handler);
	// Bit 17 - 1 of the mask is SIGCHLD: the program does not ignore it.
	const unsigned long long mask = std::stoull(ignored.substr(ignored.find(':') + 1), nullptr, 16);
	EXPECT_EQ(0u, mask & (1ull << (SIGCHLD - 1))) << ignored;

	ASSERT_EQ(0, sigaction(SIGCHLD, &old, nullptr));
}

TEST(ProcPopen, SecondChildDoesNotHoldTheFirstPipe)
{
	// Both programs run until their stdin ends. If the second had inherited
	// the first stream's write end, closing the first would wait forever;
	// the alarm turns that into a failure.
	FILE *first = KLIBCProcPopen("/bin/cat", "w", nullptr);
	ASSERT_NE(nullptr, first);
	FILE *second = KLIBCProcPopen("/bin/cat", "w", nullptr);
	ASSERT_NE(nullptr, second);
	alarm(10);
	EXPECT_EQ(0, KLIBCProcPclose(first));
	alarm(0);
	EXPECT_EQ(0, KLIBCProcPclose(second));
}

TEST(ProcPopen, ConcurrentStreamsStayApart)
{
	// Several threads open and close streams at once; every stream must be
	// found again in the registry and read its own program's output.
	std::vector<std::thread> threads;
	std::vector<int> failures(4, 0);
	for (int t = 0; t < 4; t++) {
		threads.emplace_back([t, &failures] {
			const std::string word = "thread" + std::to_string(t);
			for (int i = 0; i < 15; i++) {
				FILE *fp = KLIBCProcPopen("/bin/echo", "r", word.c_str(), nullptr);
				if (!fp) {
					failures[t]++;
					continue;
				}
				if (ReadAll(fp) != word + "\n")
					failures[t]++;
				if (KLIBCProcPclose(fp) != 0)
					failures[t]++;
			}
		});
	}
	for (std::thread &th : threads)
		th.join();
	EXPECT_EQ((std::vector<int>{0, 0, 0, 0}), failures);
}

} // namespace
