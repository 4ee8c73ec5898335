// Staging of the system archive on the appliance's real target volume: the
// decompress decision against the volume's free space, the decompressing
// child and its progress, the checksum file, the companions and the clean-up.
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "checksum_file.h"
#include "stage_archive.h"
#include "support/appliance_files.h"
#include "support/syslog_capture.h"
#include "unit/bootimg/cksum_reference.hpp"
#include "updater_settings.h"

namespace {

using vos::test::ReadFile;
using vos::test::WriteFile;

const std::string kUpd = "/tmp/upd";
const std::string kVol = "/volume1";
const std::string kXz = "/usr/bin/xz";
const std::string kCksum = "/usr/bin/cksum";

bool Exists(const std::string &path)
{
	struct stat st;
	return lstat(path.c_str(), &st) == 0;
}

bool AnyLineHas(const std::string &text)
{
	for (const std::string &line : vos::test::SyslogRawTexts())
		if (line.find(text) != std::string::npos)
			return true;
	return false;
}

void Sh(const std::string &cmd) { ASSERT_EQ(system(cmd.c_str()), 0) << cmd; }

// The volume's free KiB as the staging computes it, after everything
// written so far has reached the disk.
unsigned long long FreeKb()
{
	sync();
	struct statfs sfs;
	if (statfs(kVol.c_str(), &sfs) != 0)
		return 0;
	return static_cast<unsigned long long>(sfs.f_bsize) * sfs.f_bavail / 1024;
}

std::string Progress() { return ReadFile("/tmp/update.progress").value_or(""); }

// Replaces an appliance program by a shell script for one test.
class ToolSwap {
public:
	ToolSwap(const std::string &path, const std::string &script) : path_(path)
	{
		ok_ = rename(path.c_str(), (path + ".real").c_str()) == 0;
		WriteFile(path, "#!/bin/sh\n" + script);
		chmod(path.c_str(), 0755);
	}
	~ToolSwap()
	{
		if (ok_)
			rename((path_ + ".real").c_str(), path_.c_str());
	}
	bool ok() const { return ok_; }

private:
	std::string path_;
	bool ok_ = false;
};

class Stage : public ::testing::Test {
protected:
	void SetUp() override
	{
		VOS_REQUIRE_APPLIANCE();
		Sh("rm -rf " + kUpd + " /tmp/root && mkdir -p " + kUpd + " /tmp/root/etc");
		Sh("head -c 300000 /dev/urandom > /tmp/root/etc/blob && echo hello > /tmp/root/etc/motd");
		Sh("tar -C /tmp/root -cf - . | xz -1 > " + kUpd + "/hda1.tgz");
		Sh("tar -C /tmp/root -cf /tmp/expected.tar .");
		archive_ = ReadFile(kUpd + "/hda1.tgz").value_or("");
		Clean();
		snprintf(gszTargetVolume, sizeof(gszTargetVolume), "%s", kVol.c_str());
		snprintf(gszUpdateDir, sizeof(gszUpdateDir), "%s", kUpd.c_str());
		ASSERT_EQ(chdir("/"), 0);
		unlink("/tmp/update.progress");
		vos::test::ClearSyslog();
	}
	void TearDown() override { Clean(); }

	void Clean()
	{
		Sh("cd " + kVol + " && rm -rf TavoUpgrade.tar TavoUpgrade.tar.gz TavoUpgradePackages "
		   "TavoUpgradeIndexdb.txz TavoUpgradeTavohdpackImg.txz sas_fw_upgrade_tool checksum.tavo");
	}

	// The volume's checksum file holds exactly the staged file's line, and
	// it checks out.
	void ExpectChecksumOf(const std::string &name)
	{
		std::string sum = ReadFile(kVol + "/" TAVO_CKSUM_FILE).value_or("");
		std::istringstream fields(sum);
		std::string crc, size, listed;
		long long field = 0;
		fields >> crc >> size >> listed >> field;
		std::string expected = cksum_ref::Line(kVol + "/" + name, name, field - std::stoll(size));
		EXPECT_EQ(sum, expected);
		EXPECT_EQ(TAVOChecksumVerify(kVol.c_str()), 0);
	}

	UPDT_PATCH_INFO Sizes(long long a, long long b, long long c, long long d)
	{
		UPDT_PATCH_INFO info = {};
		info.llExtractSize = a;
		info.llPackageExtractSize = b;
		info.llIndexdbExtractSize = c;
		info.llHdpackImgExtractSize = d;
		return info;
	}

