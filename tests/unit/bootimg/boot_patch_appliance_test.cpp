// The boot file set on the appliance's real boot partition: matching an
// update directory, installing it with the rebuilt checksum file, and
// removing single files.
#include <errno.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/ipc.h>
#include <sys/sem.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "boot_lock.h"
#include "boot_mount.h"
#include "boot_patch.h"
#include "checksum_file.h"
#include "support/syslog_capture.h"
#include "unit/bootimg/cksum_reference.hpp"
#include "updater_settings.h"

namespace {

const std::string kUpd = "/tmp/upd";
const std::string kBoot = TAVO_BOOT_MOUNT_POINT;

void WriteFile(const std::string &path, const std::string &content)
{
	std::ofstream out(path, std::ios::binary | std::ios::trunc);
	out << content;
}

std::string ReadFile(const std::string &path)
{
	std::ifstream in(path, std::ios::binary);
	std::stringstream ss;
	ss << in.rdbuf();
	return ss.str();
}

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

int SemValue()
{
	int id = semget(TAVO_BOOT_SEM_KEY, 1, 0);
	return id == -1 ? -1 : semctl(id, 0, GETVAL);
}

// The update directory's checksum line of name.
std::string UpdLine(const std::string &name, long long offset = 5)
{
	return cksum_ref::Line(kUpd + "/" + name, name, offset);
}

class BootPatch : public ::testing::Test {
protected:
	void SetUp() override
	{
		ASSERT_EQ(system(("rm -rf " + kUpd + " /tmp/checksum.tavo.tmp && mkdir -p " + kUpd).c_str()), 0);
		WriteFile(kUpd + "/zImage", Bytes(3000, 1));
		WriteFile(kUpd + "/rd.gz", Bytes(2000, 2));
		WriteFile(kUpd + "/grub_cksum.tavo", "4242 77 grub.cfg\n");
		WriteFile(kUpd + "/hda1.tgz", Bytes(500, 3));
		WriteFile(kUpd + "/updater", Bytes(100, 4));
		WriteFile(kUpd + "/VERSION", "unique=\"tavology_x86_heron8p\"\nmajorversion=\"7\"\nminorversion=\"2\"\n"
		                             "buildphase=\"0\"\nbuildnumber=\"25100\"\nproductversion=\"7.2\"\n"
		                             "extractsize=\"100\"\npackageextractsize=\"10\"\n"
		                             "indexdbextractsize=\"0\"\ntavohdpackimgextractsize=\"0\"\n");
		lines_ = UpdLine("VERSION") + UpdLine("grub_cksum.tavo", 3) + UpdLine("hda1.tgz", 499) +
		         UpdLine("rd.gz", 1999) + UpdLine("updater") + UpdLine("zImage", 123);
		WriteFile(kUpd + "/" TAVO_CKSUM_FILE, lines_ + "# Tavocksum 1 2 3\n");
		snprintf(gszUpdateDir, sizeof(gszUpdateDir), "%s", kUpd.c_str());
		gbSupportEmmcBoot = FALSE;
		ASSERT_EQ(chdir(kUpd.c_str()), 0);
		for (int i = 0; i < BOOT_PATCH_FILE_COUNT; ++i)
			table_[i] = gBootPatchFiles[i];

		ASSERT_EQ(TAVOBootMountSet(nullptr, TAVO_BOOT_MOUNT), 0);
		// Leftovers that must not stay on the boot partition.
		for (const char *name : {"updater", "VERSION", "hda1.tgz"})
			WriteFile(kBoot + "/" + name, "stale\n");
		oldSum_ = ReadFile(kBoot + "/" TAVO_CKSUM_FILE);
		vos::test::ClearSyslog();
	}
	void TearDown() override
	{
		EXPECT_EQ(TAVOBootMountSet(nullptr, TAVO_BOOT_UMOUNT), 0);
		EXPECT_EQ(SemValue(), 1);
		ASSERT_EQ(chdir("/"), 0);
	}

