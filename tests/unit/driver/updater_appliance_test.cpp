// The update program inside the simulated appliance: the progress record and
// the update log at their fixed paths, and the real program run as its own
// process with its options, exit statuses, messages and the "/initrd" rule.
#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/appliance_files.h"
#include "updater_log.h"

namespace fs = std::filesystem;
using vos::test::ApplianceSyslog;
using vos::test::ReadFile;
using vos::test::WriteFile;

namespace {

constexpr const char kProgress[] = "/tmp/update.progress";
constexpr const char kMessage[] = "/tmp/update.message";
constexpr const char kVictim[] = "/etc/victim";

TEST(ProgressFileTest, RecordBytes)
{
	VOS_REQUIRE_APPLIANCE();
	unlink(kProgress);
	const struct {
		char stage;
		int value;
		const char *bytes; // the whole file afterwards
	} steps[] = {
		{'P', 250, "P:100:      "}, // created when missing, clamped
		{'C', 0, "C:0:        "},   // a shorter record over a longer one
		{'P', -21, "P:-21:      "}, // failures are written negated
		{'A', 10, "A:10:       "},
		{'R', 100, "R:100:      "},
		{'A', INT_MIN, "A:-2147483648:      "},
	};
	for (const auto &s : steps) {
		EXPECT_EQ(0, UPDTProgressSet(s.stage, s.value)) << s.stage << s.value;
		EXPECT_EQ(s.bytes, ReadFile(kProgress).value_or("<missing>")) << s.stage << s.value;
	}
}

// Another user's file at the name, a link to a file of root's: replaced by a
// file of root's, nothing written through, and the owner cannot freeze or
// forge the record.
TEST(ProgressFileTest, PlantedEntriesAreReplaced)
{
	VOS_REQUIRE_APPLIANCE();
	const struct {
		const char *what;
		const char *plant;
	} cases[] = {
		{"link to a file of root's", "ln -s /etc/victim /tmp/update.progress"},
		{"dangling link", "ln -s /etc/planted /tmp/update.progress"},
		{"another user's file", "echo R:0: > /tmp/update.progress && chown 65534 /tmp/update.progress && chmod 666 /tmp/update.progress"},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.what);
		unlink(kProgress);
		WriteFile("/etc/victim", "precious");
		ASSERT_EQ(0, system(c.plant));
		EXPECT_EQ(0, UPDTProgressSet('A', -12));
		EXPECT_EQ("precious", ReadFile("/etc/victim").value_or(""));
		EXPECT_FALSE(fs::exists("/etc/planted"));
		struct stat st = {};
		ASSERT_EQ(0, lstat(kProgress, &st));
		EXPECT_TRUE(S_ISREG(st.st_mode));
		EXPECT_EQ(0u, st.st_uid);
		EXPECT_EQ(0644u, st.st_mode & 07777);
		EXPECT_EQ("A:-12:      ", ReadFile(kProgress).value_or(""));
	}
	unlink(kProgress);
	unlink("/etc/victim");
}

// The message file is rewritten by name through the key-value writer, which
// reads the old file and keeps its owner and mode: whatever another user
// planted at the name is replaced first, so nothing it leads to is read in.
TEST(MessageFileTest, PlantedEntriesAreReplacedNotReadThrough)
{
	VOS_REQUIRE_APPLIANCE();
	struct Case {
		const char *what;
		void (*plant)();
		const char *expected; // the message file afterwards
	} const cases[] = {
		{"link to an existing file",
		 [] {
			 WriteFile(kVictim, "secret=\"1\"\n");
			 ASSERT_EQ(0, symlink(kVictim, kMessage));
		 },
		 "extramsg=\"why\"\n"},
		{"link to a missing file", [] { ASSERT_EQ(0, symlink(kVictim, kMessage)); }, "extramsg=\"why\"\n"},
		{"file of another user",
		 [] {
			 WriteFile(kMessage, "other=\"spoofed\"\n");
			 ASSERT_EQ(0, chown(kMessage, 65534, 65534));
		 },
		 "extramsg=\"why\"\n"},
		{"file of ours keeps its other keys", [] { WriteFile(kMessage, "other=\"kept\"\n"); },
		 "other=\"kept\"\nextramsg=\"why\"\n"},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.what);
		unlink(kMessage);
		unlink(kVictim);
		c.plant();
		const auto before = ReadFile(kVictim);
		EXPECT_EQ(1, UPDTMessageSet("why"));
		struct stat st;
		ASSERT_EQ(0, lstat(kMessage, &st));
		EXPECT_TRUE(S_ISREG(st.st_mode));
		EXPECT_EQ(geteuid(), st.st_uid);
		EXPECT_EQ(c.expected, ReadFile(kMessage).value_or("<missing>"));
		EXPECT_EQ(before, ReadFile(kVictim));
	}
	unlink(kMessage);
	unlink(kVictim);
}