	std::string archive_;
};

TEST_F(Stage, DecompressOrMoveByFreeSpace)
{
	struct Case {
		const char *what;
		BOOL bDecompress;
		long long llSpare; // free space beyond the sizes, in KiB; < 0: all sizes 0
		bool bExpectTar;
		const char *szLog;
	};
	const Case cases[] = {
		{"-x decompresses whatever the sizes", TRUE, -1, true, nullptr},
		{"all sizes 0", FALSE, -1, false, "Bad parameters 0"},
		{"exactly need + 10240 KiB free", FALSE, 10240, true, nullptr},
		{"one KiB less", FALSE, 10239, false, "Require "},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.what);
		Clean();
		WriteFile(kUpd + "/hda1.tgz", archive_);
		vos::test::ClearSyslog();
		UPDT_PATCH_INFO info = Sizes(0, 0, 0, 0);
		unsigned long long ullFree = 0;
		if (c.llSpare >= 0) {
			ullFree = FreeKb();
			long long need = static_cast<long long>(ullFree) - c.llSpare;
			ASSERT_GT(need, 10);
			// The decision adds all four sizes.
			info = Sizes(need - 6, 1, 2, 3);
		}
		ASSERT_EQ(UPDTStageSystemArchive(c.bDecompress, &info), 0);
		if (c.bExpectTar) {
			EXPECT_TRUE(AnyLineHas("Decompress hda1.tgz to TavoUpgrade.tar"));
			EXPECT_EQ(ReadFile(kVol + "/TavoUpgrade.tar"), ReadFile("/tmp/expected.tar"));
			EXPECT_FALSE(Exists(kVol + "/TavoUpgrade.tar.gz"));
			ExpectChecksumOf("TavoUpgrade.tar");
		} else {
			EXPECT_TRUE(AnyLineHas("Move hda1.tgz to TavoUpgrade.tar.gz"));
			EXPECT_EQ(ReadFile(kVol + "/TavoUpgrade.tar.gz").value_or(""), archive_);
			EXPECT_FALSE(Exists(kUpd + "/hda1.tgz"));
			EXPECT_FALSE(Exists(kVol + "/TavoUpgrade.tar"));
			ExpectChecksumOf("TavoUpgrade.tar.gz");
		}
		if (c.szLog) {
			EXPECT_TRUE(AnyLineHas(c.szLog)) << c.szLog;
		}
		if (c.llSpare == 10239) {
			char szLine[128];
			snprintf(szLine, sizeof(szLine), "Require %llu KB > free space %llu KB", ullFree + 1, ullFree);
			EXPECT_TRUE(AnyLineHas(szLine)) << szLine;
		}
		EXPECT_EQ(Progress().substr(0, 5), "C:70:");
	}
}

TEST_F(Stage, FailedDecompressionFailsAndIsCleanedUp)
{
	// Not an xz stream: xz exits non-zero after the shell made the file.
	WriteFile(kUpd + "/hda1.tgz", "not an archive\n");
	UPDT_PATCH_INFO info = Sizes(100, 0, 0, 0);
	EXPECT_EQ(UPDTStageSystemArchive(TRUE, &info), -1);
	EXPECT_FALSE(Exists(kVol + "/" TAVO_CKSUM_FILE));
	EXPECT_TRUE(Exists(kVol + "/TavoUpgrade.tar"));
	UPDTRemoveStagedFiles();
	EXPECT_FALSE(Exists(kVol + "/TavoUpgrade.tar"));
}

