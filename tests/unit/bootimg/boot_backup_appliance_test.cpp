// Backup and restore of the boot files on the appliance's real boot partition
// and target volume, and the migration copy onto its real system partition.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "boot_backup.h"
#include "boot_migration.h"
#include "boot_mount.h"
#include "boot_patch.h"
#include "checksum_file.h"
#include "support/appliance_files.h"
#include "support/syslog_capture.h"
#include "unit/bootimg/cksum_reference.hpp"
#include "updater_exec.h"
#include "updater_root_mount.h"
#include "updater_settings.h"

namespace {

using vos::test::ReadFile;
using vos::test::WriteFile;

const std::string kUpd = "/tmp/upd";
const std::string kBoot = TAVO_BOOT_MOUNT_POINT;
const std::string kBackup = "/volume1/" TAVO_BOOT_BACKUP_DIR;

bool Exists(const std::string &path)
{
	struct stat st;
	return lstat(path.c_str(), &st) == 0;
}

std::string Bytes(size_t n, unsigned seed)
{
	std::string s(n, '\0');
	for (size_t i = 0; i < n; ++i)
		s[i] = static_cast<char>((i * 2654435761u + seed) >> 7);
	return s;
}

bool AnyLineHas(const std::string &text)
{
	for (const std::string &line : vos::test::SyslogRawTexts())
		if (line.find(text) != std::string::npos)
			return true;
	return false;
}

bool Mounted(const std::string &mountPoint)
{
	std::istringstream mounts(ReadFile("/proc/mounts").value_or(""));
	std::string dev, target, rest;
	while (mounts >> dev >> target && std::getline(mounts, rest))
		if (target == mountPoint)
			return true;
	return false;
}

void Sh(const std::string &cmd) { ASSERT_EQ(system(cmd.c_str()), 0) << cmd; }

// An update directory with the boot files, one file the boot partition does
// not have ("vender") and the checksum lines of all of them.
void MakeUpdate()
{
	Sh("rm -rf " + kUpd + " && mkdir -p " + kUpd);
	WriteFile(kUpd + "/zImage", Bytes(3000, 1));
	WriteFile(kUpd + "/rd.gz", Bytes(2000, 2));
	WriteFile(kUpd + "/grub_cksum.tavo", "4242 77 grub.cfg\n");
	WriteFile(kUpd + "/vender", Bytes(700, 3));
	WriteFile(kUpd + "/VERSION", "buildnumber=\"25100\"\n");
	std::string lines;
	for (const char *name : {"zImage", "rd.gz", "grub_cksum.tavo", "vender", "VERSION"})
		lines += cksum_ref::Line(kUpd + "/" + name, name, 7);
	WriteFile(kUpd + "/" TAVO_CKSUM_FILE, lines);
}

class BootBackup : public ::testing::Test {
protected:
	void SetUp() override
	{
		VOS_REQUIRE_APPLIANCE();
		MakeUpdate();
		Sh("rm -rf '" + kBackup + "'");
		snprintf(gszTargetVolume, sizeof(gszTargetVolume), "%s", "/volume1");
		snprintf(gszUpdateDir, sizeof(gszUpdateDir), "%s", kUpd.c_str());
		ASSERT_EQ(chdir(kUpd.c_str()), 0);
		for (int i = 0; i < BOOT_PATCH_FILE_COUNT; ++i)
			table_[i] = gBootPatchFiles[i];
		ASSERT_EQ(TAVOBootMountSet(nullptr, TAVO_BOOT_MOUNT), 0);
		mounted_ = true;
		for (const char *name : {"zImage", "rd.gz", "grub_cksum.tavo", TAVO_CKSUM_FILE}) {
			auto content = ReadFile(kBoot + "/" + name);
			ASSERT_TRUE(content) << name << " missing on the boot partition";
			before_.push_back({name, *content});
		}
		ASSERT_EQ(TAVOBootInitPatch(table_, BOOT_PATCH_FILE_COUNT), 0);
		vos::test::ClearSyslog();
	}
	void TearDown() override
	{
		if (mounted_) {
			EXPECT_EQ(TAVOBootMountSet(nullptr, TAVO_BOOT_UMOUNT), 0);
		}
		EXPECT_EQ(chdir("/"), 0);
	}

