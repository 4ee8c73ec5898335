// Virtual-machine cluster compatibility inside the simulated appliance: the
// verdict from the installed build and the compatibility record, the pre-update
// checks, the preparation with each preparer and the rollback, as seen through
// results, diagnostic lines and the calls the cluster tools' stand-ins record.
// Each case sets the installed version, the flag files and the tools' answers
// afresh; the stand-ins read their answers from the appliance's scenario on
// every run.
#include <stdarg.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <syslog.h>
#include <unistd.h>

#include <json-c/json.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ccc.h"
#include "support/appliance_files.h"
#include "support/syslog_capture.h"

namespace {

namespace fs = std::filesystem;
using vos::test::WriteFile;

constexpr const char kScenario[] = "/.vos-sim/scenario.json";
constexpr const char kStandin[] = "/.vos-sim/standin";
constexpr const char kCalls[] = "/.vos-sim/calls.jsonl";
constexpr const char kVersion[] = "/etc.defaults/VERSION";

// Every tool path; Arrange removes each of them before a case.
const char *const kAllTools[] = {UPDT_CCC_TOOL, UPDT_CCC_PREPARER_SYSTEM, UPDT_CCC_PREPARER_PACKAGE,
				 UPDT_CCC_GUEST_TOOL};
// Every flag file; Arrange unlinks each of them before a case.
const char *const kAllFlags[] = {UPDT_CCC_INCOMPATIBLE_FLAG, UPDT_CCC_FORCE_FLAG, UPDT_CCC_RECORD_OVERRIDE,
				 UPDT_CCC_INFO_CONF};

using vos::test::SyslogLine;
using vos::test::SyslogLines;

// The message of a captured line without its "<file>:<line> " prefix.
std::string Message(const SyslogLine &l) { return vos::test::SyslogMessage(l); }

// The priority as logged, facility included.
int FullPriority(const SyslogLine &l) { return l.facility | l.priority; }

// All captured messages in capture order, whatever their priority, used to show the whole log when
// an expectation fails.
std::vector<std::string> Messages()
{
	std::vector<std::string> out;
	for (const SyslogLine &l : SyslogLines())
		out.push_back(Message(l));
	return out;
}

// True only for an exact message logged at LOG_ERR with no facility bits, so a LOG_AUTH | LOG_ERR
// line does not count.
bool Logged(const std::string &text)
{
	for (const SyslogLine &l : SyslogLines())
		if (Message(l) == text && FullPriority(l) == LOG_ERR)
			return true;
	return false;
}

// Each item ends with a newline, so a mismatch shows one item per line, and an empty list gives
// "".
std::string Joined(const std::vector<std::string> &v)
{
	std::string s;
	for (const std::string &x : v)
		s += x + "\n";
	return s;
}

// Installs the stand-in at path with rules (a JSON array of {"args", "exit"}),
// or removes the tool when rules is empty.
void SetTool(const std::string &path, const std::string &rules)
{
	// The scenario file must already exist. An ASSERT in this void helper returns from SetTool
	// only, not from the calling test.
	json_object *scn = json_object_from_file(kScenario);
	ASSERT_NE(nullptr, scn);
	json_object *tools = nullptr;
	// The "tools" object is created the first time a tool is set.
	if (!json_object_object_get_ex(scn, "tools", &tools)) {
		tools = json_object_new_object();
		json_object_object_add(scn, "tools", tools);
	}
	std::error_code ec;
	// Whatever is at the path goes first in both branches. The error code keeps a missing file
	// from throwing.
	fs::remove(path, ec);
	if (rules.empty()) {
		// Empty rules make the tool absent both on disk and in the scenario, so the code under
		// test finds no file there.
		json_object_object_del(tools, path.c_str());
	} else {
		json_object *desc = json_object_new_object();
		json_object_object_add(desc, "rules", json_tokener_parse(rules.c_str()));
		json_object_object_add(tools, path.c_str(), desc);
		fs::create_directories(fs::path(path).parent_path());
		// The error_code is reused from the removal; copy_file sets it again, so a failure here is
		// the copy's own.
		fs::copy_file(kStandin, path, ec);
		ASSERT_FALSE(ec) << path;
		// Made executable so the code under test can run the copy.
		chmod(path.c_str(), 0755);
	}
	ASSERT_EQ(0, json_object_to_file_ext(kScenario, scn, JSON_C_TO_STRING_PLAIN));
	json_object_put(scn);
}

// Calls recorded since the case began, as "tool arg arg..." lines.
std::vector<std::string> Calls()
{
	std::vector<std::string> out;
	std::ifstream in(kCalls);
	std::string line;
	while (std::getline(in, line)) {
		// Lines that do not parse as JSON are skipped rather than failing the case.
		json_object *rec = json_tokener_parse(line.c_str());
		if (rec == nullptr)
			continue;
		json_object *tool = nullptr, *argv = nullptr;
		json_object_object_get_ex(rec, "tool", &tool);
		json_object_object_get_ex(rec, "argv", &argv);
		std::string s = json_object_get_string(tool);
		// argv[0] is skipped because "tool" already names the program. For example, tool
		// UPDT_CCC_TOOL with argv [prog, "--cluster-size"] gives the kSize line.
		for (size_t i = 1; argv && i < json_object_array_length(argv); ++i)
			s += std::string(" ") + json_object_get_string(json_object_array_get_idx(argv, i));
		out.push_back(s);
		json_object_put(rec);
	}
	return out;
}

// One cluster situation.
struct Cluster {
	// With the default, a case that names no build still gets a VERSION file, with build 25000,
	// which is above the default record build 23527.
	const char *build = "25000";                 // installed build, null: no VERSION file
	const char *smallfix = nullptr;              // smallfixnumber, null: key absent
	const char *tool = nullptr;                  // rules of the cluster tool, null: missing
	const char *preparerSystem = nullptr;        // rules, null: missing
	const char *preparerPackage = nullptr;       // rules, null: missing
	const char *guest = nullptr;                 // rules, null: missing
	bool incompatible = false;                   // already under an incompatible upgrade
	bool force = false;                          // force flag file
	const char *override = nullptr;              // override file content
};

// Resets every part of a situation before building the new one. Tools are removed, flags and
// VERSION are unlinked, and then only what the case names is put back. The call log and the
// captured syslog are cleared last, so setup leaves no trace in either.
void Arrange(const Cluster &c)
{
	for (const char *t : kAllTools)
		SetTool(t, "");
	for (const char *f : kAllFlags)
		unlink(f);
	unlink(kVersion);
	if (c.build) {
		// VERSION always carries major 7. The small-fix key is written only when the case gives
		// one.
		std::string v = "majorversion=\"7\"\nbuildnumber=\"" + std::string(c.build) + "\"\n";
		if (c.smallfix)
			v += "smallfixnumber=\"" + std::string(c.smallfix) + "\"\n";
		WriteFile(kVersion, v);
	}
	if (c.tool)
		SetTool(UPDT_CCC_TOOL, c.tool);
	if (c.preparerSystem)
		SetTool(UPDT_CCC_PREPARER_SYSTEM, c.preparerSystem);
	if (c.preparerPackage)
		SetTool(UPDT_CCC_PREPARER_PACKAGE, c.preparerPackage);
	if (c.guest)
		SetTool(UPDT_CCC_GUEST_TOOL, c.guest);
	// The flag's parent directory is made even when no flag is written, because
	// RunningAndIncompatibleFlags creates a directory at the flag's own path.
	fs::create_directories(fs::path(UPDT_CCC_INCOMPATIBLE_FLAG).parent_path());
	if (c.incompatible)
		WriteFile(UPDT_CCC_INCOMPATIBLE_FLAG, "");
	if (c.force)
		WriteFile(UPDT_CCC_FORCE_FLAG, "");
	if (c.override)
		WriteFile(UPDT_CCC_RECORD_OVERRIDE, c.override);
	unlink(kCalls);
	vos::test::ClearSyslog();
}

class Ccc : public ::testing::Test {
protected:
	// Every case first goes through VOS_REQUIRE_APPLIANCE.
	void SetUp() override { VOS_REQUIRE_APPLIANCE(); }
};

// Rules of the cluster tool: the cluster size and the all-guests-stopped
// answer as exit statuses.
std::string ToolRules(int size, int stop = 0, int prepare = 0)
{
	// The exit statuses carry the answers. For example, ToolRules(2, 1) makes the size query exit
	// 2 and the guests-stopped query exit 1. The trailing rule has no args and exit 0.
	return "[{\"args\":[\"--cluster-size\"],\"exit\":" + std::to_string(size) +
	       "},{\"args\":[\"--is-all-vm-stop-in-cluster\"],\"exit\":" + std::to_string(stop) +
	       "},{\"args\":[\"--vos-upgrade-prepare\"],\"exit\":" + std::to_string(prepare) + "},{\"exit\":0}]";
}

// A single rule with no args, giving the same status for any call.
std::string Exit(int status) { return "[{\"exit\":" + std::to_string(status) + "}]"; }

TEST_F(Ccc, CompatibilityFromBuildSmallFixAndOverride)
{
	struct Case {
		const char *what;
		Cluster c;
		int verdict;
		const char *line; // a line that must be logged, or null
	};
	// A verdict of 0 means compatible, 2 incompatible, and 1 means the version could not be read.
	// Against the default record 23527:0, build 23526 gives 2 and builds 23527 and 23528 give 0.
	// The override record 23600:3 gives 2 for small-fix 2 and 0 for 3. An override with only one
	// key is ignored: build 23528 would give 2 against 23600, but gives 0 against the default
	// record.
	const Case cases[] = {
		{"build below the record", {.build = "23526"}, 2, nullptr},
		{"record build, small-fix 0", {.build = "23527", .smallfix = "0"}, 0, nullptr},
		{"record build, no small-fix key", {.build = "23527"}, 0, nullptr},
		{"build above the record", {.build = "23528"}, 0, nullptr},
		{"no version file", {.build = nullptr}, 1, nullptr},
		{"override: same build, lower small-fix",
		 {.build = "23600", .smallfix = "2", .override = "vernum_compatible=23600\ncritnum_compatible=3\n"},
		 2, "use compatibility.record.overwrite.qc 23600:3"},
		{"override: same build, equal small-fix",
		 {.build = "23600", .smallfix = "3", .override = "vernum_compatible=23600\ncritnum_compatible=3\n"},
		 0, "use compatibility.record.overwrite.qc 23600:3"},
		{"override with one key only keeps the defaults",
		 {.build = "23528", .override = "vernum_compatible=23600\n"}, 0, nullptr},
	};
	for (const Case &k : cases) {
		SCOPED_TRACE(k.what);
		Arrange(k.c);
		EXPECT_EQ(k.verdict, UPDTCccCheckCompatible());
		// With a version file and no required line, nothing may be logged. Without a version file
		// the log is not checked.
		if (k.line) {
			EXPECT_TRUE(Logged(k.line)) << Joined(Messages());
		} else if (k.c.build) {
			EXPECT_EQ("", Joined(Messages()));
		}
	}
}

TEST_F(Ccc, SysBuildReadFailuresAreReportedWithTheErrorRecord)
{
	Arrange({.build = nullptr});
	// The -7 values show which outputs the call wrote. The build stays -7 when VERSION is missing.
	int build = -7, smallfix = -7;
	EXPECT_EQ(-1, UPDTCccGetSysBuild(&build, &smallfix));
	EXPECT_EQ(-7, build);
	std::vector<SyslogLine> log = SyslogLines();
	ASSERT_EQ(1u, log.size());
	// Exactly one line is logged, and it starts with the read error's record.
	EXPECT_EQ(0u, Message(log[0]).rfind("Get buildnumber fail[0x0900 file_get_key_value:", 0)) << log[0].text;

	// A small-fix value too long for its buffer is logged and read as 0.
	Arrange({.build = "23527", .smallfix = "1234567890123456789"});
	// An over-long small-fix does not fail the call: build 23527 is still read, and the small-fix
	// becomes 0.
	EXPECT_EQ(0, UPDTCccGetSysBuild(&build, &smallfix));
	EXPECT_EQ(23527, build);
	EXPECT_EQ(0, smallfix);
	log = SyslogLines();
	ASSERT_EQ(1u, log.size());
	EXPECT_EQ(0u, Message(log[0]).rfind("Get smallfixnumber fail[0x0100 file_get_key_value:", 0)) << log[0].text;
}

struct CheckCase {
	const char *what;
	Cluster c;
	int result;
	std::vector<std::string> calls;
	const char *line; // a line that must be logged, or null
};

// UPDT_CCC_TOOL is a string literal, so these concatenate into the same "tool arg" form that Calls
// builds.
const std::string kSize = UPDT_CCC_TOOL " --cluster-size";
const std::string kStop = UPDT_CCC_TOOL " --is-all-vm-stop-in-cluster";

// Each case is arranged from scratch and fn is called once. The expected calls must match in
// number and order. The log is checked only when the case names a line.
void RunChecks(const CheckCase *cases, size_t n, int (*fn)(void))
{
	for (size_t i = 0; i < n; ++i) {
		const CheckCase &k = cases[i];
		SCOPED_TRACE(k.what);
		Arrange(k.c);
		EXPECT_EQ(k.result, fn());
		EXPECT_EQ(Joined(k.calls), Joined(Calls()));
		if (k.line) {
			EXPECT_TRUE(Logged(k.line)) << Joined(Messages());
		}
	}
}

TEST_F(Ccc, PreHardCheck)
{
	// The second argument is the guests-stopped answer: 0 stopped, 1 unhealthy, 2 running, 255
	// package too old, and 7 an unknown status.
	const std::string two = ToolRules(2, 0), stop1 = ToolRules(2, 1), stop2 = ToolRules(2, 2),
			  stop255 = ToolRules(2, 255), stop7 = ToolRules(2, 7);
	const std::string one = ToolRules(1), old = ToolRules(255), failed = ToolRules(0);
	// Size 1 or 255 returns 0 without asking about guests, and size 0 returns -1. With two hosts
	// the guest query runs only for an incompatible build: its answers 0, 1, 2, 255 and 7 give 0,
	// 1, 2, 0 and -1. The force flag makes build 25000 take the incompatible path. An unreadable
	// version still queries the size first.
	const CheckCase cases[] = {
		{"already under an incompatible upgrade", {.tool = two.c_str(), .incompatible = true}, 0, {},
		 "Cluster is already under incompatible upgrading during pre-hardcheck"},
		{"single host", {.build = "23526", .tool = one.c_str()}, 0, {kSize}, nullptr},
		{"package too old for the size", {.build = "23526", .tool = old.c_str()}, 0, {kSize},
		 "Old package version, skip check cluster size"},
		{"size query failed", {.tool = failed.c_str()}, -1, {kSize}, "Failed to check cluster size"},
		{"two hosts, compatible", {.build = "23528", .tool = two.c_str()}, 0, {kSize},
		 "Cluster has 2 member, need to check incompatible version"},
		{"two hosts, incompatible, guests stopped", {.build = "23526", .tool = two.c_str()}, 0,
		 {kSize, kStop}, "New version VOS is INCOMPATIBLE"},
		{"cluster not healthy", {.build = "23526", .tool = stop1.c_str()}, 1, {kSize, kStop},
		 "Cluster is not health during precheck"},
		{"guests running", {.build = "23526", .tool = stop2.c_str()}, 2, {kSize, kStop},
		 "Some vm are still running during precheck"},
		{"package too old for the guest test", {.build = "23526", .tool = stop255.c_str()}, 0,
		 {kSize, kStop}, "Old package version, skip check all vm stop"},
		{"unknown guest answer", {.build = "23526", .tool = stop7.c_str()}, -1, {kSize, kStop},
		 "Unknown error 7 during precheck vm stop"},
		{"tool missing, incompatible", {.build = "23526"}, -1, {}, "New version VOS is INCOMPATIBLE"},
		{"tool missing, compatible", {.build = "23528"}, 0, {}, nullptr},
		{"force flag overrides a compatible build", {.build = "25000", .tool = stop2.c_str(), .force = true},
		 2, {kSize, kStop}, nullptr},
		{"version unreadable", {.build = nullptr, .tool = two.c_str()}, -1, {kSize},
		 "Failed to check compatible version [1]"},
	};
	RunChecks(cases, std::size(cases), UPDTCccPreHardCheck);
}

TEST_F(Ccc, PreSoftCheck)
{
	const std::string three = ToolRules(3), one = ToolRules(1), old = ToolRules(255), failed = ToolRules(0);
	// Unlike the hard check, no case queries the guests. An incompatible multi-host cluster gives
	// 1. A failed size query on a compatible build gives 0. An unreadable version gives -1 before
	// any call is made.
	const CheckCase cases[] = {
		{"already under an incompatible upgrade", {.build = "23526", .tool = three.c_str(), .incompatible = true},
		 0, {}, "Cluster is already under incompatible upgrading during pre-softcheck"},
		{"single host", {.build = "23526", .tool = one.c_str()}, 0, {kSize}, nullptr},
		{"package too old, incompatible", {.build = "23526", .tool = old.c_str()}, 1, {kSize},
		 "Old package version, skip softcheck cluster size"},
		{"size query failed, compatible", {.build = "25000", .tool = failed.c_str()}, 0, {kSize},
		 "Failed to softcheck cluster size"},
		{"three hosts, incompatible", {.build = "23526", .tool = three.c_str()}, 1, {kSize},
		 "Cluster has 3 member, need to softcheck incompatible version"},
		{"force flag", {.build = "25000", .tool = three.c_str(), .force = true}, 1, {kSize}, nullptr},
		{"tool missing, incompatible", {.build = "23526"}, 1, {}, nullptr},
		{"version unreadable", {.build = nullptr}, -1, {}, "Failed to check compatible version [1]"},
	};
	RunChecks(cases, std::size(cases), UPDTCccPreSoftCheck);
}

TEST_F(Ccc, UpgradePrepare)
{
	const std::string flagRemove = UPDT_CCC_TOOL " --bootup-init-flag-remove";
	const std::string one = ToolRules(1), two = ToolRules(2), failed = ToolRules(0), old = ToolRules(255),
			  toolPrepares3 = ToolRules(2, 0, 3);
	const std::string ok = Exit(0), three = Exit(3), five = Exit(5);
	// The size query comes first, and the boot-up flag is removed only after a 0 result. Two
	// compatible hosts shut guests down with -S, and a missing guest tool is only logged. On the
	// incompatible path the system's preparer wins over the package's, whose exit 5 is never seen.
	// The package's preparer runs only when the system's is absent, and the cluster tool prepares
	// only when neither is present. With no tool at all the result is 4 and nothing runs.
	const CheckCase cases[] = {
		{"already under an incompatible upgrade", {.tool = two.c_str(), .incompatible = true}, 1, {},
		 "Cluster is already under incompatible upgrading..."},
		{"single host: only the boot-up flag is removed",
		 {.build = "23526", .tool = one.c_str(), .preparerSystem = ok.c_str()}, 0, {kSize, flagRemove}, nullptr},
		{"size query failed", {.build = "23526", .tool = failed.c_str()}, -1, {kSize},
		 "Failed to check cluster size"},
		{"compatible on two hosts: guests shut down",
		 {.build = "23528", .tool = two.c_str(), .preparerSystem = ok.c_str(), .guest = ok.c_str()}, 0,
		 {kSize, UPDT_CCC_GUEST_TOOL " -S", flagRemove}, "Start to shutdown guests before upgrading"},
		{"compatible, guest tool missing",
		 {.build = "23528", .tool = two.c_str()}, 0, {kSize, flagRemove},
		 "Failed to exec /var/packages/Hypervane/target/bin/tavocccguest, file not exist"},
		{"incompatible: the system's preparer comes first",
		 {.build = "23526", .tool = two.c_str(), .preparerSystem = ok.c_str(), .preparerPackage = five.c_str()},
		 0, {kSize, UPDT_CCC_PREPARER_SYSTEM, flagRemove}, "CCC upgrade prepare success"},
		{"incompatible: only the package's preparer, exit 3",
		 {.build = "23526", .tool = two.c_str(), .preparerPackage = three.c_str()}, 3,
		 {kSize, UPDT_CCC_PREPARER_PACKAGE}, "CCC upgrade prepare result[3]"},
		{"incompatible: the cluster tool prepares",
		 {.build = "23526", .tool = toolPrepares3.c_str()}, 3,
		 {kSize, UPDT_CCC_TOOL " --vos-upgrade-prepare"}, "CCC upgrade prepare result[3]"},
		{"incompatible: no preparer anywhere", {.build = "23526"}, 4, {},
		 "Failed to find upgrade prepare binary"},
		{"force flag on a compatible build",
		 {.build = "25000", .tool = old.c_str(), .preparerSystem = ok.c_str(), .force = true}, 0,
		 {kSize, UPDT_CCC_PREPARER_SYSTEM, flagRemove}, "Old package version, skip check cluster size"},
		{"version unreadable", {.build = nullptr, .tool = two.c_str()}, -1, {kSize},
		 "Failed to check compatible version"},
	};
	RunChecks(cases, std::size(cases), UPDTCccUpgradePrepare);
}

TEST_F(Ccc, PrepareRollback)
{
	const std::string five = Exit(5);
	// Rollback fails only when the tool file is missing. The tool's exit status is logged but not
	// returned.
	const CheckCase cases[] = {
		{"tool missing", {}, -1, {},
		 "Failed to exec /var/packages/Hypervane/target/bin/tavoccctool, file not exist"},
		{"tool ran: its status is only logged", {.tool = five.c_str()}, 0,
		 {UPDT_CCC_TOOL " --vos-upgrade-prepare-rollback"}, "CCC upgrade prepare rollback result[5]"},
	};
	RunChecks(cases, std::size(cases), UPDTCccPrepareRollback);
}

TEST_F(Ccc, RunningAndIncompatibleFlags)
{
	struct Case {
		const char *conf; // null: no file
		int running;
	};
	// The value is matched without regard to case or quotes. A different key, or no file, means
	// not running.
	const Case cases[] = {{"runccc=yes\n", 1}, {"runccc=\"YES\"\n", 1}, {"runccc=no\n", 0}, {"other=yes\n", 0},
			      {nullptr, 0}};
	for (const Case &k : cases) {
		SCOPED_TRACE(k.conf ? k.conf : "no file");
		Arrange({});
		if (k.conf)
			WriteFile(UPDT_CCC_INFO_CONF, k.conf);
		EXPECT_EQ(k.running, UPDTCccIsRunning());
	}
	Arrange({});
	EXPECT_EQ(0, UPDTCccIsIncompatibleUpgrading());
	Arrange({.incompatible = true});
	EXPECT_EQ(1, UPDTCccIsIncompatibleUpgrading());
	// A directory in the flag's place is no flag.
	Arrange({});
	// A directory at the flag's path must not count as the flag.
	fs::create_directory(UPDT_CCC_INCOMPATIBLE_FLAG);
	EXPECT_EQ(0, UPDTCccIsIncompatibleUpgrading());
	// Removed here because Arrange's unlink cannot remove a directory, and it would still be there
	// in later cases.
	fs::remove(UPDT_CCC_INCOMPATIBLE_FLAG);
}

TEST_F(Ccc, PrivilegeSectionReadsAsRootAndRestoresIds)
{
	// The cluster file is readable by root only.
	Arrange({});
	WriteFile(UPDT_CCC_INFO_CONF, "runccc=yes\n");
	// Mode 0600 keeps the file readable by its owner only.
	chmod(UPDT_CCC_INFO_CONF, 0600);

	// Started as root: nothing changes and nothing is logged.
	EXPECT_EQ(1, UPDTCccIsRunning());
	EXPECT_EQ(std::vector<std::string>{}, Messages());

	// With unprivileged effective ids (the saved ids stay root), the read is
	// made as root and the ids are put back afterwards.
	ASSERT_EQ(0, setresgid(-1, 1000, -1));
	ASSERT_EQ(0, setresuid(-1, 1000, -1));
	int running = UPDTCccIsRunning();
	// The ids are captured first, root is restored, and only then are the expectations checked. A
	// failing expectation therefore never leaves the process unprivileged for later cases.
	uid_t euid = geteuid();
	gid_t egid = getegid();
	ASSERT_EQ(0, setresuid(-1, 0, -1));
	ASSERT_EQ(0, setresgid(-1, 0, -1));
	EXPECT_EQ(1, running);
	EXPECT_EQ(1000u, euid);
	EXPECT_EQ(1000u, egid);

	std::vector<std::pair<int, std::string>> got;
	for (const SyslogLine &l : SyslogLines())
		got.push_back({FullPriority(l), Message(l)});
	// The expected lines are exactly three informational lines on the authentication facility, in
	// this order. Nothing is expected from the first read, made as root.
	const std::vector<std::pair<int, std::string>> want = {
		{LOG_AUTH | LOG_INFO, "WARNING: setresgid(-1, 0, -1)"},
		{LOG_AUTH | LOG_INFO, "WARNING: setresuid(-1, 0, -1)"},
		{LOG_AUTH | LOG_INFO, "WARNING: setresuid(-1, 0, -1)"},
	};
	EXPECT_EQ(want, got);
}

TEST_F(Ccc, PrivilegeSectionFailureLeavesTheResultAlone)
{
	// Without root in any of its ids the process cannot raise itself: the
	// section logs its errors on the authentication facility, and the read
	// still answers (here: the file cannot be read, so not running).
	Arrange({});
	WriteFile(UPDT_CCC_INFO_CONF, "runccc=yes\n");
	chmod(UPDT_CCC_INFO_CONF, 0600);
	// The child drops every id to 1000 for good, which is done in a forked child so the test
	// process keeps root.
	pid_t pid = fork();
	ASSERT_GE(pid, 0);
	if (pid == 0) {
		vos::test::ClearSyslog();
		if (setresgid(1000, 1000, 1000) != 0 || setresuid(1000, 1000, 1000) != 0)
			_exit(10);
		int running = UPDTCccIsRunning();
		if (running != 0)
			_exit(11);
		std::vector<SyslogLine> auth;
		for (const SyslogLine &l : SyslogLines())
			if (l.facility == LOG_AUTH)
				auth.push_back(l);
		// Exactly two authentication lines are expected: the refused gid raise and the error on
		// entering the section.
		if (auth.size() != 2)
			_exit(12);
		if (FullPriority(auth[0]) != (LOG_AUTH | LOG_ERR) ||
		    Message(auth[0]).rfind("ERROR: setresgid(-1, 0, -1) [", 0) != 0)
			_exit(13);
		if (FullPriority(auth[1]) != (LOG_AUTH | LOG_ERR) || Message(auth[1]) != "ERROR: ENTERCriticalSection")
			_exit(14);
		// The failed raise must leave the effective ids where they were.
		if (geteuid() != 1000 || getegid() != 1000)
			_exit(15);
		_exit(0);
	}
	int status = 0;
	ASSERT_EQ(pid, waitpid(pid, &status, 0));
	ASSERT_TRUE(WIFEXITED(status));
	EXPECT_EQ(0, WEXITSTATUS(status));
}

} // namespace
