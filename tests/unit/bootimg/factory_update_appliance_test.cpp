// The special refresh of the factory partition's kernel, ramdisk and GRUB
// file, on the appliance's real factory partition.
#include <stdlib.h>
#include <sys/ipc.h>
#include <sys/sem.h>
#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

#include "boot_lock.h"
#include "boot_mount.h"
#include "factory_update.h"
#include "support/appliance_files.h"
#include "support/syslog_capture.h"

namespace {

using vos::test::ReadFile;
using vos::test::WriteFile;

// The update directory that the fixture recreates for every test and makes the working directory,
// so the code under test finds its three source files there.
const std::string kUpd = "/tmp/upd";

// Each captured syslog line counts once, however often text appears in it, because the bool adds
// as 0 or 1.
int CountLines(const std::string &text)
{
	int n = 0;
	for (const std::string &line : vos::test::SyslogRawTexts())
		n += line.find(text) != std::string::npos;
	return n;
}

// Gives the value of the boot lock semaphore, or -1 when semget finds no semaphore under
// TAVO_BOOT_SEM_KEY.
int SemValue()
{
	int id = semget(TAVO_BOOT_SEM_KEY, 1, 0);
	return id == -1 ? -1 : semctl(id, 0, GETVAL);
}

// The factory partition's file rel, read under the lock.
std::string OnFactory(const std::string &rel)
{
	// On a failed mount the marker string is returned, so a failing EXPECT shows why instead of
	// showing old content.
	if (TAVOBootMountSet(TAVO_BOOT_DEV_FACTORY, TAVO_BOOT_MOUNT) != 0)
		return "<not mounted>";
	std::string content = ReadFile(std::string(TAVO_BOOT_MOUNT_POINT "/") + rel).value_or("<missing>");
	TAVOBootMountSet(TAVO_BOOT_DEV_FACTORY, TAVO_BOOT_UMOUNT);
	return content;
}

class Boot1 : public ::testing::Test {
protected:
	void SetUp() override
	{
		VOS_REQUIRE_APPLIANCE();
		ASSERT_EQ(system(("rm -rf " + kUpd + " && mkdir -p " + kUpd).c_str()), 0);
		WriteFile(kUpd + "/rd.gz", "new ramdisk");
		WriteFile(kUpd + "/zImage", "new kernel");
		WriteFile(kUpd + "/grub.conf", "new grub");
		ASSERT_EQ(chdir(kUpd.c_str()), 0);
		vos::test::ClearSyslog();
	}
	void TearDown() override
	{
		// After every test the lock must be released and the semaphore back at 1, including after
		// the five failed attempts.
		EXPECT_FALSE(TAVOBootLockIsHeld());
		EXPECT_EQ(SemValue(), 1);
		EXPECT_EQ(chdir("/"), 0);
	}
};

TEST_F(Boot1, CopiesKernelRamdiskAndGrubFile)
{
	ASSERT_EQ(UPDTUpdateBoot1Specially(), 0);
	EXPECT_EQ(OnFactory("rd.gz"), "new ramdisk");
	EXPECT_EQ(OnFactory("zImage"), "new kernel");
	EXPECT_EQ(OnFactory("EFI/boot/grub.conf"), "new grub");
	EXPECT_EQ(CountLines("failed to specially update"), 0);
}

TEST_F(Boot1, FiveFailedAttempts)
{
	// The file is removed by its relative name, which works because SetUp changed into kUpd; every
	// attempt then fails at the GRUB file.
	ASSERT_EQ(unlink("grub.conf"), 0);
	EXPECT_EQ(UPDTUpdateBoot1Specially(), -1);
	EXPECT_EQ(CountLines("Failed to update grub.conf on tavoboot1"), 5);
	for (int i = 0; i < 5; ++i)
		EXPECT_EQ(CountLines("failed to specially update factory partition, retry " + std::to_string(i)), 1) << i;
	EXPECT_EQ(CountLines("fail to specially upgrade factory partition"), 1);
	// The copies before the failing one are made each time.
	EXPECT_EQ(OnFactory("zImage"), "new kernel");
}

} // namespace
