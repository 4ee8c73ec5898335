// Mounting the appliance's real system partition at /tmpRoot and unmounting
// mount points in both forms.
#include <errno.h>
#include <stdlib.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "support/syslog_capture.h"
#include "updater_exec.h"
#include "updater_root_mount.h"
#include "updater_settings.h"

namespace {

int MountCount(const std::string &mountPoint, std::string *device = nullptr)
{
	std::ifstream in("/proc/mounts");
	std::string line;
	int n = 0;
	while (std::getline(in, line)) {
		std::istringstream fields(line);
		std::string source, target;
		fields >> source >> target;
		// The table writes a blank in a path as \040.
		for (size_t at; (at = target.find("\\040")) != std::string::npos;)
			target.replace(at, 4, " ");
		if (target == mountPoint) {
			++n;
			if (device)
				*device = source;
		}
	}
	return n;
}

bool AnyLineHas(const std::string &text)
{
	for (const std::string &line : vos::test::SyslogRawTexts())
		if (line.find(text) != std::string::npos)
			return true;
	return false;
}

TEST(RootPartition, MountsOnceAndUnmounts)
{
	vos::test::ClearSyslog();
	ASSERT_EQ(UPDTMountRootPartition("/dev/md0"), 0);
	std::string dev;
	EXPECT_EQ(MountCount("/tmpRoot", &dev), 1);
	EXPECT_EQ(dev, "/dev/md0");
	EXPECT_EQ(access("/tmpRoot/etc.defaults/VERSION", F_OK), 0);
	EXPECT_FALSE(AnyLineHas("already mounted"));

	// Again with the same device: nothing is mounted over it.
	EXPECT_EQ(UPDTMountRootPartition("/dev/md0"), 0);
	EXPECT_EQ(MountCount("/tmpRoot"), 1);
	EXPECT_TRUE(AnyLineHas("already mounted. dev=/dev/md0, path=/tmpRoot"));

	EXPECT_EQ(UPDTUmount("/tmpRoot"), 0);
	EXPECT_EQ(MountCount("/tmpRoot"), 0);
}

TEST(RootPartition, AnotherDeviceThereIsMountedOver)
{
	ASSERT_EQ(mkdir("/tmpRoot", 0755) == 0 || errno == EEXIST, true);
	ASSERT_EQ(mount("tmpfs", "/tmpRoot", "tmpfs", 0, nullptr), 0);
	ASSERT_EQ(UPDTMountRootPartition("/dev/md0"), 0);
	std::string dev;
	EXPECT_EQ(MountCount("/tmpRoot", &dev), 2);
	EXPECT_EQ(dev, "/dev/md0");
	EXPECT_EQ(UPDTUmount("/tmpRoot"), 0);
	EXPECT_EQ(MountCount("/tmpRoot", &dev), 1);
	EXPECT_EQ(dev, "tmpfs");
	EXPECT_EQ(umount("/tmpRoot"), 0);
}

TEST(RootPartition, FailuresReturnTheToolsStatus)
{
	vos::test::ClearSyslog();
	int rc = UPDTMountRootPartition("/dev/no-such-device");
	EXPECT_EQ(rc, 32); // mount's "mount failure"
	EXPECT_TRUE(AnyLineHas("mount root partition failed. devPath=/dev/no-such-device, path=/tmpRoot"));
	EXPECT_EQ(MountCount("/tmpRoot"), 0);
	EXPECT_NE(UPDTUmount("/tmpRoot"), 0); // nothing mounted

	// A hostile device name runs nothing.
	for (const char *dev : {"/dev/x'; touch /tmp/ran; '", "/dev/$(touch /tmp/ran)", "/dev/x; touch /tmp/ran",
	                        "/dev/`touch /tmp/ran`"}) {
		SCOPED_TRACE(dev);
		EXPECT_NE(UPDTMountRootPartition(dev), 0);
		EXPECT_NE(access("/tmp/ran", F_OK), 0) << "a command was injected";
	}
}

// The recursive form takes submounts along; the forced form of a network
// install does not, so a mount point with a submount stays.
TEST(Umount, RecursiveOrForced)
{
	ASSERT_EQ(system("mkdir -p '/tmp/m p' && mount -t tmpfs tmpfs '/tmp/m p' && mkdir '/tmp/m p/in' && "
	                 "mount -t tmpfs tmpfs '/tmp/m p/in'"),
	          0);
	gbNetworkInstall = TRUE;
	EXPECT_NE(UPDTUmount("/tmp/m p"), 0);
	EXPECT_EQ(MountCount("/tmp/m p"), 1);
	EXPECT_EQ(UPDTUmount("/tmp/m p/in"), 0);
	EXPECT_EQ(UPDTUmount("/tmp/m p"), 0);
	EXPECT_EQ(MountCount("/tmp/m p"), 0);

	ASSERT_EQ(system("mount -t tmpfs tmpfs '/tmp/m p' && mkdir '/tmp/m p/in' && mount -t tmpfs tmpfs '/tmp/m p/in'"),
	          0);
	gbNetworkInstall = FALSE;
	EXPECT_EQ(UPDTUmount("/tmp/m p"), 0);
	EXPECT_EQ(MountCount("/tmp/m p"), 0);
	EXPECT_EQ(MountCount("/tmp/m p/in"), 0);
}

} // namespace