	BOOT_PATCH_FILE table_[BOOT_PATCH_FILE_COUNT];
	std::string lines_, oldSum_;
};

TEST_F(BootPatch, TableHasTheFixedRows)
{
	const char *const rows[][3] = {
		{"zImage", "zImage", "1"},       {"rd.gz", "rd.gz", "1"},     {"vendor", "vender", "0"},
		{"grub_cksum.tavo", "grub_cksum.tavo", "1"}, {"hda1.tgz", "hda1.tgz", "0"}, {"updater", "updater", "0"},
		{"VERSION", "VERSION", "0"},     {"checksum.tavo", "checksum.tavo", "0"},
	};
	for (int i = 0; i < BOOT_PATCH_FILE_COUNT; ++i) {
		SCOPED_TRACE(i);
		EXPECT_STREQ(gBootPatchFiles[i].szBootName, rows[i][0]);
		EXPECT_STREQ(gBootPatchFiles[i].szPatchName, rows[i][1]);
		EXPECT_EQ(gBootPatchFiles[i].blRequired, rows[i][2][0] == '1');
		EXPECT_EQ(gBootPatchFiles[i].llSize, 0);
		EXPECT_EQ(gBootPatchFiles[i].blExist, FALSE);
	}
}

TEST_F(BootPatch, InitMatchesTheUpdateDirectory)
{
	// The update brings no vender: the boot partition's copy is counted.
	WriteFile(kBoot + "/vender", Bytes(5000, 9));
	struct stat bootVender;
	ASSERT_EQ(stat((kBoot + "/vender").c_str(), &bootVender), 0);

	ASSERT_EQ(TAVOBootInitPatch(table_, BOOT_PATCH_FILE_COUNT), 0);
	for (const BOOT_PATCH_FILE &row : table_) {
		SCOPED_TRACE(row.szPatchName);
		struct stat st;
		if (strcmp(row.szPatchName, "vender") == 0) {
			EXPECT_FALSE(row.blExist);
			EXPECT_EQ(row.llSize, static_cast<int64_t>(bootVender.st_blocks) * 512);
			continue;
		}
		ASSERT_EQ(stat(row.szPatchName, &st), 0);
		EXPECT_TRUE(row.blExist);
		EXPECT_EQ(row.llSize, static_cast<int64_t>(st.st_blocks) * 512);
	}

	// Neither here nor on the boot partition: size 0.
	unlink((kBoot + "/vender").c_str());
	ASSERT_EQ(TAVOBootInitPatch(table_, BOOT_PATCH_FILE_COUNT), 0);
	EXPECT_EQ(table_[2].llSize, 0);
}

TEST_F(BootPatch, InitFailsWithoutARequiredFile)
{
	for (const char *name : {"grub_cksum.tavo", "zImage", "rd.gz"}) {
		SCOPED_TRACE(name);
		std::string saved = ReadFile(name);
		ASSERT_EQ(unlink(name), 0);
		vos::test::ClearSyslog();
		EXPECT_EQ(TAVOBootInitPatch(table_, BOOT_PATCH_FILE_COUNT), -1);
		EXPECT_TRUE(AnyLineHas(std::string("Lake of ") + name + " for upgrade"));
		WriteFile(name, saved);
	}
}

TEST_F(BootPatch, InstallCopiesRemovesAndRebuildsTheChecksumFile)
{
	ASSERT_EQ(TAVOBootInitPatch(table_, BOOT_PATCH_FILE_COUNT), 0);
	ASSERT_EQ(TAVOBootInstallPatch(table_, BOOT_PATCH_FILE_COUNT, FALSE), 0);

	for (const char *name : {"zImage", "rd.gz", "grub_cksum.tavo"})
		EXPECT_EQ(ReadFile(kBoot + "/" + name), ReadFile(kUpd + "/" + name)) << name;
	for (const char *name : {"updater", "VERSION", "hda1.tgz"})
		EXPECT_FALSE(Exists(kBoot + "/" + name)) << name << " must be removed";
	// The update's lines of the copied files, in the table's order.
	EXPECT_EQ(ReadFile(kBoot + "/" TAVO_CKSUM_FILE),
	          UpdLine("zImage", 123) + UpdLine("rd.gz", 1999) + UpdLine("grub_cksum.tavo", 3));
	EXPECT_EQ(TAVOBootVerifyPatch(kBoot.c_str()), 0);
	EXPECT_TRUE(AnyLineHas("file [/tmp/bootmnt/hda1.tgz] is being removed"));
	EXPECT_TRUE(AnyLineHas("file [zImage] is being copied to [/tmp/bootmnt]"));
	EXPECT_TRUE(AnyLineHas("file [/tmp/bootmnt/zImage] process done."));
	EXPECT_TRUE(AnyLineHas("checksum file updated by ["));
}

// The vendor blob is "vender" in the update and "vendor" on the boot
// partition; the update's checksum file may list it under either name. It
// lands under its boot name with a "vendor" line (taken as it stands, or the
// "vender" line renamed), so the boot partition verifies and the old copy is
// replaced.
TEST_F(BootPatch, VendorBlobLandsUnderItsBootNameListedEitherWay)
{
	WriteFile(kUpd + "/vender", Bytes(4000, 5));
	std::string vendorLine = UpdLine("vender", 77);
	vendorLine.replace(vendorLine.find("vender"), 6, "vendor");
	const struct {
		const char *what;
		std::string listed;
	} cases[] = {
		{"listed as vender", UpdLine("vender", 77)},
		{"listed as vendor", vendorLine},
		// Both: the boot name's line is the one taken.
		{"listed both ways", "0 0 vender 1 1\n" + vendorLine},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.what);
		WriteFile(kBoot + "/vendor", "old vendor blob\n");
		WriteFile(kUpd + "/" TAVO_CKSUM_FILE, lines_ + c.listed + "# Tavocksum 1 2 3\n");
		ASSERT_EQ(TAVOBootInitPatch(table_, BOOT_PATCH_FILE_COUNT), 0);
		ASSERT_EQ(TAVOBootInstallPatch(table_, BOOT_PATCH_FILE_COUNT, FALSE), 0);

		EXPECT_EQ(ReadFile(kBoot + "/vendor"), ReadFile(kUpd + "/vender"));
		EXPECT_FALSE(Exists(kBoot + "/vender"));
		EXPECT_EQ(ReadFile(kBoot + "/" TAVO_CKSUM_FILE),
		          UpdLine("zImage", 123) + UpdLine("rd.gz", 1999) + vendorLine + UpdLine("grub_cksum.tavo", 3));
		EXPECT_EQ(TAVOBootVerifyPatch(kBoot.c_str()), 0);
	}
	unlink((kBoot + "/vendor").c_str());
}

