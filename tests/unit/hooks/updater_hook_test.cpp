// The hook walk: which entries run for an installed build, in which order,
// and what a failing hard or soft entry does in each phase. The actions here
// are small functions that note their run in a file and return a fixed value,
// run in real child processes by the dispatcher.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "support/temp_dir.h"
#include "updater_hook.h"

namespace {

// Where the actions note that they ran; set before each walk, inherited by
// the children.
std::string gRunLog;

void Note(const char *name)
{
	std::ofstream(gRunLog, std::ios::app) << name << "\n";
}

int ActA() { Note("a"); return 0; }
int ActB() { Note("b"); return 0; }
int ActC() { Note("c"); return 0; }
int Act56() { Note("56"); return 56; }
int ActMinus1() { Note("-1"); return -1; }
int Act3() { Note("3"); return 3; }
int ActCrash()
{
	Note("crash");
	raise(SIGKILL);
	return 0;
}

// 0 when standard input, output and error all are /dev/null, else 9.
int ActCheckNullStdio()
{
	struct stat null_st;
	if (stat("/dev/null", &null_st) != 0)
		return 9;
	for (int fd = 0; fd <= 2; ++fd) {
		struct stat st;
		if (fstat(fd, &st) != 0 || st.st_rdev != null_st.st_rdev || !S_ISCHR(st.st_mode))
			return 9;
	}
	return 0;
}

constexpr uint32_t H = UPDT_HOOK_TYPE_HARD;
constexpr uint32_t S = UPDT_HOOK_TYPE_SOFT;

class HookWalk : public ::testing::Test {
protected:
	void SetUp() override
	{
		ASSERT_FALSE(tmp_.path().empty());
		dir_ = tmp_.path();
		gRunLog = (dir_ / "runs").string();
	}

	static std::string Runs()
	{
		std::ifstream in(gRunLog);
		std::stringstream ss;
		ss << in.rdbuf();
		std::string s = ss.str();
		for (char &c : s)
			if (c == '\n')
				c = ' ';
		return s;
	}

	vos::test::TempDir tmp_{"hook_walk"};
	std::filesystem::path dir_;
};

struct WalkCase {
	const char *what;
	std::vector<UPDT_HOOK_ENTRY> table; // without the terminating row
	int phase;
	uint32_t installed;
	int result;
	const char *runs;
};

TEST_F(HookWalk, PhasesTypesAndBuildNumbers)
{
	const WalkCase cases[] = {
		{"hard failure stops the pre phase with its status",
		 {{0, ActA, H}, {0, Act56, H}, {0, ActB, S}}, UPDT_HOOK_PHASE_PRE, 100, 56, "a 56 "},
		{"a hard action returning -1 is seen as 255",
		 {{0, ActMinus1, H}, {0, ActA, H}}, UPDT_HOOK_PHASE_PRE, 100, 255, "-1 "},
		{"soft failure is passed over",
		 {{0, Act3, S}, {0, ActA, H}}, UPDT_HOOK_PHASE_PRE, 100, 0, "3 a "},
		{"post phase walks on past a hard failure and ends with 0",
		 {{0, Act56, H}, {0, ActA, H}}, UPDT_HOOK_PHASE_POST, 100, 0, "56 a "},
		{"any phase other than pre behaves as post",
		 {{0, Act56, H}, {0, ActB, S}}, 7, 100, 0, "56 b "},
		{"build-specific entry runs up to its build",
		 {{23722, ActA, S}, {0, ActB, S}}, UPDT_HOOK_PHASE_PRE, 23722, 0, "a b "},
		{"build-specific entry is skipped above its build",
		 {{23722, ActA, S}, {0, ActB, S}}, UPDT_HOOK_PHASE_PRE, 23723, 0, "b "},
		{"an unreadable build (0) runs everything",
		 {{23722, ActA, S}, {1, ActB, S}, {0, ActC, H}}, UPDT_HOOK_PHASE_PRE, 0, 0, "a b c "},
		{"comparison is unsigned: a negative build skips build-specific entries",
		 {{23722, ActA, S}, {0, ActB, S}}, UPDT_HOOK_PHASE_PRE, static_cast<uint32_t>(-5), 0, "b "},
		{"a skipped hard entry does not stop the walk",
		 {{23722, Act56, H}, {0, ActA, H}}, UPDT_HOOK_PHASE_PRE, 30000, 0, "a "},
	};
	for (const WalkCase &c : cases) {
		SCOPED_TRACE(c.what);
		std::filesystem::remove(gRunLog);
		std::vector<UPDT_HOOK_ENTRY> table = c.table;
		table.push_back({0, nullptr, 0});
		EXPECT_EQ(c.result, UPDTHookTableRun(table.data(), c.phase, c.installed));
		EXPECT_EQ(c.runs, Runs());
	}
}

TEST_F(HookWalk, ActionExecuteResults)
{
	const UPDT_HOOK_ENTRY ok = {0, ActA, H};
	const UPDT_HOOK_ENTRY fail = {23722, Act3, S};
	EXPECT_EQ(0, UPDTHookActionExecute(&ok, 5));
	EXPECT_EQ(3, UPDTHookActionExecute(&fail, 23722));
	EXPECT_EQ(0, UPDTHookActionExecute(&fail, 23723)); // not applicable
	EXPECT_EQ(-1, UPDTHookActionExecute(nullptr, 0));
	EXPECT_EQ("a 3 ", Runs());
}

TEST_F(HookWalk, CrashedActionIsAFailure)
{
	// A hard action killed by a signal did not do its work: the pre phase
	// must stop rather than take it for a success.
	const UPDT_HOOK_ENTRY table[] = {{0, ActCrash, H}, {0, ActA, H}, {0, nullptr, 0}};
	EXPECT_EQ(-1, UPDTHookActionFork(&table[0]));
	std::filesystem::remove(gRunLog);
	EXPECT_EQ(-1, UPDTHookTableRun(table, UPDT_HOOK_PHASE_PRE, 0));
	EXPECT_EQ("crash ", Runs());
}

TEST_F(HookWalk, ActionRunsWithStandardStreamsOnDevNull)
{
	const UPDT_HOOK_ENTRY e = {0, ActCheckNullStdio, H};
	EXPECT_EQ(0, UPDTHookActionFork(&e));
}

TEST_F(HookWalk, ExitStatusCollectedWhenCallerIgnoresSigchld)
{
	// An inherited "ignore SIGCHLD" makes the kernel reap children on its
	// own; the dispatcher must still see the action's status, and put the
	// caller's setting back.
	struct sigaction ign = {}, old = {};
	ign.sa_handler = SIG_IGN;
	ASSERT_EQ(0, sigaction(SIGCHLD, &ign, &old));
	const UPDT_HOOK_ENTRY e = {0, Act56, H};
	int r = UPDTHookActionFork(&e);
	struct sigaction now = {};
	sigaction(SIGCHLD, nullptr, &now);
	sigaction(SIGCHLD, &old, nullptr);
	EXPECT_EQ(56, r);
	EXPECT_EQ(SIG_IGN, now.sa_handler);
}

} // namespace
