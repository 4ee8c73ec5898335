// The storage inventory against the appliance's own files: the real mount
// table, the storage manager's volume table, the cluster membership files.
// Runs inside the simulated appliance (default preset: /volume1 is ext4 on
// a loop device, no dual head); the extra volumes are tmpfs mounts made and
// undone here.
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "klibc.h"
#include "storage.h"

namespace {

constexpr uint64_t kMiB = 1024 * 1024;

void WriteFile(const std::string &path, const std::string &text)
{
	std::ofstream out(path, std::ios::binary | std::ios::trunc);
	out << text;
}

bool InAppliance()
{
	// The launcher's volume table and ext4 /volume1 are what these tests
	// take for granted.
	struct stat st;
	return stat(VOLUME_TABLE_PATH, &st) == 0 && stat("/volume1", &st) == 0;
}

// Mounts made by a test, undone in reverse order at its end.
class Mounts {
public:
	~Mounts()
	{
		for (auto it = points_.rbegin(); it != points_.rend(); ++it)
			umount2(it->c_str(), MNT_DETACH);
	}
	void Tmpfs(const std::string &source, const std::string &target, size_t mib, bool readOnly = false)
	{
		mkdir(target.c_str(), 0755);
		const std::string opts = "size=" + std::to_string(mib) + "m";
		ASSERT_EQ(0, mount(source.c_str(), target.c_str(), "tmpfs", 0, opts.c_str())) << target << ": " << strerror(errno);
		points_.push_back(target);
		if (readOnly) {
			ASSERT_EQ(0, mount(nullptr, target.c_str(), nullptr, MS_REMOUNT | MS_RDONLY, opts.c_str())) << target;
		}
	}

private:
	std::vector<std::string> points_;
};

class Appliance : public ::testing::Test {
protected:
	void SetUp() override
	{
		if (!InAppliance())
			GTEST_SKIP() << "runs inside the simulated appliance";
		KLIBCErrSet(0, nullptr, 0);
		std::ifstream in(VOLUME_TABLE_PATH);
		savedTable_.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
	}
	void TearDown() override
	{
		if (InAppliance())
			WriteFile(VOLUME_TABLE_PATH, savedTable_);
	}
	std::string savedTable_;
};

TEST_F(Appliance, FileSystemOfRealMounts)
{
	Mounts m;
	m.Tmpfs("scratch-rw", "/tmp/st-rw", 8);
	m.Tmpfs("scratch-ro", "/tmp/st-ro", 4, true);
	m.Tmpfs("first", "/tmp/st-twice", 4);
	m.Tmpfs("second", "/tmp/st-twice", 16);

	FS_INFO *info = nullptr;
	ASSERT_EQ(1, FSInfoGet("/volume1", &info));
	EXPECT_STREQ("/dev/vg1/volume_1", info->szDevice);
	EXPECT_EQ(static_cast<uint32_t>(FS_TYPE_EXT4), info->nFsType);
	EXPECT_EQ(static_cast<uint32_t>(FS_STATE_RW), info->nState);
	EXPECT_GT(info->ullTotalInodes, 0u);
	FSInfoFree(info);

	ASSERT_EQ(1, FSInfoGet("/tmp/st-rw", &info));
	EXPECT_STREQ("scratch-rw", info->szDevice);
	EXPECT_EQ(static_cast<uint32_t>(FS_TYPE_EXT3), info->nFsType); // tmpfs counts as ext3
	EXPECT_EQ(8 * kMiB, info->ullTotal);
	EXPECT_EQ(8 * kMiB, info->ullAvail);
	FSInfoFree(info);

	// Free space follows what is written, to the byte on tmpfs.
	WriteFile("/tmp/st-rw/data", std::string(3 * kMiB, 'x'));
	EXPECT_EQ(5 * kMiB, FSGetFsAvailSize("/tmp/st-rw"));
	EXPECT_EQ(5 * kMiB, FSGetFsAvailSize("/tmp/st-rw/data"));

	ASSERT_EQ(1, FSInfoGet("/tmp/st-ro", &info));
	EXPECT_EQ(static_cast<uint32_t>(FS_STATE_RO), info->nState);
	FSInfoFree(info);

	// Mounted over: the first entry names the device, statfs sees the top.
	ASSERT_EQ(1, FSInfoGet("/tmp/st-twice", &info));
	EXPECT_STREQ("first", info->szDevice);
	EXPECT_EQ(16 * kMiB, info->ullTotal);
	FSInfoFree(info);

	// A directory on a mount, not a mount point itself.
	info = nullptr;
	EXPECT_EQ(0, FSInfoGet("/volume1/lost+found", &info));
	EXPECT_EQ(nullptr, info);
	// /proc is mounted but is no data file system.
	EXPECT_EQ(0, FSInfoGet("/proc", &info));
}

TEST_F(Appliance, PathEnumOfRealMounts)
{
	Mounts m;
	m.Tmpfs("usb", "/volumeUSB1", 4);
	m.Tmpfs("share", "/volumeUSB1/usbshare", 4);
	m.Tmpfs("vol2", "/volume2", 4, true);

	SZ_LIST *list = KLIBCSzListAlloc(0);
	FS_PATH_FILTER rw = {"/volume", FS_PATH_RW};
	ASSERT_EQ(0, FSPathEnum(&rw, &list));
	std::vector<std::string> got;
	for (int i = 0; i < list->count; i++)
		got.push_back(KLIBCSzListGet(list, i));
	EXPECT_EQ((std::vector<std::string>{"/volume1", "/volumeUSB1", "/volumeUSB1/usbshare"}), got);

	KLIBCSzListReset(list);
	FS_PATH_FILTER ro = {"/volume", FS_PATH_RO};
	ASSERT_EQ(0, FSPathEnum(&ro, &list));
	ASSERT_EQ(1, list->count);
	EXPECT_STREQ("/volume2", KLIBCSzListGet(list, 0));
	KLIBCSzListFree(list);
}

std::vector<const VOL_INFO *> Records(const VOL_INFO *list)
{
	std::vector<const VOL_INFO *> out;
	for (; list; list = list->pNext)
		out.push_back(list);
	return out;
}

// Six volumes of every state; /volume4 is in the table but not mounted.
class VolumeInventory : public Appliance {
protected:
	void SetUp() override
	{
		Appliance::SetUp();
		if (IsSkipped())
			return;
		mounts_.Tmpfs("/dev/vg1/volume_2", "/volume2", 8);
		mounts_.Tmpfs("/dev/vg1/volume_3", "/volume3", 4);
		mounts_.Tmpfs("/dev/vg1/volume_5", "/volume5", 4, true);
		mounts_.Tmpfs("/dev/vg2/volume_1", "/volumeX1", 4);
		mkdir("/volume4", 0755);
		WriteFile(VOLUME_TABLE_PATH, "/dev/vg1/volume_2 /volume2 normal none loc-internal cnr-internal\n"
					     "/dev/vg1/volume_1 /volume1 normal none loc-internal cnr-internal\n"
					     "/dev/vg2/volume_1 /volumeX1 normal none loc-eunit cnr-eunit\n"
					     "/dev/vg1/volume_3 /volume3 crashed none loc-internal cnr-internal\n"
					     "/dev/vg1/volume_4 /volume4 normal none loc-internal cnr-internal\n"
					     "/dev/vg1/volume_5 /volume5 normal none loc-internal cnr-internal\n");
	}
	Mounts mounts_;
};

TEST_F(VolumeInventory, RecordsOfMountedCrashedReadOnlyAndMissingVolumes)
{
	VOL_INFO *list = VolumeMountVolInfoEnum(FALSE, FALSE);
	EXPECT_EQ(0, KLIBCErrGet());
	std::vector<const VOL_INFO *> v = Records(list);
	ASSERT_EQ(6u, v.size());
	std::vector<int> nums;
	for (const VOL_INFO *r : v)
		nums.push_back(r->nVolNum);
	EXPECT_EQ((std::vector<int>{1, 1, 2, 3, 4, 5}), nums);
	const VOL_INFO *vol1 = std::string(v[0]->szMountPoint) == "/volume1" ? v[0] : v[1];
	const VOL_INFO *volX1 = vol1 == v[0] ? v[1] : v[0];
	EXPECT_STREQ("/volumeX1", volX1->szMountPoint);

	struct Want {
		const VOL_INFO *r;
		const char *mnt;
		int32_t type, fsType, mounted, writable;
		uint64_t total;
	};
	const Want want[] = {
		{vol1, "/volume1", VOL_TYPE_INTERNAL, FS_TYPE_EXT4, 1, 1, 0},
		{volX1, "/volumeX1", VOL_TYPE_EUNIT, FS_TYPE_EXT3, 1, 1, 4 * kMiB},
		{v[2], "/volume2", VOL_TYPE_INTERNAL, FS_TYPE_EXT3, 1, 1, 8 * kMiB},
		{v[3], "/volume3", VOL_TYPE_INTERNAL, FS_TYPE_EXT3, 1, 0, 4 * kMiB}, // crashed
		{v[4], "/volume4", VOL_TYPE_INTERNAL, -1, 0, 0, 0},                  // not mounted
		{v[5], "/volume5", VOL_TYPE_INTERNAL, FS_TYPE_EXT3, 1, 0, 4 * kMiB}, // read-only
	};
	for (const Want &w : want) {
		SCOPED_TRACE(w.mnt);
		EXPECT_STREQ(w.mnt, w.r->szMountPoint);
		EXPECT_EQ(w.type, w.r->nPathType);
		EXPECT_EQ(w.fsType, w.r->nFsType);
		EXPECT_EQ(w.mounted, w.r->bMounted);
		EXPECT_EQ(w.writable, w.r->bWritable);
		if (w.total) {
			EXPECT_EQ(w.total, w.r->ullTotal);
		}
		if (!w.mounted) {
			EXPECT_EQ(0u, w.r->ullTotal);
			EXPECT_EQ(0u, w.r->ullAvail);
		}
	}
	EXPECT_GT(vol1->ullTotal, 0u);
	EXPECT_STREQ("/dev/vg1/volume_1", vol1->szDevicePath);
	EXPECT_EQ(static_cast<uint32_t>(VOL_CNR_EUNIT), volX1->nContainer);
	VolumeVolInfoListFree(list);
}

TEST_F(VolumeInventory, NonVolumeMountPointEmptiesTheList)
{
	WriteFile(VOLUME_TABLE_PATH, "/dev/vg1/volume_2 /volume2 normal none loc-internal cnr-internal\n"
				     "/dev/vg9/data /srv/data normal none loc-internal cnr-internal\n");
	EXPECT_EQ(nullptr, VolumeMountVolInfoEnum(FALSE, FALSE));
	EXPECT_EQ(STORAGE_ERR_VOL_INFO, KLIBCErrGet());
	// The same row among external volumes only costs the external part.
	WriteFile(VOLUME_TABLE_PATH, "/dev/vg1/volume_2 /volume2 normal none loc-internal cnr-internal\n"
				     "/dev/sdq1 /mnt/usb normal none loc-usb cnr-other\n");
	VOL_INFO *list = VolumeMountVolAllEnum(FALSE, VOL_LOC_INTERNAL | VOL_LOC_USB, FALSE);
	ASSERT_EQ(1u, Records(list).size());
	EXPECT_STREQ("/volume2", list->szMountPoint);
	VolumeVolInfoListFree(list);
}

// The cluster membership: this node's role bits in the membership file and
// the appliance's join flag.
void SetMembership(const char *join, const char *role)
{
	ASSERT_EQ(1, KLIBCFileSetKeyValue("/etc/tavoinfo.conf", "join_vos_cms", join, nullptr));
	mkdir("/var/packages", 0755);
	mkdir("/var/packages/Brickloom", 0755);
	mkdir("/var/packages/Brickloom/etc", 0755);
	WriteFile("/var/packages/Brickloom/etc/tavogluster.conf",
		  std::string("gluster_id=\"c1\"\nrole=\"") + role + "\"\n");
}

std::vector<std::string> MountPoints(const VOL_INFO *list)
{
	std::vector<std::string> out;
	for (; list; list = list->pNext)
		out.push_back(list->szMountPoint);
	return out;
}

TEST_F(VolumeInventory, BricksOfAStorageNodeAreLeftOut)
{
	ASSERT_EQ(0, mkdir("/volume2/gv0@brick", 0755));
	WriteFile("/volume3/vol3@brick", ""); // files count as well
	ASSERT_EQ(0, mkdir("/volumeX1/gvx@brick", 0755)); // no dual head: not a brick volume
	ASSERT_EQ(0, mkdir("/volume1/brick", 0755));       // no "@brick" in the name
	struct RemoveAfter {
		~RemoveAfter() { rmdir("/volume1/brick"); }
	} removeAfter;

	struct Case {
		const char *join, *role;
		BOOL include;
		std::vector<std::string> want;
	};
	const std::vector<std::string> all = {"/volume1|/volumeX1", "/volume1|/volumeX1", "/volume2", "/volume3",
					      "/volume4", "/volume5"};
	const Case cases[] = {
		{"yes", "1", FALSE, {"/volume1|/volumeX1", "/volume1|/volumeX1", "/volume4", "/volume5"}},
		{"yes", "3", FALSE, {"/volume1|/volumeX1", "/volume1|/volumeX1", "/volume4", "/volume5"}},
		{"yes", "1", TRUE, all},
		{"yes", "2", FALSE, all}, // member, but not a storage node
		{"no", "1", FALSE, all},  // not a member
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(::testing::Message() << "join " << c.join << " role " << c.role << " include " << c.include);
		SetMembership(c.join, c.role);
		VOL_INFO *list = VolumeMountVolInfoEnum(FALSE, c.include);
		std::vector<std::string> got = MountPoints(list);
		ASSERT_EQ(c.want.size(), got.size()) << ::testing::PrintToString(got);
		for (size_t i = 0; i < got.size(); i++) {
			if (c.want[i] == "/volume1|/volumeX1")
				EXPECT_TRUE(got[i] == "/volume1" || got[i] == "/volumeX1") << got[i];
			else
				EXPECT_EQ(c.want[i], got[i]);
		}
		VolumeVolInfoListFree(list);
	}

	SetMembership("yes", "1");
	struct Probe {
		const char *path;
		int rc;
	};
	const Probe probes[] = {
		{"/volume2/share/file", 1}, {"/volume2", 1},  {"/volume1/x", 0},       {"/volumeX1/x", 0},
		{"/volumeUSB1/usbshare/x", 0}, {"/srv/data", -1}, {"/volume4/x", 0},
	};
	for (const Probe &p : probes)
		EXPECT_EQ(p.rc, VolumeIsUsedByGlusterfs(p.path)) << p.path;
	EXPECT_EQ(-1, VolumeIsUsedByGlusterfs(nullptr));
	SetMembership("no", "0");
}

TEST_F(VolumeInventory, ExpansionUnitBricksCountOnDualHeadModels)
{
	// The dual-head answer is kept for the life of a process: ask it in a
	// fresh one.
	GTEST_FLAG_SET(death_test_style, "threadsafe");
	ASSERT_EQ(0, mkdir("/volumeX1/gvx@brick", 0755));
	EXPECT_EXIT(
		{
			unlink("/tmp/.not.dualhead");
			WriteFile("/tmp/.dualhead", "");
			SetMembership("yes", "1");
			const int rc = VolumeIsUsedByGlusterfs("/volumeX1/share");
			VOL_INFO *list = VolumeMountVolInfoEnum(FALSE, FALSE);
			bool listed = false;
			for (const VOL_INFO *v = list; v; v = v->pNext)
				listed = listed || std::string(v->szMountPoint) == "/volumeX1";
			SetMembership("no", "0");
			unlink("/tmp/.dualhead");
			fprintf(stderr, "rc=%d listed=%d\n", rc, listed);
			exit(rc == 1 && !listed ? 0 : 1);
		},
		::testing::ExitedWithCode(0), "rc=1 listed=0");
}

TEST_F(VolumeInventory, UnreadableTableFailsWithItsCode)
{
	GTEST_FLAG_SET(death_test_style, "threadsafe");
	// Root reads anything: drop to an unprivileged user in a child.
	EXPECT_EXIT(
		{
			chmod(VOLUME_TABLE_PATH, 0);
			if (setresgid(65534, 65534, 65534) != 0 || setresuid(65534, 65534, 65534) != 0)
				exit(2);
			KLIBCErrSet(0, nullptr, 0);
			VOL_INFO *list = VolumeMountVolInfoEnum(FALSE, FALSE);
			fprintf(stderr, "list=%d code=0x%04X\n", list != nullptr, KLIBCErrGet());
			exit(list == nullptr && KLIBCErrGet() == STORAGE_ERR_VOLTAB ? 0 : 1);
		},
		::testing::ExitedWithCode(0), "list=0 code=0xF100");
	chmod(VOLUME_TABLE_PATH, 0644);
}

} // namespace