// A line is a file's when its name field is the file's name (case aside): a
// line of another file whose name merely contains it does not stand in for
// it, and a missing line stops the install before its copy.
TEST_F(BootPatch, ChecksumLineIsPickedByItsNameField)
{
	std::string rest; // every line but rd.gz's
	std::istringstream in(lines_);
	for (std::string line; std::getline(in, line);)
		if (line.find(" rd.gz ") == std::string::npos)
			rest += line + "\n";
	const std::string rdLine = UpdLine("rd.gz", 1999);
	std::string upper = rdLine;
	upper.replace(upper.find("rd.gz"), 5, "RD.GZ");
	const struct {
		const char *what;
		std::string lines;
		int result;
		std::string rdOnBoot; // rd.gz's line in the new checksum file
		bool verifies;        // the boot partition then verifies
	} cases[] = {
		{"only a line that contains the name", rest + "1 2 old-rd.gz 3 4\n0 0 rd.gz.sig 1 1\n", -1, "", false},
		{"name in another field", rest + "1 2 other 3 rd.gz\n", -1, "", false},
		// Taken as it stands; the boot partition's file names are case
		// sensitive, so the verification that follows fails on it.
		{"upper case", rest + upper, 0, upper, false},
		{"first of two lines", rest + rdLine + "9 9 rd.gz 9 9\n", 0, rdLine, true},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.what);
		vos::test::ClearSyslog();
		WriteFile(kBoot + "/rd.gz", "old ramdisk\n");
		WriteFile(kUpd + "/" TAVO_CKSUM_FILE, c.lines);
		ASSERT_EQ(TAVOBootInitPatch(table_, BOOT_PATCH_FILE_COUNT), 0);
		EXPECT_EQ(TAVOBootInstallPatch(table_, BOOT_PATCH_FILE_COUNT, FALSE), c.result);
		if (c.result != 0) {
			EXPECT_TRUE(AnyLineHas("Fail to get checksum. [rd.gz in checksum.tavo]"));
			EXPECT_EQ(ReadFile(kBoot + "/" TAVO_CKSUM_FILE), oldSum_);
			EXPECT_TRUE(ReadFile(kBoot + "/rd.gz") == "old ramdisk\n") << "copied without its line";
		} else {
			EXPECT_EQ(ReadFile(kBoot + "/" TAVO_CKSUM_FILE),
			          UpdLine("zImage", 123) + c.rdOnBoot + UpdLine("grub_cksum.tavo", 3));
			EXPECT_EQ(TAVOBootVerifyPatch(kBoot.c_str()) == 0, c.verifies);
		}
		// Back to the old boot files for the next case.
		WriteFile(kBoot + "/" TAVO_CKSUM_FILE, oldSum_);
	}
}