TEST_F(Stage, ThreadsFollowTheArchiveKindAndTheStagedBytesAreTheSame)
{
	// Streams of several blocks, as the update builder packs them: a tree
	// that compresses many times over, and random bytes that xz stores. The
	// threads asked for follow the archive's size against the unpacked size
	// (KiB), and the staged tar is the packed one byte for byte.
	Sh("rm -rf /tmp/text && mkdir -p /tmp/text/etc && seq 1 400000 > /tmp/text/etc/lines");
	Sh("tar -C /tmp/text -cf /tmp/text.tar . && xz -T2 --block-size=64KiB -c /tmp/text.tar > /tmp/text.txz");
	Sh("xz -T2 --block-size=64KiB -c /tmp/expected.tar > /tmp/blob.txz");
	auto Kb = [](const std::string &path) {
		struct stat st;
		return stat(path.c_str(), &st) == 0 ? static_cast<long long>(st.st_size) : -1;
	};
	const long long llTextKb = Kb("/tmp/text.tar") / 1024;
	const long long llBlobKb = Kb("/tmp/expected.tar") / 1024;
	// The unpacked size at which the stored archive is exactly half of it.
	const long long llBlobHalfKb = Kb("/tmp/blob.txz") / 512;
	ASSERT_GT(llTextKb, 2 * Kb("/tmp/text.txz") / 1024);
	struct Case {
		const char *szArchive;
		const char *szTar;
		long long llExtractKb;
		const char *szThreads;
	};
	const Case cases[] = {
		{"/tmp/text.txz", "/tmp/text.tar", llTextKb, "-T0"},
		{"/tmp/blob.txz", "/tmp/expected.tar", llBlobKb, "-T1"},
		{"/tmp/blob.txz", "/tmp/expected.tar", llBlobHalfKb, "-T1"},
		{"/tmp/blob.txz", "/tmp/expected.tar", llBlobHalfKb + 1, "-T0"},
		// Unknown unpacked size: every core, as for a compressed tree.
		{"/tmp/blob.txz", "/tmp/expected.tar", 0, "-T0"},
	};
	ToolSwap xz(kXz, "printf '%s\\n' \"$*\" > /tmp/xz.args\nexec " + kXz + ".real \"$@\"\n");
	ASSERT_TRUE(xz.ok());
	for (const Case &c : cases) {
		SCOPED_TRACE(std::string(c.szArchive) + " unpacked " + std::to_string(c.llExtractKb) + " KiB");
		Clean();
		Sh(std::string("cp ") + c.szArchive + " " + kUpd + "/hda1.tgz");
		Sh(std::string("xz --robot -l ") + c.szArchive + " | awk '$1 == \"totals\" {print $3}' > /tmp/blocks");
		ASSERT_GE(std::stoi(ReadFile("/tmp/blocks").value_or("0")), 4);
		unlink("/tmp/xz.args");
		UPDT_PATCH_INFO info = Sizes(c.llExtractKb, 0, 0, 0);
		ASSERT_EQ(UPDTStageSystemArchive(TRUE, &info), 0);
		EXPECT_EQ(ReadFile("/tmp/xz.args"), "-cd " + std::string(c.szThreads) + " " + kUpd + "/hda1.tgz\n");
		EXPECT_EQ(ReadFile(kVol + "/TavoUpgrade.tar"), ReadFile(c.szTar));
		ExpectChecksumOf("TavoUpgrade.tar");
	}
}

TEST_F(Stage, ProgressFollowsTheDecompressedSize)
{
	// Half of the expected 1024 KiB written, then a pause long enough for a
	// progress tick; the tool saves what the progress file shows then.
	ToolSwap xz(kXz, "head -c 524288 /dev/zero\nsleep 1.5\ncp /tmp/update.progress /tmp/progress.snap\n");
	ASSERT_TRUE(xz.ok());
	struct Case {
		long long llTotal;
		const char *szExpected;
	};
	// 50 percent of the stage's 70; an unknown total reports 0.
	for (const Case &c : {Case{1024, "C:35:"}, Case{0, "C:0:"}}) {
		SCOPED_TRACE(c.llTotal);
		Clean();
		unlink("/tmp/progress.snap");
		UPDT_PATCH_INFO info = Sizes(c.llTotal, 0, 0, 0);
		ASSERT_EQ(UPDTStageSystemArchive(TRUE, &info), 0);
		std::string snap = ReadFile("/tmp/progress.snap").value_or("");
		EXPECT_EQ(snap.substr(0, strlen(c.szExpected)), c.szExpected) << snap;
		EXPECT_EQ(Progress().substr(0, 5), "C:70:");
	}
}

