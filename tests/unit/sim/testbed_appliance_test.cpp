// Runs inside a default appliance (x86-raid preset): the platform the
// update program sees through system calls, not through shell tools.

#include <errno.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <mntent.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/sem.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <syslog.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "raii.hpp"
#include "scenario.h"

namespace {

std::string Slurp(const char *path)
{
	std::string s;
	vos::sim::ReadFile(path, &s);
	return s;
}

} // namespace

TEST(InAppliance, KernelFilesHoldThePresetsValues)
{
	EXPECT_EQ(Slurp("/proc/sys/kernel/tavo_hw_version"), "HERON8+\n");
	EXPECT_EQ(Slurp("/proc/sys/kernel/tavo_serial"), "2150ABC012345\n");
	EXPECT_EQ(Slurp("/proc/sys/kernel/tavo_internal_netif_num"), "4\n");
	// The install counter takes one-byte writes on a read-write descriptor.
	klibc::unique_fd fd(open("/proc/sys/kernel/tavo_install_flag", O_RDWR));
	ASSERT_TRUE(fd) << strerror(errno);
	EXPECT_EQ(write(fd.get(), "1", 1), 1);
	EXPECT_EQ(write(fd.get(), "0", 1), 1);
}

TEST(InAppliance, BootDevicesAreRealExt2BlockDevices)
{
	struct Case {
		const char *dev;
		uint64_t bytes;
		const char *must_hold;
	};
	for (const Case &c : {Case{"/dev/tavoboot1", 16u << 20, "GRUB_VER"}, Case{"/dev/tavoboot2", 32u << 20, "zImage"}}) {
		SCOPED_TRACE(c.dev);
		klibc::unique_fd fd(open(c.dev, O_RDONLY));
		ASSERT_TRUE(fd) << strerror(errno);
		uint64_t bytes = 0;
		ASSERT_EQ(ioctl(fd.get(), BLKGETSIZE64, &bytes), 0);
		EXPECT_EQ(bytes, c.bytes);
		fd.close();
		mkdir("/tmp/bootmnt", 0755);
		// As the program does it: ext2 first, no data.
		ASSERT_EQ(mount(c.dev, "/tmp/bootmnt", "ext2", MS_SILENT, nullptr), 0) << strerror(errno);
		struct stat st;
		EXPECT_EQ(stat((std::string("/tmp/bootmnt/") + c.must_hold).c_str(), &st), 0);
		// There is no vfat here; the program's second try fails cleanly.
		EXPECT_NE(mount(c.dev, "/tmp/bootmnt", "vfat", MS_SILENT, nullptr), 0);
		EXPECT_EQ(umount("/tmp/bootmnt"), 0);
	}
}

TEST(InAppliance, VolumesAndSystemPartitionAreMountedAsTheTableSays)
{
	klibc::unique_file mnt(setmntent("/proc/mounts", "r"));
	ASSERT_TRUE(mnt);
	mntent ent, *e;
	char buf[4096];
	bool volume1 = false;
	while ((e = getmntent_r(mnt.get(), &ent, buf, sizeof buf)) != nullptr) {
		if (std::string(e->mnt_dir) == "/volume1") {
			volume1 = true;
			EXPECT_STREQ(e->mnt_fsname, "/dev/vg1/volume_1");
			EXPECT_STREQ(e->mnt_type, "ext4");
		}
		// The system partition is left for the program to mount.
		EXPECT_STRNE(e->mnt_fsname, "/dev/md0");
	}
	EXPECT_TRUE(volume1);
	EXPECT_EQ(Slurp("/run/tavostorage/volumetab"), "/dev/vg1/volume_1 /volume1 normal none loc-internal cnr-internal\n");
	struct statfs sf;
	ASSERT_EQ(statfs("/volume1", &sf), 0);
	EXPECT_GT(static_cast<uint64_t>(sf.f_bavail) * sf.f_bsize, 200ull << 20);

	mkdir("/tmpRoot", 0755);
	ASSERT_EQ(mount("/dev/md0", "/tmpRoot", "ext4", 0, nullptr), 0) << strerror(errno);
	EXPECT_NE(Slurp("/tmpRoot/etc.defaults/VERSION").find("buildnumber=\"25000\""), std::string::npos);
	EXPECT_EQ(umount("/tmpRoot"), 0);
}

TEST(InAppliance, BootLockSemaphoreStartsFresh)
{
	// Nothing else in this appliance has created the boot lock yet.
	int id = semget(154359816, 1, IPC_CREAT | IPC_EXCL | 0666);
	ASSERT_GE(id, 0) << strerror(errno);
	EXPECT_EQ(semctl(id, 0, IPC_RMID), 0);
}

TEST(InAppliance, SyslogReachesTheCapture)
{
	openlog("inappliance", 0, LOG_USER);
	syslog(LOG_ERR, "%s:%d probe %d", "testbed_appliance_test.cpp", 1, getpid());
	closelog();
	std::string want = "user.err inappliance: testbed_appliance_test.cpp:1 probe " + std::to_string(getpid()) + "\n";
	std::string got;
	for (int i = 0; i < 200 && got.find(want) == std::string::npos; ++i) {
		usleep(10000);
		got = Slurp("/.vos-sim/out/syslog");
	}
	EXPECT_NE(got.find(want), std::string::npos) << got;
}