TEST_F(BootPatch, EmmcBootKeepsTheSystemArchive)
{
	gbSupportEmmcBoot = TRUE;
	ASSERT_EQ(TAVOBootInitPatch(table_, BOOT_PATCH_FILE_COUNT), 0);
	ASSERT_EQ(TAVOBootInstallPatch(table_, BOOT_PATCH_FILE_COUNT, FALSE), 0);
	gbSupportEmmcBoot = FALSE;

	EXPECT_EQ(ReadFile(kBoot + "/hda1.tgz"), ReadFile(kUpd + "/hda1.tgz"));
	EXPECT_FALSE(Exists(kBoot + "/updater"));
	EXPECT_FALSE(Exists(kBoot + "/VERSION"));
	EXPECT_EQ(ReadFile(kBoot + "/" TAVO_CKSUM_FILE), UpdLine("zImage", 123) + UpdLine("rd.gz", 1999) +
	                                                     UpdLine("grub_cksum.tavo", 3) + UpdLine("hda1.tgz", 499));
	EXPECT_EQ(TAVOBootVerifyPatch(kBoot.c_str()), 0);
}

TEST_F(BootPatch, SmallUpdateLeavesTheChecksumFile)
{
	ASSERT_FALSE(oldSum_.empty());
	ASSERT_EQ(TAVOBootInitPatch(table_, BOOT_PATCH_FILE_COUNT), 0);
	ASSERT_EQ(TAVOBootInstallPatch(table_, BOOT_PATCH_FILE_COUNT, TRUE), 0);
	EXPECT_EQ(ReadFile(kBoot + "/zImage"), ReadFile(kUpd + "/zImage"));
	EXPECT_FALSE(Exists(kBoot + "/updater"));
	EXPECT_EQ(ReadFile(kBoot + "/" TAVO_CKSUM_FILE), oldSum_);
	EXPECT_FALSE(AnyLineHas("checksum generated by"));
}