TEST_F(Stage, EndOfDecompressionIsNoticedAtOnce)
{
	ToolSwap xz(kXz, "sleep 0.3\ndate +%s%N > /tmp/xz.end\n");
	ASSERT_TRUE(xz.ok());
	UPDT_PATCH_INFO info = Sizes(100, 0, 0, 0);
	auto start = std::chrono::steady_clock::now();
	ASSERT_EQ(UPDTStageSystemArchive(TRUE, &info), 0);
	auto end = std::chrono::steady_clock::now();
	auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(end - start);
	// Waiting for the next once-a-second tick would take 1000 ms at least.
	EXPECT_LT(ms.count(), 900);
	// For the record: from the tool's last step to the staging's return
	// (the checksum file included).
	long long llXzEnd = std::stoll(ReadFile("/tmp/xz.end").value_or("0"));
	long long llNow = std::chrono::duration_cast<std::chrono::nanoseconds>(
				  std::chrono::system_clock::now().time_since_epoch())
				  .count();
	printf("staging with a 300 ms decompression took %lld ms; %.1f ms from the tool's end to the return\n",
	       static_cast<long long>(ms.count()), (llNow - llXzEnd) / 1e6);
}

TEST_F(Stage, ChildEndedBySignalIsAFailure)
{
	// The tool kills the staging's own child (the test's child among its
	// ancestors) and lingers: the staging must neither wait for an exit nor
	// take the end for success.
	WriteFile("/tmp/testpid", std::to_string(getpid()));
	ToolSwap xz(kXz, "p=$$\nt=$(cat /tmp/testpid)\n"
	                 "while [ \"$p\" -gt 1 ]; do\n"
	                 "  pp=$(awk '/^PPid/{print $2}' /proc/$p/status)\n"
	                 "  if [ \"$pp\" = \"$t\" ]; then kill -KILL $p; break; fi\n"
	                 "  p=$pp\n"
	                 "done\nsleep 2\n");
	ASSERT_TRUE(xz.ok());
	UPDT_PATCH_INFO info = Sizes(100, 0, 0, 0);
	auto start = std::chrono::steady_clock::now();
	EXPECT_EQ(UPDTStageSystemArchive(TRUE, &info), -1);
	auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
	EXPECT_LT(ms.count(), 1900) << "waited for the orphaned tool";
	EXPECT_FALSE(Exists(kVol + "/" TAVO_CKSUM_FILE));
}

TEST_F(Stage, ChecksumToolFailureFailsTheStaging)
{
	ToolSwap cksum(kCksum, "exit 1\n");
	ASSERT_TRUE(cksum.ok());
	UPDT_PATCH_INFO info = Sizes(0, 0, 0, 0);
	ASSERT_EQ(chdir("/tmp"), 0);
	EXPECT_EQ(UPDTStageSystemArchive(FALSE, &info), -1);
	EXPECT_TRUE(AnyLineHas("Failed to write checksum of /volume1/TavoUpgrade.tar.gz under /volume1"));
	// The caller's directory is kept on the failure path too.
	char szCwd[256];
	ASSERT_NE(getcwd(szCwd, sizeof(szCwd)), nullptr);
	EXPECT_STREQ(szCwd, "/tmp");
	EXPECT_FALSE(Exists(kVol + "/" TAVO_CKSUM_FILE));
}

TEST_F(Stage, CompanionsWithoutTheArchive)
{
	ASSERT_EQ(unlink((kUpd + "/hda1.tgz").c_str()), 0);
	Sh("mkdir -p " + kUpd + "/packages && echo p > " + kUpd + "/packages/a.spk");
	WriteFile(kUpd + "/indexdb.txz", "index");
	WriteFile(kUpd + "/tavohdpack_img.txz", "hdpack");
	UPDT_PATCH_INFO info = Sizes(100, 0, 0, 0);
	ASSERT_EQ(UPDTStageSystemArchive(TRUE, &info), 0);
	EXPECT_EQ(ReadFile(kVol + "/TavoUpgradePackages/a.spk").value_or(""), "p\n");
	EXPECT_EQ(ReadFile(kVol + "/TavoUpgradeIndexdb.txz").value_or(""), "index");
	EXPECT_EQ(ReadFile(kVol + "/TavoUpgradeTavohdpackImg.txz").value_or(""), "hdpack");
	EXPECT_FALSE(Exists(kUpd + "/packages"));
	for (const char *name : {"TavoUpgrade.tar", "TavoUpgrade.tar.gz", TAVO_CKSUM_FILE})
		EXPECT_FALSE(Exists(kVol + "/" + name)) << name;
	// Straight to 70: no decompression progress.
	EXPECT_EQ(Progress().substr(0, 5), "C:70:");
}