	// What a failed install might leave: every file changed, one added,
	// the checksum file gone.
	void Scribble()
	{
		WriteFile(kBoot + "/zImage", "new kernel");
		WriteFile(kBoot + "/rd.gz", "new ramdisk");
		WriteFile(kBoot + "/grub_cksum.tavo", "new grub sums");
		WriteFile(kBoot + "/vendor", "new vendor");
		unlink((kBoot + "/" TAVO_CKSUM_FILE).c_str());
	}

	void ExpectBootAsBefore()
	{
		for (const auto &[name, content] : before_)
			EXPECT_EQ(ReadFile(kBoot + "/" + name).value_or("<missing>"), content) << name;
	}

	BOOT_PATCH_FILE table_[BOOT_PATCH_FILE_COUNT];
	std::vector<std::pair<std::string, std::string>> before_;
	bool mounted_ = false;
};

TEST_F(BootBackup, RoundTripRestoresChangedFilesAndRemovesNewOnes)
{
	// A copy of a file the boot partition lacks, left by an earlier run,
	// must not come back on restore.
	Sh("mkdir -p '" + kBackup + "' && echo stale > '" + kBackup + "/vendor'");

	ASSERT_EQ(TAVOBootBackupPatch(table_, BOOT_PATCH_FILE_COUNT), 0);
	for (const auto &[name, content] : before_)
		EXPECT_EQ(ReadFile(kBackup + "/" + name).value_or("<missing>"), content) << name;
	EXPECT_FALSE(Exists(kBackup + "/vendor"));

	Scribble();
	vos::test::ClearSyslog();
	EXPECT_EQ(TAVOBootRestorePatch(table_, BOOT_PATCH_FILE_COUNT), 0);
	ExpectBootAsBefore();
	EXPECT_FALSE(Exists(kBoot + "/vendor"));
	EXPECT_EQ(TAVOChecksumVerify(kBoot.c_str()), 0);

	EXPECT_TRUE(AnyLineHas("Restoring [zImage]"));
	EXPECT_TRUE(AnyLineHas("Copying file [/volume1/tavob@ckup/zImage] as [/tmp/bootmnt/zImage], result[0]"));
	EXPECT_TRUE(AnyLineHas("Removing file [/tmp/bootmnt/vendor], result[0]"));
	// The install removes the version file rather than copying it: nothing
	// to take away is no failure.
	EXPECT_TRUE(AnyLineHas("Removing file [/tmp/bootmnt/VERSION], result[0]"));
	// Rows the update does not carry are left alone.
	EXPECT_TRUE(AnyLineHas("Skip restoring [hda1.tgz]"));
	EXPECT_TRUE(AnyLineHas("Skip restoring [updater]"));
}

TEST_F(BootBackup, RequiredFileMissingStopsTheBackup)
{
	ASSERT_EQ(unlink((kBoot + "/zImage").c_str()), 0);
	EXPECT_EQ(TAVOBootBackupPatch(table_, BOOT_PATCH_FILE_COUNT), -1);
	EXPECT_TRUE(AnyLineHas("fail to backup images. cp -f '/tmp/bootmnt/zImage' '/volume1/tavob@ckup'"));
	// zImage is the first row: nothing after it is copied.
	EXPECT_FALSE(Exists(kBackup + "/rd.gz"));
	WriteFile(kBoot + "/zImage", before_[0].second);
}

// A file the boot partition holds must be in the backup, required or not:
// a rollback without its copy would delete it.
TEST_F(BootBackup, FailedCopyOfAFileTheBootPartitionHoldsFailsTheBackup)
{
	WriteFile(kBoot + "/vendor", "old vendor");
	Sh("mkdir -p '" + kBackup + "/vendor/in-the-way'");
	EXPECT_EQ(TAVOBootBackupPatch(table_, BOOT_PATCH_FILE_COUNT), -1);
	EXPECT_TRUE(AnyLineHas("fail to backup images. cp -f '/tmp/bootmnt/vendor' '/volume1/tavob@ckup'"));
	// Without the vendor blob on the boot partition the row is skipped.
	ASSERT_EQ(unlink((kBoot + "/vendor").c_str()), 0);
	Sh("rm -rf '" + kBackup + "'");
	EXPECT_EQ(TAVOBootBackupPatch(table_, BOOT_PATCH_FILE_COUNT), 0);
	EXPECT_FALSE(Exists(kBackup + "/vendor"));
}

TEST_F(BootBackup, BackupDirectoryThatCannotBeMadeFails)
{
	WriteFile("/tmp/notadir", "x");
	snprintf(gszTargetVolume, sizeof(gszTargetVolume), "%s", "/tmp/notadir");
	EXPECT_EQ(TAVOBootBackupPatch(table_, BOOT_PATCH_FILE_COUNT), -1);
	EXPECT_TRUE(AnyLineHas("fail to create tavob@ckup."));
}

TEST_F(BootBackup, TargetVolumeTextStaysOnePath)
{
	// A volume path with quotes and a command in it names a directory and
	// runs nothing.
	const std::string volume = "/volume1/x';touch /tmp/pw;'";
	ASSERT_LT(volume.size(), sizeof(gszTargetVolume));
	snprintf(gszTargetVolume, sizeof(gszTargetVolume), "%s", volume.c_str());
	ASSERT_EQ(TAVOBootBackupPatch(table_, BOOT_PATCH_FILE_COUNT), 0);
	EXPECT_EQ(ReadFile(volume + "/tavob@ckup/zImage").value_or(""), before_[0].second);
	Scribble();
	EXPECT_EQ(TAVOBootRestorePatch(table_, BOOT_PATCH_FILE_COUNT), 0);
	ExpectBootAsBefore();
	EXPECT_FALSE(Exists("/tmp/pw"));
}

TEST_F(BootBackup, RestoreTriesEveryRowAndReportsAFailure)
{
	ASSERT_EQ(TAVOBootBackupPatch(table_, BOOT_PATCH_FILE_COUNT), 0);
	Scribble();
	// The new file cannot be removed: a non-empty directory stands there.
	unlink((kBoot + "/vendor").c_str());
	Sh("mkdir -p " + kBoot + "/vendor/sub");
	EXPECT_EQ(TAVOBootRestorePatch(table_, BOOT_PATCH_FILE_COUNT), -1);
	EXPECT_TRUE(AnyLineHas("Restore [vendor] fail, remove it from tavoboot"));
	// The rows before and after it are restored all the same.
	ExpectBootAsBefore();
	Sh("rm -rf " + kBoot + "/vendor");
}

// The migration copy lands on the system partition, which the copy mounts
// at /tmpRoot and unmounts again; the test looks at it through a mount of
// its own.
class Migration : public ::testing::Test {
protected:
	void SetUp() override
	{
		VOS_REQUIRE_APPLIANCE();
		MakeUpdate();
		snprintf(gszTargetVolume, sizeof(gszTargetVolume), "%s", "/volume1");
		ASSERT_EQ(chdir(kUpd.c_str()), 0);
		vos::test::ClearSyslog();
	}
	void TearDown() override
	{
		EXPECT_EQ(chdir("/"), 0);
		EXPECT_FALSE(Mounted(UPDT_ROOT_MOUNT_POINT)) << "the system partition stayed mounted";
	}