TEST(UpdateLogTest, LineFormat)
{
	VOS_REQUIRE_APPLIANCE();
	const size_t from = vos::test::UpdateLogSize();
	const std::string longText(1000, 'm');
	UPDTLog(longText.c_str());
	UPDTLog(nullptr);
	UPDTLog("Failed to accomplish the update! (errno = 21)");
	const auto lines = vos::test::UpdateLogLinesSince(from);
	ASSERT_EQ(2u, lines.size());
	EXPECT_EQ(longText, lines[0]);
	EXPECT_EQ("Failed to accomplish the update! (errno = 21)", lines[1]);
}

// ---------------------------------------------------------------------------
// The real program.

struct ProgramRun {
	int status = -1; // exit status, or -1 when it did not exit normally
	std::string out;
	std::string err;
};

std::string UpdaterPath()
{
	char self[PATH_MAX] = {};
	if (readlink("/proc/self/exe", self, sizeof(self) - 1) < 0)
		return "updater";
	return (fs::path(self).parent_path() / "updater").string();
}

ProgramRun RunUpdater(const std::vector<std::string> &args, const std::string &argv0 = "")
{
	const std::string path = UpdaterPath();
	std::vector<std::string> words = {argv0.empty() ? path : argv0};
	words.insert(words.end(), args.begin(), args.end());
	std::vector<char *> argv;
	for (auto &w : words)
		argv.push_back(const_cast<char *>(w.c_str()));
	argv.push_back(nullptr);

	const std::string outPath = "/run/updater_test.out", errPath = "/run/updater_test.err";
	pid_t pid = fork();
	if (pid == 0) {
		int out = open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
		int err = open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
		dup2(out, 1);
		dup2(err, 2);
		execv(path.c_str(), argv.data());
		_exit(127);
	}
	ProgramRun run;
	int ws = 0;
	if (pid > 0 && waitpid(pid, &ws, 0) == pid && WIFEXITED(ws))
		run.status = WEXITSTATUS(ws);
	run.out = ReadFile(outPath).value_or("");
	run.err = ReadFile(errPath).value_or("");
	return run;
}

// Removes "/initrd" for the scope: the appliance then counts as a network
// install.
class NetworkInstall {
public:
	NetworkInstall() { EXPECT_EQ(0, rmdir("/initrd")); }
	~NetworkInstall() { mkdir("/initrd", 0755); }
};

// Sets one platform default for the scope.
class PlatformKey {
public:
	PlatformKey(const char *key, const char *value) : saved_(ReadFile(kPath).value_or(""))
	{
		EXPECT_EQ(1, KLIBCFileSetKeyValue(kPath, key, value, "%s=\"%s\"\n"));
	}
	~PlatformKey() { WriteFile(kPath, saved_); }

private:
	static constexpr const char *kPath = "/etc.defaults/tavoinfo.conf";
	std::string saved_;
};