TEST_F(Stage, SasToolMovesOnlyWhenExecutable)
{
	for (int mode : {0755, 0644}) {
		SCOPED_TRACE(mode);
		Clean();
		ASSERT_EQ(unlink((kUpd + "/hda1.tgz").c_str()) == 0 || errno == ENOENT, true);
		// An older copy on the volume, as a directory: replaced as a whole.
		Sh("mkdir -p " + kVol + "/sas_fw_upgrade_tool/old");
		WriteFile(kUpd + "/sas_fw_upgrade_tool", "new tool");
		ASSERT_EQ(chmod((kUpd + "/sas_fw_upgrade_tool").c_str(), mode), 0);
		UPDT_PATCH_INFO info = Sizes(0, 0, 0, 0);
		ASSERT_EQ(UPDTStageSystemArchive(FALSE, &info), 0);
		if (mode == 0755) {
			EXPECT_EQ(ReadFile(kVol + "/sas_fw_upgrade_tool").value_or(""), "new tool");
			EXPECT_FALSE(Exists(kUpd + "/sas_fw_upgrade_tool"));
		} else {
			EXPECT_TRUE(Exists(kVol + "/sas_fw_upgrade_tool/old"));
			EXPECT_TRUE(Exists(kUpd + "/sas_fw_upgrade_tool"));
		}
	}
}

TEST_F(Stage, PathsWithShellCharactersStayPaths)
{
	// Update directory and volume paths that would run a command if a shell
	// read them unquoted.
	const std::string upd = "/tmp/u'$(touch /tmp/pw)'";
	const std::string vol = kVol + "/v';touch /tmp/pw;'";
	// Made without a shell, which would run what the names hold.
	std::filesystem::remove_all(upd);
	std::filesystem::remove_all(vol);
	std::filesystem::create_directories(vol);
	std::filesystem::create_directories(upd + "/packages");
	WriteFile(upd + "/hda1.tgz", archive_);
	snprintf(gszUpdateDir, sizeof(gszUpdateDir), "%s", upd.c_str());
	ASSERT_LT(vol.size(), sizeof(gszTargetVolume));
	snprintf(gszTargetVolume, sizeof(gszTargetVolume), "%s", vol.c_str());
	for (BOOL bDecompress : {TRUE, FALSE}) {
		SCOPED_TRACE(bDecompress);
		UPDT_PATCH_INFO info = Sizes(0, 0, 0, 0);
		ASSERT_EQ(UPDTStageSystemArchive(bDecompress, &info), 0);
		EXPECT_TRUE(Exists(vol + (bDecompress ? "/TavoUpgrade.tar" : "/TavoUpgrade.tar.gz")));
		EXPECT_TRUE(Exists(vol + "/" TAVO_CKSUM_FILE));
		EXPECT_TRUE(Exists(vol + "/TavoUpgradePackages"));
		UPDTRemoveStagedFiles();
		EXPECT_FALSE(Exists(vol + "/TavoUpgrade.tar"));
		EXPECT_FALSE(Exists(vol + "/TavoUpgradePackages"));
		WriteFile(upd + "/hda1.tgz", archive_);
		std::filesystem::create_directories(upd + "/packages");
	}
	EXPECT_FALSE(Exists("/tmp/pw"));
}

TEST_F(Stage, RemoveStagedFilesKeepsTheChecksumFile)
{
	Sh("cd " + kVol + " && touch TavoUpgrade.tar TavoUpgrade.tar.gz TavoUpgradeIndexdb.txz "
	   "TavoUpgradeTavohdpackImg.txz checksum.tavo && mkdir -p TavoUpgradePackages/x sas_fw_upgrade_tool/y");
	UPDTRemoveStagedFiles();
	for (const char *name : {"TavoUpgrade.tar", "TavoUpgrade.tar.gz", "TavoUpgradePackages", "TavoUpgradeIndexdb.txz",
	                         "TavoUpgradeTavohdpackImg.txz", "sas_fw_upgrade_tool"})
		EXPECT_FALSE(Exists(kVol + "/" + name)) << name;
	EXPECT_TRUE(Exists(kVol + "/" TAVO_CKSUM_FILE));
	// Nothing there: nothing to do, nothing logged as failed.
	vos::test::ClearSyslog();
	UPDTRemoveStagedFiles();
	EXPECT_TRUE(vos::test::SyslogRawTexts().empty());
}

} // namespace
