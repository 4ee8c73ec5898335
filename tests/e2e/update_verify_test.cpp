// End to end: a boot partition that never verifies. Its own program, so
// that ctest runs its five settle waits beside the other end-to-end tests.
#include <gtest/gtest.h>

#include "campaign_fixture.h"

using namespace vos::e2e;
using vos::sim::Appliance;
using vos::sim::RunResult;

TEST(UpdateVerify, FiveFailedReadBacksGiveFiveInstallsThenRollBack)
{
	TempDir tmp;
	const std::string upd = BuildUpdate(tmp);
	ASSERT_FALSE(upd.empty());
	// The update's checksum line for the kernel is wrong: every read-back
	// of the written partition fails.
	std::istringstream in(ReadFile(upd + "/checksum.tavo"));
	std::string line, sums, crc;
	while (std::getline(in, line)) {
		if (line.find(" zImage ") != std::string::npos)
			crc = line.substr(0, line.find(' '));
		sums += (line.find(" zImage ") != std::string::npos ? "12345" + line.substr(line.find(' ')) : line) + "\n";
	}
	ASSERT_FALSE(crc.empty());
	WriteFile(upd + "/checksum.tavo", sums);

	Appliance a("x86-raid");
	a.Put(upd, kUpdateDir);
	a.Export("/volume1/tavob@ckup");
	RunResult r = RunUpdater(a);

	EXPECT_EQ(r.ExitStatus(), 21) << r.Errors();
	EXPECT_EQ(Join(ProgressTrail(r)), "A:10: P:0: P:10: P:30: P:40: P:60: P:60: P:60: P:60: P:60: P:-21:");
	EXPECT_EQ(SyslogCount(r, "file [zImage] is being copied"), 5u);
	for (int i = 0; i < 5; ++i)
		EXPECT_TRUE(r.SyslogHas("failed to verify images, retry " + std::to_string(i))) << i;
	EXPECT_FALSE(r.SyslogHas("failed to verify images, retry 5"));
	// One line names the file and how it failed, with both values.
	EXPECT_EQ(SyslogCount(r, "Cause of the failure"), 1u);
	EXPECT_TRUE(r.SyslogHas("Cause of the failure (errno = 21): the boot files written do not verify after 5 "
				"attempts: [zImage] CRC differs: checksum.tavo lists 12345, the file has " + crc));
	// The install counter follows the boot lock: three mounts to clear old
	// tool archives, the mount for writing, an unmount and a mount around
	// each of the five waits, the unmount after the last failure, and the
	// mount and unmount of the rollback.
	EXPECT_EQ(r.InstallHistory(), "101010" "1" "0101010101" "0" "10");
	EXPECT_EQ(r.InstallCount(), 0);
	// The old boot files are back, the whole set byte for byte and verifying,
	// and the backup is gone.
	std::string why;
	EXPECT_TRUE(DeviceHoldsWholeSet(r, PresetBootSet("x86-raid"), &why)) << why;
	EXPECT_FALSE(r.File("/volume1/tavob@ckup/zImage"));
	EXPECT_TRUE(r.UpdateLogHas("Failed to accomplish the update! (errno = 21)"));
}