TEST(UpdaterProgramTest, UsageEndsWithZero)
{
	VOS_REQUIRE_APPLIANCE();
	ApplianceSyslog syslogRecord;
	syslogRecord.Mark();
	const size_t logFrom = vos::test::UpdateLogSize();
	for (const std::vector<std::string> &args : {std::vector<std::string>{"-h"}, {"-g", "-h", "-z"}}) {
		ProgramRun run = RunUpdater(args);
		EXPECT_EQ(0, run.status);
		const std::string usage = "updater [-h] [[-g][-v vol][-x]] [-d vol] [-a] [-k type]\n"
					  " -g: for group update\n"
					  " -v: specify an avaible volume for upgrade task.\n"
					  " -x: decompress hda1.tgz to TavoUpgrade.tar, default to mv hda1.tgz to "
					  "TavoUpgrade.tar.gz\n"
					  " -d: specify an upd@ter path and check version of system on disk.\n"
					  " -a: check the recover patch is available or not.\n"
					  " -k: execute pre/post hook\n"
					  " -f: update factory partition.\n"
					  " -b: update bios.\n";
		// The notice line comes first: 19 fixed characters, the build
		// year, 36 fixed characters.
		const size_t nl = run.out.find('\n');
		ASSERT_NE(std::string::npos, nl);
		EXPECT_EQ(19u + 4u + 36u, nl) << run.out.substr(0, nl);
		EXPECT_EQ(std::string(__DATE__).substr(7), run.out.substr(19, 4));
		EXPECT_EQ(usage, run.out.substr(nl + 1));
		EXPECT_EQ("", run.err);
	}
	const auto lines = vos::test::UpdateLogLinesSince(logFrom);
	EXPECT_EQ(std::vector<std::string>(2, "Start of the update..."), lines);
	EXPECT_TRUE(syslogRecord.Has("err", "updater", "Start of the updater..."));
}

TEST(UpdaterProgramTest, BadOptionsEndWith255AndProgressA21)
{
	VOS_REQUIRE_APPLIANCE();
	const struct {
		std::vector<std::string> args;
		const char *message;
	} cases[] = {
		{{"-z"}, "updater: invalid option [z]"},
		{{"-x", "-v"}, "updater: invalid option [v]"},
		{{"-k", "bad"}, "updater: invalid option for -k [pre/post]"},
		{{"-k", "pre", "-k", ""}, "updater: invalid option for -k [pre/post]"},
	};
	for (const auto &c : cases) {
		unlink(kProgress);
		ApplianceSyslog syslogRecord;
		syslogRecord.Mark();
		ProgramRun run = RunUpdater(c.args);
		EXPECT_EQ(255, run.status) << c.message;
		EXPECT_EQ("A:-21:      ", ReadFile(kProgress).value_or("<missing>")) << c.message;
		EXPECT_TRUE(syslogRecord.Has("err", "updater", c.message)) << c.message;
	}
}

TEST(UpdaterProgramTest, DirectoryOfFactoryAndBiosModes)
{
	VOS_REQUIRE_APPLIANCE();
	const std::vector<std::string> cases[] = {
		{"-f", "/volume1/no-such-dir"},
		{"-b", "/volume1/no-such-dir"},
		{"-f/volume1"}, // no third word
	};
	for (const auto &args : cases) {
		ApplianceSyslog syslogRecord;
		syslogRecord.Mark();
		ProgramRun run = RunUpdater(args);
		EXPECT_EQ(3, run.status) << args[0];
		EXPECT_TRUE(syslogRecord.Has("err", "updater", "fail to chdir, errno = 2, No such file or directory"))
			<< args[0];
	}
}

TEST(UpdaterProgramTest, DiskCheckNeedsANetworkInstall)
{
	VOS_REQUIRE_APPLIANCE();
	ASSERT_TRUE(fs::is_directory("/initrd"));
	for (const std::vector<std::string> &args :
	     {std::vector<std::string>{"-d", "/volume1"}, {"-a", "/volume1", "-d", "/volume1"}}) {
		ApplianceSyslog syslogRecord;
		syslogRecord.Mark();
		ProgramRun run = RunUpdater(args);
		EXPECT_EQ(255, run.status);
		EXPECT_TRUE(syslogRecord.Has("err", "updater", "Bad parameters: is network install: 0"));
		EXPECT_FALSE(syslogRecord.Mentions("fail to verify recover patch"));
	}
}

TEST(UpdaterProgramTest, RecoveryCheckOfAMissingBackup)
{
	VOS_REQUIRE_APPLIANCE();
	ApplianceSyslog syslogRecord;
	syslogRecord.Mark();
	ProgramRun run = RunUpdater({"-a", "/volume1"});
	EXPECT_EQ(255, run.status);
	EXPECT_TRUE(syslogRecord.Has("err", "updater", "fail to verify recover patch at /volume1/.tavo/patch"));
}

constexpr const char kUpdateDir[] = "/volume1/@upd";

void PutUpdateVersion(const char *build)
{
	fs::create_directories(kUpdateDir);
	WriteFile(std::string(kUpdateDir) + "/VERSION",
		  std::string("unique=\"tavology_x86_heron8p\"\nmajorversion=\"7\"\nminorversion=\"2\"\n"
			      "productversion=\"7.2\"\nbuildphase=\"0\"\nbuildnumber=\"") +
			  build +
			  "\"\nextractsize=\"1000\"\npackageextractsize=\"1000\"\nindexdbextractsize=\"1000\"\n"
			  "tavohdpackimgextractsize=\"1000\"\n");
}