	// Runs fn with the system partition mounted at /tmp/sys.
	template <typename F>
	void OnSystemPartition(F fn)
	{
		Sh("mkdir -p /tmp/sys");
		ASSERT_EQ(mount("/dev/md0", "/tmp/sys", "ext4", 0, nullptr), 0) << strerror(errno);
		fn(std::string("/tmp/sys") + TAVO_MIGRATION_DIR);
		ASSERT_EQ(umount("/tmp/sys"), 0);
	}
};

TEST_F(Migration, CopiesBootFilesWithTheirChecksumLines)
{
	// Neither the archive, its companions, the signature nor a directory
	// is copied; a name that looks like an option is still a name.
	for (const char *name : {"hda1.tgz", "Kestrala.sig"})
		WriteFile(kUpd + "/" + name, Bytes(100, 5));
	Sh("mkdir -p " + kUpd + "/packages");
	WriteFile(kUpd + "/-x.bin", Bytes(300, 6));
	std::string lines = ReadFile(kUpd + "/" TAVO_CKSUM_FILE).value_or("");
	for (const char *name : {"hda1.tgz", "Kestrala.sig", "-x.bin"})
		lines += cksum_ref::Line(kUpd + "/" + name, name, 9);
	WriteFile(kUpd + "/" TAVO_CKSUM_FILE, lines);
	// What an earlier copy left is cleared first.
	OnSystemPartition([](const std::string &dir) { Sh("mkdir -p " + dir + " && echo old > " + dir + "/old"); });

	ASSERT_EQ(UPDTBackupForMigration(), 0);
	EXPECT_TRUE(AnyLineHas("successfully backup image for System Migration in path (/tmpRoot/.tavo/patch)."));

	OnSystemPartition([&](const std::string &dir) {
		std::set<std::string> names;
		for (const char *name : {"zImage", "rd.gz", "grub_cksum.tavo", "vender", "VERSION", "-x.bin", TAVO_CKSUM_FILE}) {
			EXPECT_TRUE(Exists(dir + "/" + name)) << name;
			if (strcmp(name, TAVO_CKSUM_FILE) != 0) {
				EXPECT_EQ(ReadFile(dir + "/" + name), ReadFile(kUpd + "/" + name)) << name;
			}
		}
		for (const char *name : {"hda1.tgz", "Kestrala.sig", "packages", "old"})
			EXPECT_FALSE(Exists(dir + "/" + name)) << name;
		// Exactly the lines of the copied files, and they check out.
		std::istringstream sum(ReadFile(dir + "/" TAVO_CKSUM_FILE).value_or(""));
		std::string line;
		size_t nLines = 0;
		while (std::getline(sum, line)) {
			std::istringstream fields(line);
			std::string crc, size, name;
			fields >> crc >> size >> name;
			names.insert(name);
			++nLines;
		}
		EXPECT_EQ(nLines, 6u);
		EXPECT_EQ(names,
		          (std::set<std::string>{"zImage", "rd.gz", "grub_cksum.tavo", "vender", "VERSION", "-x.bin"}));
		EXPECT_EQ(TAVOChecksumVerify(dir.c_str()), 0);
	});
}

TEST_F(Migration, FileWithoutChecksumLineFailsTheCopy)
{
	WriteFile(kUpd + "/unlisted", "x");
	EXPECT_EQ(UPDTBackupForMigration(), -1);
	EXPECT_TRUE(AnyLineHas("failed to get checksum, file(unlisted), Error[1]"));
	EXPECT_TRUE(AnyLineHas("fail to back up image to /tmpRoot/.tavo/patch"));
}

TEST_F(Migration, TooManyFilesFailTheCopy)
{
	for (int i = 0; i < 33; ++i)
		WriteFile(kUpd + "/extra" + std::to_string(i), "x");
	EXPECT_EQ(UPDTBackupForMigration(), -1);
	EXPECT_TRUE(AnyLineHas("fail to get system patch file names"));
}

TEST_F(Migration, PlantedLinkAtTheWorkFileIsNotWrittenThrough)
{
	WriteFile("/tmp/victim", "keep\n");
	unlink("/tmp/" TAVO_CKSUM_FILE ".recover");
	ASSERT_EQ(symlink("/tmp/victim", "/tmp/" TAVO_CKSUM_FILE ".recover"), 0);
	ASSERT_EQ(UPDTBackupForMigration(), 0);
	EXPECT_EQ(ReadFile("/tmp/victim").value_or(""), "keep\n");
}

} // namespace
