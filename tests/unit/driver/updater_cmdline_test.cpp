// Command-line parsing: order rules, buffer cuts, and the options that end
// the parse at once.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "updater_cmdline.h"
#include "updater_settings.h"

namespace {

// Sets gbSupportEmmcBoot first, because the parser's handling of -g depends on it. The static
// storage keeps the argument strings alive after the return, until the next call replaces them.
// argv ends in a null pointer like a real main's, and that pointer is not counted in argc.
UpdtCommandLine Parse(std::vector<std::string> args, BOOL bEmmc = FALSE)
{
	gbSupportEmmcBoot = bEmmc;
	static std::vector<std::string> storage;
	storage = std::move(args);
	std::vector<char *> argv;
	for (auto &a : storage)
		argv.push_back(a.data());
	argv.push_back(nullptr);
	return UPDTParseCommandLine(static_cast<int>(storage.size()), argv.data());
}

// One case: the arguments and eMMC setting go in; the expected gszTargetVolume and gbGroupUpdate
// come out.
struct VolumeCase {
	const char *name;
	std::vector<std::string> args;
	BOOL emmc;
	const char *volume;
	BOOL group;
};

TEST(CommandLineTest, TargetVolumeFollowsOptionOrder)
{
	// The cut case: "/volume1/" is 9 characters plus 22 x's, 31 in all, so the volume buffer keeps
	// at most 31 characters before its terminator.
	const VolumeCase cases[] = {
		{"default", {"updater"}, FALSE, "/volume1", FALSE},
		{"-v", {"updater", "-v", "/volume2"}, FALSE, "/volume2", FALSE},
		{"-g then -v on eMMC", {"updater", "-g", "-v", "/volume2"}, TRUE, "/volume2", TRUE},
		{"-v then -g on eMMC", {"updater", "-v", "/volume2", "-g"}, TRUE, "/tmp", TRUE},
		{"-v then -g elsewhere", {"updater", "-v", "/volume2", "-g"}, FALSE, "/volume2", TRUE},
		{"-g alone elsewhere", {"updater", "-g"}, FALSE, "/volume1", TRUE},
		{"later -v wins", {"updater", "-v", "/volume2", "-v", "/volume3"}, FALSE, "/volume3", FALSE},
		{"-r sets the volume", {"updater", "-v", "/volume2", "-r", "/volume4"}, FALSE, "/volume4", FALSE},
		{"-d sets the volume", {"updater", "-d", "/volume5/@upd", "-x"}, FALSE, "/volume5/@upd", FALSE},
		{"-v after -d wins", {"updater", "-d", "/volume5", "-v", "/volume6"}, FALSE, "/volume6", FALSE},
		{"cut to 31 characters", {"updater", "-v", "/volume1/" + std::string(40, 'x')}, FALSE,
		 "/volume1/xxxxxxxxxxxxxxxxxxxxxx", FALSE},
	};
	for (const VolumeCase &c : cases) {
		UpdtCommandLine cmd = Parse(c.args, c.emmc);
		EXPECT_EQ(UpdtAction::Run, cmd.action) << c.name;
		EXPECT_STREQ(c.volume, gszTargetVolume) << c.name;
		EXPECT_EQ(c.group, gbGroupUpdate) << c.name;
	}
}

TEST(CommandLineTest, FlagsAndModes)
{
	// A single parse sets every flag at once; -r consumes "/volume2" as its argument, and argv[0]
	// lands in both choices.szProgramPath and gszProgramPath.
	UpdtCommandLine cmd = Parse({"/volume1/@upd/updater", "-x", "-s", "-i", "-r", "/volume2", "-p", "-k", "post"});
	EXPECT_EQ(UpdtAction::Run, cmd.action);
	EXPECT_STREQ("/volume1/@upd/updater", cmd.choices.szProgramPath);
	EXPECT_TRUE(cmd.choices.bDecompress);
	EXPECT_TRUE(cmd.choices.bSilentReady);
	EXPECT_TRUE(cmd.choices.bForceMigrationBackup);
	EXPECT_TRUE(cmd.choices.bSmallUpdate);
	EXPECT_TRUE(cmd.bPreCheck);
	EXPECT_STREQ("/volume1/@upd/updater", gszProgramPath);
	EXPECT_TRUE(cmd.bHook);
	EXPECT_EQ(UPDT_HOOK_PHASE_POST, cmd.nHookPhase);
	EXPECT_FALSE(cmd.bDiskCheck);
	EXPECT_FALSE(cmd.bRecoveryCheck);

	// A bare program name must leave every flag and mode false.
	cmd = Parse({"updater"});
	EXPECT_FALSE(cmd.choices.bDecompress || cmd.choices.bSilentReady || cmd.choices.bForceMigrationBackup ||
		     cmd.choices.bSmallUpdate || cmd.bPreCheck || cmd.bHook || cmd.bDiskCheck || cmd.bRecoveryCheck);

	cmd = Parse({"updater", "-k", "post", "-k", "pre"});
	EXPECT_EQ(UPDT_HOOK_PHASE_PRE, cmd.nHookPhase) << "a later -k overrides";

	// "/tmpRoot/" (9 characters) plus 22 r's gives 31, the same cut as the volume buffer.
	cmd = Parse({"updater", "-d", "/volume1", "-a", "/tmpRoot/" + std::string(40, 'r')});
	EXPECT_TRUE(cmd.bDiskCheck);
	EXPECT_TRUE(cmd.bRecoveryCheck);
	EXPECT_STREQ("/tmpRoot/rrrrrrrrrrrrrrrrrrrrrr", cmd.szRecoveryRoot) << "cut to 31 characters";
}

TEST(CommandLineTest, Language)
{
	// An empty -l keeps whatever came before, either the default "enu" or an earlier "ger";
	// "abcdefghij" is cut to 7 characters.
	const struct {
		std::vector<std::string> args;
		const char *language;
	} cases[] = {
		{{"updater"}, "enu"},
		{{"updater", "-l", "ger"}, "ger"},
		{{"updater", "-l", ""}, "enu"},
		{{"updater", "-l", "ger", "-l", ""}, "ger"},
		{{"updater", "-l", "abcdefghij"}, "abcdefg"},
	};
	for (const auto &c : cases) {
		Parse(c.args);
		EXPECT_STREQ(c.language, gszLanguage) << c.args.back();
	}
}

TEST(CommandLineTest, OptionsThatEndTheParse)
{
	// badOption is the expected cBadOption, updateDir the expected gszUpdateDir, and volume
	// staying at "/volume1" shows a later -v was never reached.
	struct EndCase {
		const char *name;
		std::vector<std::string> args;
		UpdtAction action;
		char badOption;
		std::string updateDir;
		const char *volume; // proves later options were not parsed
	};
	const std::string longDir = "/" + std::string(300, 'd');
	// -f and -b take argv[2] as the directory whatever it holds, so "-x -f dir" stores "-f", and
	// "-f/dir" with no third word is DirMissing. longDir is 301 characters, kept to its first 255.
	const EndCase cases[] = {
		{"-h stops", {"updater", "-h", "-v", "/volume9"}, UpdtAction::Usage, 0, "", "/volume1"},
		{"-h after others", {"updater", "-v", "/volume2", "-h"}, UpdtAction::Usage, 0, "", "/volume2"},
		{"-f with its directory", {"updater", "-f", "/volume1/@upd", "-v", "/volume9"}, UpdtAction::FactoryUpdate, 0,
		 "/volume1/@upd", "/volume1"},
		{"-b with its directory", {"updater", "-b", "/volume1/@upd"}, UpdtAction::BiosUpdate, 0, "/volume1/@upd",
		 "/volume1"},
		{"-f takes the third word", {"updater", "-x", "-f", "/volume1/@upd"}, UpdtAction::FactoryUpdate, 0, "-f",
		 "/volume1"},
		{"-f joined to its argument", {"updater", "-f/volume1/@upd"}, UpdtAction::DirMissing, 0, "", "/volume1"},
		{"-f directory cut to 255", {"updater", "-f", longDir}, UpdtAction::FactoryUpdate, 0,
		 longDir.substr(0, 255), "/volume1"},
		{"unknown option", {"updater", "-z", "-v", "/volume9"}, UpdtAction::BadOption, 'z', "", "/volume1"},
		{"missing argument", {"updater", "-v"}, UpdtAction::BadOption, 'v', "", "/volume1"},
		{"bad hook phase", {"updater", "-k", "middle", "-v", "/volume9"}, UpdtAction::BadHookPhase, 0, "",
		 "/volume1"},
		{"hook phase is case sensitive", {"updater", "-k", "PRE"}, UpdtAction::BadHookPhase, 0, "", "/volume1"},
	};
	for (const EndCase &c : cases) {
		// Cleared so that a case setting no directory is compared against an empty buffer, not
		// against the previous case's value.
		gszUpdateDir[0] = '\0';
		UpdtCommandLine cmd = Parse(c.args);
		EXPECT_EQ(c.action, cmd.action) << c.name;
		EXPECT_EQ(c.badOption, cmd.cBadOption) << c.name;
		EXPECT_EQ(c.updateDir, gszUpdateDir) << c.name;
		EXPECT_STREQ(c.volume, gszTargetVolume) << c.name;
	}
}

TEST(CommandLineTest, SecondParseStartsFresh)
{
	// This first parse sets eMMC, -g, /volume2 and "ger", then stops on the bad option -z. The
	// second parse, without eMMC, must still see the defaults.
	Parse({"updater", "-g", "-v", "/volume2", "-l", "ger", "-z"}, TRUE);
	UpdtCommandLine cmd = Parse({"updater", "-x"});
	EXPECT_EQ(UpdtAction::Run, cmd.action);
	EXPECT_TRUE(cmd.choices.bDecompress);
	EXPECT_STREQ("/volume1", gszTargetVolume);
	EXPECT_STREQ("enu", gszLanguage);
	EXPECT_FALSE(gbGroupUpdate);
}

} // namespace