TEST(UpdaterProgramTest, DiskCheckInANetworkInstall)
{
	VOS_REQUIRE_APPLIANCE();
	NetworkInstall net;
	struct Case {
		const char *name;
		const char *build; // of the update; the disk holds 25000
		std::vector<std::string> args;
		const char *emmc;
		int status;
	};
	const Case cases[] = {
		{"newer update", "26000", {"-d", kUpdateDir}, "no", 0},
		{"same build is allowed", "25000", {"-d", kUpdateDir}, "no", 0},
		{"older update", "24000", {"-d", kUpdateDir}, "no", 10},
		{"-d then -a: the disk check runs", "26000", {"-d", kUpdateDir, "-a", "/volume1"}, "no", 0},
		// On eMMC platforms -g points the target volume at /tmp, which
		// holds no VERSION; a later -d points it back.
		{"eMMC: -d then -g", "26000", {"-d", kUpdateDir, "-g"}, "yes", 7},
		{"eMMC: -g then -d", "26000", {"-g", "-d", kUpdateDir}, "yes", 0},
		{"elsewhere: -d then -g", "26000", {"-d", kUpdateDir, "-g"}, "no", 0},
	};
	for (const Case &c : cases) {
		PutUpdateVersion(c.build);
		PlatformKey emmc("support_emmc_boot", c.emmc);
		ApplianceSyslog syslogRecord;
		syslogRecord.Mark();
		ProgramRun run = RunUpdater(c.args);
		EXPECT_EQ(c.status, run.status) << c.name << "\n" << run.err;
		EXPECT_FALSE(syslogRecord.Mentions("fail to verify recover patch")) << c.name;
		EXPECT_FALSE(syslogRecord.Mentions("Bad parameters")) << c.name;
		EXPECT_FALSE(fs::exists("/tmpRoot/etc.defaults")) << c.name << ": the system partition is unmounted";
	}
}

TEST(UpdaterProgramTest, NetworkInstallRunsTheUpdateInsteadOfHooksOrPrecheck)
{
	VOS_REQUIRE_APPLIANCE();
	NetworkInstall net;
	fs::create_directories("/usr/tavo/etc/rc.d");
	WriteFile("/usr/tavo/etc/rc.d/J30DisableNCQ.sh", "#!/bin/sh\nexit 0\n");
	chmod("/usr/tavo/etc/rc.d/J30DisableNCQ.sh", 0755);
	for (const std::vector<std::string> &args : {std::vector<std::string>{"-k", "pre"}, {"-p"}}) {
		ApplianceSyslog syslogRecord;
		syslogRecord.Mark();
		const size_t logFrom = vos::test::UpdateLogSize();
		// The pre-update checks start by removing the verdict of an earlier
		// run: one left in place shows they did not run.
		WriteFile("/tmp/customized_reason", "earlier verdict\n");
		ProgramRun run = RunUpdater(args);
		EXPECT_TRUE(syslogRecord.Has("err", "updater", "Disable NCQ done")) << args[0];
		// The hooks and the pre-update checks leave their own traces; the
		// update sequence is the mode that runs. Started from the build
		// directory it finds no update there and ends with its failure line.
		EXPECT_FALSE(syslogRecord.Mentions("updater_hook")) << args[0];
		EXPECT_TRUE(fs::exists("/tmp/customized_reason")) << args[0] << ": the pre-update checks ran";
		fs::remove("/tmp/customized_reason");
		const auto lines = vos::test::UpdateLogLinesSince(logFrom);
		ASSERT_FALSE(lines.empty()) << args[0];
		EXPECT_EQ("Start of the update...", lines.front()) << args[0];
		EXPECT_EQ(0u, lines.back().rfind("Failed to accomplish the update! (errno = ", 0))
			<< args[0] << ": " << lines.back();
		EXPECT_NE(0, run.status) << args[0];
		EXPECT_NE(255, run.status) << args[0] << ": not an option error";
	}
	fs::remove("/usr/tavo/etc/rc.d/J30DisableNCQ.sh");
}

} // namespace