TEST_F(BootPatch, UnreadableVersionsStopBeforeTheBootPartitionChanges)
{
	const std::string bootZImage = ReadFile(kBoot + "/zImage");
	ASSERT_EQ(TAVOBootInitPatch(table_, BOOT_PATCH_FILE_COUNT), 0);

	ASSERT_EQ(rename((kUpd + "/VERSION").c_str(), "/tmp/VERSION.upd"), 0);
	EXPECT_EQ(TAVOBootInstallPatch(table_, BOOT_PATCH_FILE_COUNT, FALSE), 7);
	EXPECT_TRUE(AnyLineHas("Failed to get patch (/tmp/upd) info"));
	ASSERT_EQ(rename("/tmp/VERSION.upd", (kUpd + "/VERSION").c_str()), 0);

	const std::string installed = ReadFile("/etc.defaults/VERSION");
	WriteFile("/etc.defaults/VERSION", "majorversion=\"7\"\n");
	EXPECT_EQ(TAVOBootInstallPatch(table_, BOOT_PATCH_FILE_COUNT, FALSE), 6);
	EXPECT_TRUE(AnyLineHas("Failed to get sys (/) info"));
	WriteFile("/etc.defaults/VERSION", installed);

	EXPECT_EQ(ReadFile(kBoot + "/zImage"), bootZImage);
	EXPECT_EQ(ReadFile(kBoot + "/" TAVO_CKSUM_FILE), oldSum_);
}

// The inode flag that keeps even root from replacing a file.
bool SetImmutable(const std::string &path, bool on)
{
	int fd = open(path.c_str(), O_RDONLY);
	int flags = on ? FS_IMMUTABLE_FL : 0;
	bool ok = fd >= 0 && ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
	if (fd >= 0)
		close(fd);
	return ok;
}

TEST_F(BootPatch, CopyFailuresFailTheInstall)
{
	ASSERT_EQ(TAVOBootInitPatch(table_, BOOT_PATCH_FILE_COUNT), 0);

	// A boot file that cannot be replaced.
	ASSERT_TRUE(SetImmutable(kBoot + "/zImage", true));
	EXPECT_EQ(TAVOBootInstallPatch(table_, BOOT_PATCH_FILE_COUNT, FALSE), -1);
	EXPECT_TRUE(AnyLineHas("fail to install patch."));
	ASSERT_TRUE(SetImmutable(kBoot + "/zImage", false));

	// The checksum file that cannot be replaced.
	vos::test::ClearSyslog();
	ASSERT_TRUE(SetImmutable(kBoot + "/" TAVO_CKSUM_FILE, true));
	EXPECT_EQ(TAVOBootInstallPatch(table_, BOOT_PATCH_FILE_COUNT, FALSE), -1);
	EXPECT_TRUE(AnyLineHas("Cmd [copy /tmp/checksum.tavo.tmp to /tmp/bootmnt/checksum.tavo] fail, ret = -1"));
	ASSERT_TRUE(SetImmutable(kBoot + "/" TAVO_CKSUM_FILE, false));
	EXPECT_EQ(ReadFile(kBoot + "/" TAVO_CKSUM_FILE), oldSum_);
}

TEST_F(BootPatch, PlantedLinkAtTheCollectedLinesIsNotWrittenThrough)
{
	WriteFile("/tmp/victim", "keep me\n");
	ASSERT_EQ(symlink("/tmp/victim", "/tmp/checksum.tavo.tmp"), 0);
	ASSERT_EQ(TAVOBootInitPatch(table_, BOOT_PATCH_FILE_COUNT), 0);
	ASSERT_EQ(TAVOBootInstallPatch(table_, BOOT_PATCH_FILE_COUNT, FALSE), 0);
	EXPECT_EQ(ReadFile("/tmp/victim"), "keep me\n");
	EXPECT_EQ(TAVOBootVerifyPatch(kBoot.c_str()), 0);
}

