// Version record readers over fixture trees in a temporary directory.
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "support/syslog_capture.h"
#include "support/temp_dir.h"
#include "updater_util.h"

namespace fs = std::filesystem;
using vos::test::ClearSyslog;
using vos::test::SyslogLines;
using vos::test::SyslogHas;
using vos::test::TempDir;

namespace {

// Creates any missing parent directories and writes the text byte for byte. The stream closes at
// the end of the statement.
void WriteFile(const std::string &path, const std::string &text)
{
	fs::create_directories(fs::path(path).parent_path());
	std::ofstream(path, std::ios::binary) << text;
}

// A good platform record. Its os_name is the "VOS" the cases expect.
constexpr const char kGoodPlatform[] = "unique=\"tavology_x86_heron8p\"\nos_name=\"VOS\"\n";
// A good system record: major 7 and minor 1 give version 701.
constexpr const char kGoodSystem[] = "majorversion=\"7\"\nminorversion=\"1\"\nproductversion=\"7.1\"\n"
				     "buildphase=\"0\"\nbuildnumber=\"25000\"\n";

struct SysCase {
	const char *name;
	const char *platform; // nullptr: no tavoinfo.conf
	const char *version;  // nullptr: no VERSION
	int rc;
	int code;        // stored code on failure
	// Read when the call succeeds, or when validation fails after the numbers were parsed (a
	// nonzero nVersion in the table).
	int32_t nVersion; // on success or validation failure
	int32_t nBuild;
	int32_t nPhase;
	const char *product;
	const char *osName;
	const char *log; // a line expected in syslog, "{}" replaced by the path logged
};

// Parameterised over kSysCases, one fresh temporary tree per case.
class SysInfoTest : public ::testing::TestWithParam<SysCase> {};

TEST_P(SysInfoTest, ReadsAndValidates)
{
	const SysCase &c = GetParam();
	TempDir root;
	const std::string platformPath = root.path() + "/etc.defaults/tavoinfo.conf";
	// Built with a doubled slash to match the path as the code logs it. The file written below
	// through the single-slash path is the same file.
	const std::string versionPath = root.path() + "//etc.defaults/VERSION";
	if (c.platform)
		WriteFile(platformPath, c.platform);
	if (c.version)
		WriteFile(root.path() + "/etc.defaults/VERSION", c.version);
	ClearSyslog();

	// Zeroed so that an untouched record can be compared with memcmp.
	UPDT_SYS_INFO info = {};
	// The -7 sentinel shows that a successful call does not write the code.
	int32_t code = -7;
	ASSERT_EQ(c.rc, UPDTGetSysInfo(root.path().c_str(), &info, &code)) << c.name;
	if (c.rc == 0) {
		EXPECT_EQ(-7, code) << "success leaves the code alone";
	} else {
		EXPECT_EQ(c.code, code) << c.name;
	}
	// For example, "major 0 minor 99" fails with UPDT_ERR_SYS_VERSION and nVersion 99, so its
	// parsed fields are still compared.
	if (c.rc == 0 || (c.code == UPDT_ERR_SYS_VERSION && c.nVersion != 0)) {
		EXPECT_EQ(c.nVersion, info.nVersion) << c.name;
		EXPECT_EQ(c.nBuild, info.nBuildNumber) << c.name;
		EXPECT_EQ(c.nPhase, info.nBuildPhase) << c.name;
		EXPECT_STREQ(c.product, info.szProductVersion) << c.name;
		EXPECT_STREQ(c.osName, info.szOsName) << c.name;
	} else {
		UPDT_SYS_INFO zero = {};
		// Any other failure must leave the record all zero.
		EXPECT_EQ(0, memcmp(&zero, &info, sizeof(info))) << c.name << ": a failed read leaves the record alone";
	}
	if (c.log) {
		std::string expected = c.log;
		// The replace lengths are the placeholder lengths: 10 for "{platform}", 9 for "{version}"
		// and 6 for "{root}". Only the first occurrence of each is replaced.
		size_t at = expected.find("{platform}");
		if (at != std::string::npos)
			expected.replace(at, 10, platformPath);
		at = expected.find("{version}");
		if (at != std::string::npos)
			expected.replace(at, 9, versionPath);
		at = expected.find("{root}");
		if (at != std::string::npos)
			expected.replace(at, 6, root.path());
		EXPECT_TRUE(SyslogHas(LOG_ERR, expected)) << c.name << ": expected log line " << expected;
	}
}

// The expected nVersion is major * 100 + minor % 100, with C's remainder keeping the sign. So 6
// and 123 give 623, 6 and -150 give 600 - 50 = 550, and 0 and 99 give 99, which is below 100 and
// refused. A non-numeric build phase reads as 0. An absent or over-long os_name leaves "VOS". An
// over-long product version is logged but is not fatal.
const SysCase kSysCases[] = {
	{"good", kGoodPlatform, kGoodSystem, 0, 0, 701, 25000, 0, "7.1", "VOS", nullptr},
	{"no product version", kGoodPlatform,
	 "majorversion=6\nminorversion=2\nbuildphase=3\nbuildnumber=23739\n", 0, 0, 602, 23739, 3, "", "VOS", nullptr},
	{"minor of three digits", kGoodPlatform,
	 "majorversion=6\nminorversion=123\nbuildphase=0\nbuildnumber=7321\n", 0, 0, 623, 7321, 0, "", "VOS", nullptr},
	{"negative minor keeps its sign", kGoodPlatform,
	 "majorversion=6\nminorversion=-150\nbuildphase=0\nbuildnumber=7321\n", 0, 0, 550, 7321, 0, "", "VOS", nullptr},
	{"major 1 is valid here", kGoodPlatform,
	 "majorversion=1\nminorversion=0\nbuildphase=0\nbuildnumber=100\n", 0, 0, 100, 100, 0, "", "VOS", nullptr},
	{"build phase not a number", kGoodPlatform,
	 "majorversion=7\nminorversion=0\nbuildphase=beta\nbuildnumber=40000\n", 0, 0, 700, 40000, 0, "", "VOS", nullptr},
	{"os name too long", "unique=x\nos_name=VeryLongOS\n", kGoodSystem, 0, 0, 701, 25000, 0, "7.1", "VOS", nullptr},
	{"os name absent", "unique=x\n", kGoodSystem, 0, 0, 701, 25000, 0, "7.1", "VOS", nullptr},
	{"os name read", "unique=x\nos_name=TOS\n", kGoodSystem, 0, 0, 701, 25000, 0, "7.1", "TOS", nullptr},
	{"major 0 minor 99 is invalid", kGoodPlatform,
	 "majorversion=0\nminorversion=99\nbuildphase=0\nbuildnumber=7321\n", -1, UPDT_ERR_SYS_VERSION, 99, 7321, 0, "",
	 "VOS", "bad buildnumber or version of system in [{root}]: 7321, 0, 99"},
	{"build number not a number", kGoodPlatform,
	 "majorversion=7\nminorversion=0\nbuildphase=0\nbuildnumber=abc\n", -1, UPDT_ERR_SYS_VERSION, 700, 0, 0, "",
	 "VOS", "bad buildnumber or version of system in [{root}]: abc, 7, 0"},
	{"major too long for its buffer", kGoodPlatform,
	 "majorversion=12345\nminorversion=0\nbuildphase=0\nbuildnumber=1\n", -1, UPDT_ERR_SYS_VERSION, 0, 0, 0, "", "",
	 "fail to read major version in {version}"},
	{"minor missing", kGoodPlatform, "majorversion=7\nbuildphase=0\nbuildnumber=1\n", -1, UPDT_ERR_SYS_VERSION, 0,
	 0, 0, "", "", "fail to read minor version in {version}"},
	{"build phase missing", kGoodPlatform, "majorversion=7\nminorversion=0\nbuildnumber=1\n", -1,
	 UPDT_ERR_SYS_VERSION, 0, 0, 0, "", "", "fail to read buildphase in {version}"},
	{"build number missing", kGoodPlatform, "majorversion=7\nminorversion=0\nbuildphase=0\n", -1,
	 UPDT_ERR_SYS_VERSION, 0, 0, 0, "", "", "fail to read buildnumber in {version}"},
	{"product version too long goes on", kGoodPlatform,
	 "majorversion=7\nminorversion=0\nbuildphase=0\nbuildnumber=30000\n"
	 "productversion=123456789012345678901234567890123\n",
	 0, 0, 700, 30000, 0, "", "VOS", "fail to read porduct version in {version}"},
	{"no VERSION file", kGoodPlatform, nullptr, -1, UPDT_ERR_SYS_VERSION, 0, 0, 0, "", "",
	 "fail to read major version in {version}"},
	{"unique missing", "os_name=VOS\n", kGoodSystem, -1, UPDT_ERR_SYS_UNIQUE, 0, 0, 0, "", "",
	 "fail to read company in {platform}"},
	{"no platform file", nullptr, kGoodSystem, -1, UPDT_ERR_SYS_UNIQUE, 0, 0, 0, "", "",
	 "fail to read company in {platform}"},
};

INSTANTIATE_TEST_SUITE_P(Cases, SysInfoTest, ::testing::ValuesIn(kSysCases));

// Checks the fields the table does not cover, then each null argument: -1, the code left alone,
// and "bad parameters" logged.
TEST(SysInfoTest, UniqueAndNullArguments)
{
	TempDir root;
	WriteFile(root.path() + "/etc.defaults/tavoinfo.conf", kGoodPlatform);
	WriteFile(root.path() + "/etc.defaults/VERSION", kGoodSystem);
	UPDT_SYS_INFO info = {};
	int32_t code = -7;
	ASSERT_EQ(0, UPDTGetSysInfo(root.path().c_str(), &info, &code));
	EXPECT_STREQ("tavology_x86_heron8p", info.szUnique);
	EXPECT_EQ(7, info.nMajor);
	EXPECT_EQ(1, info.nMinor);

	ClearSyslog();
	EXPECT_EQ(-1, UPDTGetSysInfo(nullptr, &info, &code));
	EXPECT_EQ(-1, UPDTGetSysInfo(root.path().c_str(), nullptr, &code));
	EXPECT_EQ(-1, UPDTGetSysInfo(root.path().c_str(), &info, nullptr));
	EXPECT_EQ(-7, code);
	EXPECT_TRUE(SyslogHas(LOG_ERR, "bad parameters"));
}

// The indexdb size 5000000000 does not fit in 32 bits. The product version is 7.2, so nVersion is
// 702.
constexpr const char kGoodPatch[] = "unique=\"tavology_x86_heron8p\"\nmajorversion=\"7\"\nminorversion=\"2\"\n"
				    "productversion=\"7.2\"\nbuildphase=\"1\"\nbuildnumber=\"26000\"\n"
				    "extractsize=\"812345\"\npackageextractsize=\"204800\"\n"
				    "indexdbextractsize=\"5000000000\"\ntavohdpackimgextractsize=\"77\"\n";

// Removes the line from the first "key=" through its newline, so the key must be present. The
// first match must be the key itself: for "extractsize" it is, because that line comes before
// packageextractsize's.
std::string Without(const std::string &text, const std::string &key)
{
	size_t at = text.find(key + "=");
	return text.substr(0, at) + text.substr(text.find('\n', at) + 1);
}

// The key is moved to the end of the text with its new value.
std::string With(const std::string &text, const std::string &key, const std::string &value)
{
	return Without(text, key) + key + "=" + value + "\n";
}

struct PatchCase {
	const char *name;
	std::string version; // content of VERSION
	int rc;
	int code;
	const char *log; // "{path}" stands for the VERSION path
};

class PatchInfoTest : public ::testing::TestWithParam<PatchCase> {};

TEST_P(PatchInfoTest, ReadsAndValidates)
{
	const PatchCase &c = GetParam();
	TempDir dir;
	const std::string path = dir.path() + "/VERSION";
	WriteFile(path, c.version);
	ClearSyslog();
	UPDT_PATCH_INFO info = {};
	int32_t code = -7;
	EXPECT_EQ(c.rc, UPDTGetPatchInfo(dir.path().c_str(), &info, &code)) << c.name;
	// On success the code keeps its -7 sentinel; on failure it holds the case's code.
	EXPECT_EQ(c.rc == 0 ? -7 : c.code, code) << c.name;
	if (c.log) {
		std::string expected = c.log;
		size_t at = expected.find("{path}");
		if (at != std::string::npos)
			expected.replace(at, 6, path);
		EXPECT_TRUE(SyslogHas(LOG_ERR, expected)) << c.name << ": expected log line " << expected;
	} else {
		// The streamed text is built only when the expectation fails, so front() is read only from
		// a non-empty list.
		EXPECT_TRUE(SyslogLines().empty()) << c.name << ": " << SyslogLines().front().text;
	}
}

// The size limit is 1099511627776 KiB, which is 2^40. Zero and the limit itself pass, and anything
// negative or above the limit is refused. A non-numeric size is accepted. An over-long product
// version is logged but the read succeeds.
const PatchCase kPatchCases[] = {
	{"good", kGoodPatch, 0, 0, nullptr},
	{"no product version", Without(kGoodPatch, "productversion"), 0, 0, nullptr},
	{"size not a number is accepted", With(kGoodPatch, "extractsize", "lots"), 0, 0, nullptr},
	// Sizes the space checks can add and double without overflowing.
	{"size zero", With(kGoodPatch, "packageextractsize", "0"), 0, 0, nullptr},
	{"size at the limit", With(kGoodPatch, "extractsize", "1099511627776"), 0, 0, nullptr},
	{"negative size", With(kGoodPatch, "packageextractsize", "-1"), -1, UPDT_ERR_PATCH_VERSION,
	 "unreadable size packageextractsize=\"-1\" in [{path}]: not a count of KiB from 0 to 1099511627776"},
	{"size above the limit", With(kGoodPatch, "extractsize", "1099511627777"), -1, UPDT_ERR_PATCH_VERSION,
	 "unreadable size extractsize=\"1099511627777\" in [{path}]: not a count of KiB from 0 to 1099511627776"},
	{"largest 64-bit size", With(kGoodPatch, "indexdbextractsize", "9223372036854775807"), -1,
	 UPDT_ERR_PATCH_VERSION, "unreadable size indexdbextractsize=\"9223372036854775807\" in [{path}]: not a count of KiB from 0 to 1099511627776"},
	{"20-digit size", With(kGoodPatch, "tavohdpackimgextractsize", "12345678901234567890"), -1,
	 UPDT_ERR_PATCH_VERSION, "unreadable size tavohdpackimgextractsize=\"12345678901234567890\" in [{path}]: not a count of KiB from 0 to 1099511627776"},
	{"empty file", "", -1, UPDT_ERR_PATCH_VERSION, "the file [{path}]"},
	{"unique missing", Without(kGoodPatch, "unique"), -1, UPDT_ERR_PATCH_UNIQUE, nullptr},
	{"major missing", Without(kGoodPatch, "majorversion"), -1, UPDT_ERR_PATCH_VERSION,
	 "Fail to read new major version"},
	{"major too long", With(kGoodPatch, "majorversion", "10000"), -1, UPDT_ERR_PATCH_VERSION,
	 "Fail to read new major version"},
	{"minor missing", Without(kGoodPatch, "minorversion"), -1, UPDT_ERR_PATCH_VERSION,
	 "Fail to read new minor version"},
	{"build phase missing", Without(kGoodPatch, "buildphase"), -1, UPDT_ERR_PATCH_VERSION,
	 "Fail to read new build phase"},
	{"product version too long goes on", With(kGoodPatch, "productversion", std::string(33, '7')), 0, 0,
	 "Fail to read new product version"},
	{"build number missing", Without(kGoodPatch, "buildnumber"), -1, UPDT_ERR_PATCH_VERSION,
	 "Fail to read new build number"},
	{"extract size missing", Without(kGoodPatch, "extractsize"), -1, UPDT_ERR_PATCH_VERSION,
	 "Fail to get patch size"},
	{"package size missing", Without(kGoodPatch, "packageextractsize"), -1, UPDT_ERR_PATCH_VERSION,
	 "Fail to get package size"},
	{"indexdb size missing", Without(kGoodPatch, "indexdbextractsize"), -1, UPDT_ERR_PATCH_VERSION,
	 "Fail to get indexdb size"},
	{"hdpack size missing", Without(kGoodPatch, "tavohdpackimgextractsize"), -1, UPDT_ERR_PATCH_VERSION,
	 "Fail to get tavohdpack size"},
	{"build number zero", With(kGoodPatch, "buildnumber", "0"), -1, UPDT_ERR_PATCH_VERSION,
	 "bad buildnumber or version of patch in [{path}]: 0, 7, 2"},
	{"version below 100", With(With(kGoodPatch, "majorversion", "0"), "minorversion", "99"), -1,
	 UPDT_ERR_PATCH_VERSION, "bad buildnumber or version of patch in [{path}]: 26000, 0, 99"},
};

INSTANTIATE_TEST_SUITE_P(Cases, PatchInfoTest, ::testing::ValuesIn(kPatchCases));

TEST(PatchInfoTest, FillsEveryField)
{
	TempDir dir;
	WriteFile(dir.path() + "/VERSION", kGoodPatch);
	UPDT_PATCH_INFO info = {};
	int32_t code = 0;
	ASSERT_EQ(0, UPDTGetPatchInfo(dir.path().c_str(), &info, &code));
	EXPECT_STREQ("tavology_x86_heron8p", info.szUnique);
	EXPECT_STREQ("7.2", info.szProductVersion);
	EXPECT_EQ(7, info.nMajor);
	EXPECT_EQ(2, info.nMinor);
	EXPECT_EQ(1, info.nBuildPhase);
	EXPECT_EQ(26000, info.nBuildNumber);
	EXPECT_EQ(702, info.nVersion);
	EXPECT_EQ(812345, info.llExtractSize);
	EXPECT_EQ(204800, info.llPackageExtractSize);
	EXPECT_EQ(5000000000LL, info.llIndexdbExtractSize) << "sizes keep 64 bits";
	EXPECT_EQ(77, info.llHdpackImgExtractSize);
}

// Mode 0244 leaves the owner without read while others may read, and it is still refused. A link
// is followed to its target, so a good target passes and a dangling link fails. Each refusal gives
// UPDT_ERR_PATCH_VERSION and names the file.
TEST(PatchInfoTest, FileKindAndModeAreCheckedBeforeAnyKey)
{
	struct Kind {
		const char *name;
		void (*make)(const std::string &dir);
		int rc;
	};
	const Kind kinds[] = {
		{"directory named VERSION", [](const std::string &d) { fs::create_directory(d + "/VERSION"); }, -1},
		{"no owner read bit",
		 [](const std::string &d) {
			 WriteFile(d + "/VERSION", kGoodPatch);
			 chmod((d + "/VERSION").c_str(), 0244);
		 },
		 -1},
		{"missing", [](const std::string &) {}, -1},
		{"symbolic link to a good file",
		 [](const std::string &d) {
			 WriteFile(d + "/real", kGoodPatch);
			 fs::create_symlink(d + "/real", d + "/VERSION");
		 },
		 0},
		{"dangling symbolic link", [](const std::string &d) { fs::create_symlink(d + "/none", d + "/VERSION"); },
		 -1},
	};
	for (const Kind &k : kinds) {
		// A fresh directory for each kind, so one kind's VERSION never reaches the next.
		TempDir dir;
		k.make(dir.path());
		ClearSyslog();
		UPDT_PATCH_INFO info = {};
		int32_t code = -7;
		EXPECT_EQ(k.rc, UPDTGetPatchInfo(dir.path().c_str(), &info, &code)) << k.name;
		if (k.rc != 0) {
			EXPECT_EQ(UPDT_ERR_PATCH_VERSION, code) << k.name;
			EXPECT_TRUE(SyslogHas(LOG_ERR, "the file [" + dir.path() + "/VERSION]")) << k.name;
		}
	}
}

// Each null argument returns -1 and leaves the code at -7. A line containing "bad parameters" must
// be captured.
TEST(PatchInfoTest, NullArguments)
{
	UPDT_PATCH_INFO info = {};
	int32_t code = -7;
	ClearSyslog();
	EXPECT_EQ(-1, UPDTGetPatchInfo(nullptr, &info, &code));
	EXPECT_EQ(-1, UPDTGetPatchInfo("/tmp", nullptr, &code));
	EXPECT_EQ(-1, UPDTGetPatchInfo("/tmp", &info, nullptr));
	EXPECT_EQ(-7, code);
	EXPECT_TRUE(SyslogHas(LOG_ERR, "bad parameters"));
}

} // namespace
