// The driver's shell runner: exit statuses, signals, the failure line, and
// values quoted into command lines.
#include <stdlib.h>
#include <unistd.h>

#include <regex>
#include <string>

#include <gtest/gtest.h>

#include "support/syslog_capture.h"
#include "support/temp_dir.h"
#include "updater_exec.h"
#include "updater_root_mount.h"
#include "updater_settings.h"

namespace {

TEST(UPDTExecute, ExitStatusesAndSignals)
{
	struct Case {
		const char *cmd;
		int status; // UPDTShellStatus
		int result; // UPDTExecute
		const char *ret; // "ret = N" in the failure line, or null when none
	} const cases[] = {
		{"exit 0", 0, 0, nullptr},
		{"true", 0, 0, nullptr},
		{"exit 1", 1, -1, "1"},
		{"exit 255", 255, -1, "255"},
		{"/nonexistent/program", 127, -1, "127"},
		// A command killed inside the shell: the shell reports 128 + 9.
		{"sh -c 'kill -9 $$'; exit $?", 137, -1, "137"},
		// The shell itself killed: a signal is no success either.
		{"kill -9 $$", 137, -1, "137"},
		{"kill -15 $$", 143, -1, "143"},
	};
	const std::regex line(R"(^updater_exec\.cpp:(\d+) UPDTExecute\((\d+)\): failed to execute cmd=\[(.*)\], ret = (-?\d+)$)");
	for (const Case &c : cases) {
		SCOPED_TRACE(c.cmd);
		EXPECT_EQ(UPDTShellStatus(c.cmd), c.status);
		vos::test::ClearSyslog();
		EXPECT_EQ(UPDTExecute(c.cmd), c.result);
		std::vector<std::string> lines = vos::test::SyslogRawTexts();
		if (!c.ret) {
			EXPECT_TRUE(lines.empty());
			continue;
		}
		ASSERT_EQ(lines.size(), 1u);
		std::smatch m;
		ASSERT_TRUE(std::regex_match(lines[0], m, line)) << lines[0];
		EXPECT_EQ(m[1], m[2]);
		EXPECT_EQ(m[3], c.cmd);
		EXPECT_EQ(m[4], c.ret);
		EXPECT_EQ(vos::test::SyslogLines()[0].priority, LOG_ERR);
	}
}

// One simple command takes the shell's place; anything the shell must go on
// with after the program (lists, pipes, jobs, subshells, its own commands) is
// given as it stands.
TEST(UPDTShellCommand, OnlyOneSimpleCommandTakesTheShellsPlace)
{
	struct Case {
		const char *cmd;
		bool bExec;
	} const cases[] = {
		{"/bin/cp -f 'a b' '/tmp/bootmnt'", true},
		{"cp -af 'x' 'y'", true},
		{"/usr/bin/xz -cd -T0 '/v/hda1.tgz' > '/v/TavoUpgrade.tar'", true},
		{"/bin/mkdir -p '/tmpRoot' > /dev/null 2>&1", true},
		{"  /bin/sync", true},
		{"/bin/rm -f 'a;b' \"c|d\" 'e&f' '(g)'", true},
		{"/bin/echo \"a\\\"; b\"", true},
		{"/bin/echo a\\;b", true},
		{"/bin/true; /bin/false", false},
		{"/bin/true && /bin/false", false},
		{"/bin/true || /bin/false", false},
		{"/bin/true | /bin/cat", false},
		{"/bin/sleep 1 &", false},
		{"(/bin/true)", false},
		{"/bin/true\n/bin/false", false},
		{"A=1 /bin/env", false},
		{"cd /tmp", false},
		{"exit 3", false},
		{"exec /bin/true", false},
		{"kill -9 $$", false},
		{"if true; then :; fi", false},
		{"> /tmp/x /bin/true", false},
		{"/bin/echo 'open", false},
		{"", false},
		{"   ", false},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.cmd);
		EXPECT_EQ(UPDTShellCommand(c.cmd), c.bExec ? std::string("exec ") + c.cmd : std::string(c.cmd));
	}
	EXPECT_EQ(UPDTShellCommand(nullptr), "");
}

// The program started for a simple command is the runner's own child, with
// the shell's redirections in place; its status, a signal's included, comes
// back as before.
TEST(UPDTShellStatus, SimpleCommandRunsAsTheRunnersChild)
{
	vos::test::TempDir tmp("shell_exec");
	ASSERT_FALSE(tmp.path().empty());
	const std::string out = tmp.path() + "/ppid";
	const std::string cmd = "/bin/sh -c 'echo $PPID' > " + UPDTShellQuote(out.c_str()) + " 2>&1";
	ASSERT_EQ(UPDTShellStatus(cmd.c_str()), 0);
	FILE *fp = fopen(out.c_str(), "r");
	ASSERT_NE(fp, nullptr);
	long lParent = 0;
	EXPECT_EQ(fscanf(fp, "%ld", &lParent), 1);
	fclose(fp);
	EXPECT_EQ(lParent, static_cast<long>(getpid()));
	EXPECT_EQ(UPDTShellStatus("/bin/sh -c 'exit 7'"), 7);
	EXPECT_EQ(UPDTShellStatus("/bin/sh -c 'kill -9 $$'"), 137);
	EXPECT_EQ(UPDTShellStatus("/nonexistent/program > /dev/null 2>&1"), 127);
}

TEST(UPDTExecute, NullCommandFailsSilently)
{
	vos::test::ClearSyslog();
	EXPECT_EQ(UPDTExecute(nullptr), -1);
	EXPECT_EQ(UPDTShellStatus(nullptr), -1);
	EXPECT_TRUE(vos::test::SyslogRawTexts().empty());
}

// Names with blanks, quotes, command substitutions and separators reach the
// tool as one argument and run nothing.
TEST(UPDTUmount, HostileMountPointRunsNothing)
{
	vos::test::TempDir tmp("umount_quote");
	ASSERT_FALSE(tmp.path().empty());
	const std::string &dir = tmp.path();
	const std::string marker = dir + "/ran";
	const std::string names[] = {
		dir + "/a b",
		dir + "/it's",
		dir + "/$(touch " + marker + ")",
		dir + "/`touch " + marker + "`",
		dir + "/x; touch " + marker,
		dir + "/x\ntouch " + marker,
		dir + "/x' ; touch " + marker + " ; '",
	};
	for (BOOL bNetwork : {FALSE, TRUE}) {
		gbNetworkInstall = bNetwork;
		for (const std::string &name : names) {
			SCOPED_TRACE(name);
			// Nothing is mounted there: umount fails, and that is all.
			EXPECT_NE(UPDTUmount(name.c_str()), 0);
			EXPECT_NE(access(marker.c_str(), F_OK), 0) << "a command was injected";
		}
	}
	gbNetworkInstall = FALSE;
}

TEST(UPDTShellQuote, QuotedWordStandsForTheValue)
{
	for (const char *value : {"plain", "a b", "it's", "$(id)", "`id`", "x;y", "two\nlines", "''", ""}) {
		SCOPED_TRACE(value);
		std::string cmd = "printf %s " + UPDTShellQuote(value);
		FILE *fp = popen(cmd.c_str(), "r");
		ASSERT_NE(fp, nullptr);
		std::string out;
		char buf[256];
		size_t n;
		while ((n = fread(buf, 1, sizeof(buf), fp)) > 0)
			out.append(buf, n);
		ASSERT_EQ(pclose(fp), 0);
		EXPECT_EQ(out, value);
	}
}

} // namespace
