// Upgrade-path rules: refusals with their codes and messages, the minimum
// versions the user is told to install first, and the accepted-update line
// of the update log. Writes the appliance's message file and update log.
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "support/appliance_files.h"
#include "support/syslog_capture.h"
#include "updater_util.h"

namespace {

using vos::test::ClearSyslog;
using vos::test::SyslogLines;
using vos::test::ReadFile;
using vos::test::SyslogHas;

// Path the tests expect UPDTCheckUpgradePath to write its refusal reason to, as a key-value line
// under extramsg. Every test that checks it first removes it or fills it, so a file left by an
// earlier case cannot pass or spoil a check.
constexpr const char kMessageFile[] = "/tmp/update.message";

// One row of the table: the installed system, the offered update, the two flags, and every output
// expected from one call. The three string fields at the end are not all read the same way. A null
// extramsg means the file must not exist. A null logLine means the update log must gain no line. A
// null syslog means the syslog is not checked.
struct PathCase {
	const char *name;
	// Major and minor reach the function only through nVersion as built in Sys(). Phase and build
	// are copied as given.
	int32_t sysMajor, sysMinor, sysPhase, sysBuild;
	const char *sysProduct;
	// The update side has no minor or phase: Patch() always sets minor 0.
	int32_t patchMajor, patchBuild;
	const char *patchProduct;
	// Passed in this order as the third and fourth arguments of UPDTCheckUpgradePath.
	BOOL network, sameBuild;
	// 0 for an accepted update, -1 for a refusal.
	int rc;
	// Compared only when rc is nonzero; an accepted row must leave the caller's code untouched.
	int code;
	const char *extramsg; // message file content expected, or null: no file
	const char *logLine;  // update log line expected on acceptance
	const char *syslog;   // a syslog line expected
};

// Builds the installed-system record from a row, starting from all zeros so fields the row does
// not set are 0. The product string is copied with snprintf, which cuts it to the buffer size.
UPDT_SYS_INFO Sys(const PathCase &c)
{
	UPDT_SYS_INFO s = {};
	s.nMajor = c.sysMajor;
	s.nMinor = c.sysMinor;
	// Worked values: 4.3 gives 403, 4.99 gives 499, 1.50 gives 150. The minimum-version rows are
	// chosen around these numbers.
	s.nVersion = c.sysMajor * 100 + c.sysMinor % 100;
	s.nBuildPhase = c.sysPhase;
	s.nBuildNumber = c.sysBuild;
	snprintf(s.szProductVersion, sizeof(s.szProductVersion), "%s", c.sysProduct);
	return s;
}

// Builds the update record; nVersion is major times 100, so an update of major 7 has nVersion 700.
UPDT_PATCH_INFO Patch(const PathCase &c)
{
	UPDT_PATCH_INFO p = {};
	p.nMajor = c.patchMajor;
	p.nMinor = 0;
	p.nVersion = c.patchMajor * 100;
	p.nBuildNumber = c.patchBuild;
	snprintf(p.szProductVersion, sizeof(p.szProductVersion), "%s", c.patchProduct);
	return p;
}

// Value-parameterized fixture: each kCases row runs DecidesAndReports once.
class UpgradePathTest : public ::testing::TestWithParam<PathCase> {};

TEST_P(UpgradePathTest, DecidesAndReports)
{
	VOS_REQUIRE_APPLIANCE();
	const PathCase &c = GetParam();
	// Removed so that the absence check below reflects only this call.
	unlink(kMessageFile);
	// Log size before the call; UpdateLogLinesSince then returns only the lines this call added.
	const size_t logFrom = vos::test::UpdateLogSize();
	// Cleared so that SyslogHas finds only lines logged by this call.
	ClearSyslog();

	const UPDT_SYS_INFO sys = Sys(c);
	const UPDT_PATCH_INFO patch = Patch(c);
	// -7 is a sentinel. After an accepted update it must still be -7, which shows the function
	// writes the code only when it refuses.
	int32_t code = -7;
	EXPECT_EQ(c.rc, UPDTCheckUpgradePath(&sys, &patch, c.network, c.sameBuild, &code)) << c.name;
	// For rc 0 the expectation is the sentinel; otherwise it is the row's code.
	EXPECT_EQ(c.rc == 0 ? -7 : c.code, code) << c.name;

	auto message = ReadFile(kMessageFile);
	if (c.extramsg) {
		// The file must hold exactly one line, extramsg="reason" with its newline. value_or turns
		// a missing file into a visible mismatch instead of dereferencing an empty optional.
		EXPECT_EQ(std::string("extramsg=\"") + c.extramsg + "\"\n", message.value_or("<none>")) << c.name;
	} else {
		// The streamed *message is evaluated only when the expectation fails, that is, only when
		// the file does exist.
		EXPECT_FALSE(message.has_value()) << c.name << ": " << *message;
	}

	const auto logLines = vos::test::UpdateLogLinesSince(logFrom);
	if (c.logLine) {
		// ASSERT, so that logLines[0] is never read from an empty vector.
		ASSERT_EQ(1u, logLines.size()) << c.name;
		EXPECT_EQ(c.logLine, logLines[0]) << c.name;
	} else {
		// As above, logLines[0] is streamed only on failure, when the vector is not empty.
		EXPECT_TRUE(logLines.empty()) << c.name << ": " << logLines[0];
	}
	if (c.syslog) {
		// Looked up at LOG_ERR only; the text is matched through SyslogHas.
		EXPECT_TRUE(SyslogHas(LOG_ERR, c.syslog)) << c.name << ": expected " << c.syslog;
	}
}

const PathCase kCases[] = {
	// Minimum-version table: only the installed system is rated.
	{"build 7320 version 600", 6, 0, 0, 7320, "", 7, 30000, "7.0", FALSE, FALSE, -1, 20,
	 "Please upgrade to VOS 6.0-7321 first.", nullptr, "orgVOSVersion=600"},
	{"version 200", 2, 0, 0, 1000, "", 7, 30000, "7.0", FALSE, FALSE, -1, 20, "Please upgrade to VOS 2.1 first.",
	 nullptr, "orgVOSVersion=200"},
	{"version 201", 2, 1, 0, 1000, "", 7, 30000, "7.0", FALSE, FALSE, -1, 20, "Please upgrade to VOS 4.3 first.",
	 nullptr, nullptr},
	{"version 402", 4, 2, 0, 1000, "", 7, 30000, "7.0", FALSE, FALSE, -1, 20, "Please upgrade to VOS 4.3 first.",
	 nullptr, nullptr},
	{"version 403", 4, 3, 0, 1000, "", 7, 30000, "7.0", FALSE, FALSE, -1, 20, "Please upgrade to VOS 5.0 first.",
	 nullptr, nullptr},
	{"version 499", 4, 99, 0, 1000, "", 7, 30000, "7.0", FALSE, FALSE, -1, 20,
	 "Please upgrade to VOS 5.0 first.", nullptr, nullptr},
	{"version 500 build 5564", 5, 0, 0, 5564, "", 7, 30000, "7.0", FALSE, FALSE, -1, 20,
	 "Please upgrade to VOS 5.2-5565 first.", nullptr, nullptr},
	{"version 500 build 5565", 5, 0, 0, 5565, "", 7, 30000, "7.0", FALSE, FALSE, -1, 20,
	 "Please upgrade to VOS 6.0-7321 first.", nullptr, nullptr},
	{"same-build flag does not lift the minimum", 6, 0, 0, 7000, "", 7, 30000, "7.0", FALSE, TRUE, -1, 20,
	 "Please upgrade to VOS 6.0-7321 first.", nullptr, nullptr},
	// Build 7321 is the first that may be updated directly.
	{"build 7321, four-number form", 6, 0, 0, 7321, "", 7, 30000, "7.0", FALSE, FALSE, 0, 0, nullptr,
	 "Upgrade from version 6.0.0.7321 to version 7.0.30000", "orgBuildNumber = 7321, newBuildNumber=30000"},
	{"product version form", 7, 1, 0, 25000, "7.1", 7, 26000, "7.2", FALSE, FALSE, 0, 0, nullptr,
	 "Upgrade from version 7.1.25000 to version 7.2.26000", nullptr},
	{"update without product version", 7, 1, 0, 25000, "7.1", 7, 26000, "", FALSE, FALSE, 0, 0, nullptr,
	 "Upgrade from version 7.1.25000 to version .26000", nullptr},
	// Equal and older builds.
	{"same build refused", 7, 1, 0, 25000, "7.1", 7, 25000, "7.1", FALSE, FALSE, -1, 10, nullptr, nullptr,
	 "orgBuildNumber = 25000, newBuildNumber=25000"},
	{"same build with same-build flag", 7, 1, 0, 25000, "7.1", 7, 25000, "7.1", FALSE, TRUE, 0, 0, nullptr,
	 "Upgrade from version 7.1.25000 to version 7.1.25000", nullptr},
	{"older build with same-build flag", 7, 1, 0, 25000, "7.1", 7, 24999, "7.0", FALSE, TRUE, -1, 10, nullptr,
	 nullptr, "orgBuildNumber = 25000, newBuildNumber=24999"},
	{"older build in a network install", 7, 1, 0, 25000, "7.1", 7, 24999, "7.0", TRUE, FALSE, -1, 10, nullptr,
	 nullptr, nullptr},
	{"network install skips the minimum, equal build", 5, 0, 0, 5000, "", 5, 5000, "5.0", TRUE, FALSE, 0, 0,
	 nullptr, "Upgrade from version 5.0.0.5000 to version 5.0.5000", "orgBuildNumber = 5000, newBuildNumber=5000"},
	// Major 1 or lower goes first, even in a network install.
	{"installed major 1", 1, 0, 0, 30000, "", 7, 40000, "7.0", TRUE, TRUE, -1, 13, nullptr, nullptr,
	 "orgMajorVersion=1, patch version: 7"},
	{"update major 0", 7, 0, 0, 30000, "", 0, 40000, "0.9", FALSE, FALSE, -1, 13, nullptr, nullptr,
	 "orgMajorVersion=7, patch version: 0"},
	{"installed major 1 before the minimum rule", 1, 50, 0, 100, "", 7, 40000, "7.0", FALSE, FALSE, -1, 13,
	 nullptr, nullptr, nullptr},
};

// Each row becomes one instance of Cases/UpgradePathTest.DecidesAndReports. The row's name appears
// only in failure messages.
INSTANTIATE_TEST_SUITE_P(Cases, UpgradePathTest, ::testing::ValuesIn(kCases));

// The refusal writes the message as a key-value file. Keys other than extramsg survive, and an
// existing extramsg line is rewritten where it stands.
TEST(UpgradePathTest, MessageReplacesAnEarlierOneAndKeepsOtherKeys)
{
	VOS_REQUIRE_APPLIANCE();
	// Preloaded with an unrelated key followed by a stale reason.
	vos::test::WriteFile(kMessageFile, "other=\"kept\"\nextramsg=\"old reason\"\n");
	// Row 0 (installed 6.0 build 7320) is refused with code 20 and a message.
	PathCase c = kCases[0];
	const UPDT_SYS_INFO sys = Sys(c);
	const UPDT_PATCH_INFO patch = Patch(c);
	int32_t code = 0;
	EXPECT_EQ(-1, UPDTCheckUpgradePath(&sys, &patch, FALSE, FALSE, &code));
	EXPECT_EQ(20, code);
	// The other line keeps its place and bytes; only the extramsg value changes.
	EXPECT_EQ("other=\"kept\"\nextramsg=\"Please upgrade to VOS 6.0-7321 first.\"\n",
		  ReadFile(kMessageFile).value_or(""));
}

// A directory at the message path makes writing the reason fail. The return value and code must
// still report the refusal.
TEST(UpgradePathTest, UnwritableMessageFileStillRefuses)
{
	VOS_REQUIRE_APPLIANCE();
	unlink(kMessageFile);
	// A directory cannot be replaced by a file, so the key-value write fails with an open error.
	ASSERT_EQ(0, mkdir(kMessageFile, 0755));
	ClearSyslog();
	PathCase c = kCases[0];
	const UPDT_SYS_INFO sys = Sys(c);
	const UPDT_PATCH_INFO patch = Patch(c);
	int32_t code = 0;
	EXPECT_EQ(-1, UPDTCheckUpgradePath(&sys, &patch, FALSE, FALSE, &code));
	EXPECT_EQ(20, code);
	bool logged = false;
	// rfind(prefix, 0) == 0 tests that the text starts with the prefix. The hex error value after
	// "0x" is not checked, only that the record's function name follows.
	for (const auto &text : vos::test::SyslogTexts())
		logged |= text.rfind("Failed to KLIBCFileSetKeyValue[0x", 0) == 0 &&
			  text.find(" file_set_key_value:") != std::string::npos;
	EXPECT_TRUE(logged) << "the failed write is logged with the error record";
	// Removes the directory so that later tests can create the message file again.
	rmdir(kMessageFile);
}

// Runs without the appliance check: each call has one null pointer and must be rejected before any
// other work.
TEST(UpgradePathTest, NullArguments)
{
	UPDT_SYS_INFO sys = {};
	UPDT_PATCH_INFO patch = {};
	int32_t code = -7;
	ClearSyslog();
	EXPECT_EQ(-1, UPDTCheckUpgradePath(nullptr, &patch, FALSE, FALSE, &code));
	EXPECT_EQ(-1, UPDTCheckUpgradePath(&sys, nullptr, FALSE, FALSE, &code));
	EXPECT_EQ(-1, UPDTCheckUpgradePath(&sys, &patch, FALSE, FALSE, nullptr));
	// The first two calls had a valid code pointer and still left the sentinel, so a bad-parameter
	// rejection never writes the code.
	EXPECT_EQ(-7, code);
	EXPECT_TRUE(SyslogHas(LOG_ERR, "bad parameters"));
}

} // namespace