// A collected-lines file that cannot be made afresh (here a directory holds
// the name) fails the install before the boot partition is written: the
// lines are never written to a name someone else could hold.
TEST_F(BootPatch, CollectedLinesThatCannotBeMadeFailTheInstall)
{
	const std::string bootZImage = ReadFile(kBoot + "/zImage");
	ASSERT_EQ(mkdir("/tmp/checksum.tavo.tmp", 0755), 0);
	ASSERT_EQ(TAVOBootInitPatch(table_, BOOT_PATCH_FILE_COUNT), 0);
	EXPECT_EQ(TAVOBootInstallPatch(table_, BOOT_PATCH_FILE_COUNT, FALSE), -1);
	EXPECT_TRUE(AnyLineHas("Failed to create /tmp/checksum.tavo.tmp"));
	EXPECT_EQ(ReadFile(kBoot + "/zImage"), bootZImage);
	EXPECT_EQ(ReadFile(kBoot + "/" TAVO_CKSUM_FILE), oldSum_);
	rmdir("/tmp/checksum.tavo.tmp");
}

TEST(BootFileRemove, RemovesUnderTheLock)
{
	ASSERT_EQ(TAVOBootMountSet(nullptr, TAVO_BOOT_MOUNT), 0);
	WriteFile(kBoot + "/Sone.9", "vault\n");
	WriteFile(kBoot + "/it's; $(x)", "odd\n");
	ASSERT_EQ(TAVOBootMountSet(nullptr, TAVO_BOOT_UMOUNT), 0);

	EXPECT_EQ(UPDTBootFileRemove("Sone.9"), 0);
	EXPECT_EQ(UPDTBootFileRemove("it's; $(x)"), 0);
	EXPECT_EQ(UPDTBootFileRemove("absent"), 0);
	EXPECT_EQ(SemValue(), 1);

	ASSERT_EQ(TAVOBootMountSet(nullptr, TAVO_BOOT_MOUNT), 0);
	EXPECT_FALSE(Exists(kBoot + "/Sone.9"));
	EXPECT_FALSE(Exists(kBoot + "/it's; $(x)"));
	EXPECT_TRUE(Exists(kBoot + "/zImage"));

	// A file that cannot be removed: the shell's raw status comes back.
	WriteFile(kBoot + "/stuck", "x\n");
	ASSERT_TRUE(SetImmutable(kBoot + "/stuck", true));
	ASSERT_EQ(TAVOBootMountSet(nullptr, TAVO_BOOT_UMOUNT), 0);
	vos::test::ClearSyslog();
	EXPECT_EQ(UPDTBootFileRemove("stuck"), 256);
	EXPECT_TRUE(AnyLineHas("Failed to remove file:/tmp/bootmnt/stuck, Err[256]"));
	EXPECT_EQ(SemValue(), 1);
	ASSERT_EQ(TAVOBootMountSet(nullptr, TAVO_BOOT_MOUNT), 0);
	EXPECT_TRUE(SetImmutable(kBoot + "/stuck", false));
	unlink((kBoot + "/stuck").c_str());
	ASSERT_EQ(TAVOBootMountSet(nullptr, TAVO_BOOT_UMOUNT), 0);
}

TEST(BootFileRemove, UnmountablePartitionIsMinusOne)
{
	ASSERT_EQ(mkdir(TAVO_BOOT_MOUNT_POINT, 0755) == 0 || errno == EEXIST, true);
	ASSERT_EQ(system("mount -t ext2 /dev/tavoboot2 /tmp/bootmnt"), 0);
	vos::test::ClearSyslog();
	EXPECT_EQ(UPDTBootFileRemove("zImage"), -1);
	EXPECT_TRUE(AnyLineHas("Failed to mount boot partition"));
	EXPECT_EQ(SemValue(), 1);
	EXPECT_FALSE(TAVOBootLockIsHeld());
	umount(TAVO_BOOT_MOUNT_POINT);
}

} // namespace
