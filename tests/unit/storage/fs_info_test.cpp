// Mounted file systems from a mount table, free space, and mount-point
// listing. The mount table is a fixture naming scratch directories, so
// statfs answers for this machine's real file systems.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/statvfs.h>

#include <string>
#include <vector>

#include "storage.h"
#include "unit/storage/storage_test_util.h"

namespace {

using storage_test::TablePaths;
using storage_test::TempDir;
using storage_test::WriteFile;

constexpr long kExtMagic = 0xEF53;
constexpr long kTmpfsMagic = 0x01021994;

// Fixture giving each test a scratch directory with subdirectories a, b, c and "x y", plus a mount
// table file inside it that tests rewrite through Mounts(); paths_ points the library's tables at
// these files for the test's lifetime, as the scoped TablePaths in
// PathEnumRefusesMissingListAndTable shows. dir_ must stay declared before mounts_ and paths_,
// since both are built from it.
class FsInfo : public ::testing::Test {
protected:
	void SetUp() override
	{
		KLIBCErrSet(0, nullptr, 0);
		for (const char *d : {"a", "b", "c", "x y"}) {
			std::string p = dir_ / d;
			ASSERT_EQ(0, mkdir(p.c_str(), 0755));
		}
		struct statfs st;
		ASSERT_EQ(0, statfs(dir_.path().c_str(), &st));
		// Records the scratch file system's type so TypeNameFirstThenMagicNumber knows which magic
		// the fallback will see.
		magic_ = st.f_type;
	}

	// Runs FSInfoGetAll over the mount points and returns the records by
	// slot (empty records for empty slots); found receives the count.
	std::vector<FS_INFO> GetAll(const std::vector<std::string> &points, int *found)
	{
		SZ_LIST *list = KLIBCSzListAlloc(512);
		for (const std::string &p : points)
			EXPECT_GE(KLIBCSzListAppend(&list, p.c_str()), 0);
		// FSInfoGetAll returns the number of filled slots; the array has one slot per requested
		// point, in request order, with null for points it could not describe.
		FS_INFO **array = nullptr;
		*found = FSInfoGetAll(list, &array);
		std::vector<FS_INFO> out;
		if (array) {
			for (size_t i = 0; i < points.size(); i++) {
				// Null slots become zeroed records, so an empty slot reads as an empty
				// szMountPoint; each record is copied out before FSInfoFree releases it, and
				// FSInfoFree also takes the null slots.
				out.push_back(array[i] ? *array[i] : FS_INFO{});
				FSInfoFree(array[i]);
			}
			free(array);
		}
		KLIBCSzListFree(list);
		return out;
	}

	std::string Mounts(const std::string &text)
	{
		WriteFile(mounts_, text);
		return mounts_;
	}

	TempDir dir_;
	std::string mounts_ = dir_ / "mounts";
	// Declared after mounts_ because it is built from mounts_.
	TablePaths paths_{dir_ / "volumetab", mounts_};
	long magic_ = 0;
};

TEST_F(FsInfo, StateAndDeviceComeFromTheFirstMountEntry)
{
	const std::string a = dir_ / "a", b = dir_ / "b", c = dir_ / "c";
	// a appears twice; the request names it once, so the first entry (/dev/sda1, rw) must be the
	// one reported.
	Mounts("/dev/sda1 " + a + " ext4 rw,relatime 0 0\n" +
	       "/dev/sdb1 " + b + " ext4 ro,relatime 0 0\n" +
	       "/dev/sdc1 " + c + " ext4 rw,errors=remount-ro,corrupt 0 0\n" +
	       "/dev/sdz9 " + a + " ext4 ro 0 0\n"); // mounted over: the first entry describes it
	int found = 0;
	std::vector<FS_INFO> info = GetAll({a, b, c}, &found);
	ASSERT_EQ(3, found);
	EXPECT_STREQ("/dev/sda1", info[0].szDevice);
	EXPECT_EQ(a, info[0].szMountPoint);
	EXPECT_EQ(static_cast<uint32_t>(FS_STATE_RW), info[0].nState);
	EXPECT_EQ(static_cast<uint32_t>(FS_STATE_RO), info[1].nState);
	// The c entry's options begin with rw yet it is expected read-only, so the state depends on
	// more than the leading rw or ro option.
	EXPECT_EQ(static_cast<uint32_t>(FS_STATE_RO), info[2].nState);
}

TEST_F(FsInfo, TypeNameFirstThenMagicNumber)
{
	// The magic fallback cases below only hold on ext or tmpfs scratch space, so other file
	// systems stop the test here.
	ASSERT_TRUE(magic_ == kExtMagic || magic_ == kTmpfsMagic) << "scratch space on an unexpected file system";
	const std::string a = dir_ / "a";
	struct Case {
		const char *typeName;
		uint32_t code;
	};
	// Whatever the name says wins; unknown names fall back to the magic,
	// which for ext2/3/4 and tmpfs alike gives the ext3 code.
	const Case cases[] = {
		{"ext4", FS_TYPE_EXT4},
		{"ext3", FS_TYPE_EXT3},
		{"fuse.glusterfs", FS_TYPE_GLUSTERFS},
		{"fuse.gvfsd-fuse", FS_TYPE_GVFS},
		{"fuse.tavoarcvvfs", FS_TYPE_ARCVVFS},
		{"fuseblk.ntfs", FS_TYPE_NTFS},
		{"fuse.ntfs", FS_TYPE_NTFS},
		{"xfs", FS_TYPE_EXT3},
		{"EXT4", FS_TYPE_EXT3},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.typeName);
		// Same mount point in every case; only the type text changes, so each result shows how
		// that name alone maps to a code.
		Mounts("/dev/sda1 " + a + " " + c.typeName + " rw 0 0\n");
		int found = 0;
		std::vector<FS_INFO> info = GetAll({a}, &found);
		ASSERT_EQ(1, found);
		EXPECT_EQ(c.code, info[0].nFsType);
	}
}

TEST_F(FsInfo, EmptySlotsForMissingUnreadableUnknownAndAufs)
{
	const std::string a = dir_ / "a", b = dir_ / "b", gone = dir_ / "gone";
	// /proc is real and readable but its magic is not a data file system.
	Mounts(std::string("proc /proc proc rw 0 0\n") +
	       "none " + b + " aufs rw 0 0\n" +
	       "/dev/sdq1 " + gone + " ext4 rw 0 0\n" +
	       "/dev/sda1 " + a + " ext4 rw 0 0\n");
	int found = 0;
	// Five slots are asked for, but only a can be described: /proc has a non-data magic, b is
	// aufs, gone does not exist and c has no table entry. found is 1 while info still holds five
	// records.
	std::vector<FS_INFO> info = GetAll({"/proc", b, gone, dir_ / "c", a}, &found);
	ASSERT_EQ(1, found);
	for (int i : {0, 1, 2, 3})
		EXPECT_EQ('\0', info[i].szMountPoint[0]) << "slot " << i;
	EXPECT_EQ(a, info[4].szMountPoint);
}

TEST_F(FsInfo, SlotsFollowTheRequestOrderNotTheTableOrder)
{
	const std::string a = dir_ / "a", b = dir_ / "b", c = dir_ / "c", space = dir_ / "x y";
	// The request below uses the plain blank, so matching must undo the octal escape; slot 1
	// expects /dev/4.
	std::string escaped = dir_ / "x\\040y"; // the kernel writes blanks in mount points this way
	Mounts("/dev/1 " + a + " ext4 rw 0 0\n/dev/2 " + b + " ext4 rw 0 0\n/dev/3 " + c +
	       " ext4 rw 0 0\n/dev/4 " + escaped + " ext4 rw 0 0\n/dev/5 " + a + " ext4 rw 0 0\n");
	int found = 0;
	// a appears twice in the request: the second slot takes the second entry.
	std::vector<FS_INFO> info = GetAll({c, space, a, b, a}, &found);
	// Each table entry is used once: the first a takes /dev/1, the repeated a moves on to /dev/5.
	ASSERT_EQ(5, found);
	const char *devices[] = {"/dev/3", "/dev/4", "/dev/1", "/dev/2", "/dev/5"};
	for (int i = 0; i < 5; i++)
		EXPECT_STREQ(devices[i], info[i].szDevice) << "slot " << i;
}

TEST_F(FsInfo, SizesAreBlockSizeTimesBlocks)
{
	const std::string a = dir_ / "a";
	Mounts("/dev/sda1 " + a + " ext4 rw 0 0\n");
	int found = 0;
	std::vector<FS_INFO> info = GetAll({a}, &found);
	ASSERT_EQ(1, found);
	struct statvfs vfs;
	ASSERT_EQ(0, statvfs(a.c_str(), &vfs));
	// Only the total and the node count are stable on a busy disk.
	EXPECT_EQ(static_cast<uint64_t>(vfs.f_frsize) * vfs.f_blocks, info[0].ullTotal);
	EXPECT_EQ(static_cast<uint64_t>(vfs.f_files), info[0].ullTotalInodes);
	EXPECT_GT(info[0].ullAvail, 0u);
	EXPECT_LE(info[0].ullAvail, info[0].ullTotal);
	EXPECT_LE(info[0].ullFreeInodes, info[0].ullTotalInodes);

	const uint64_t avail = FSGetFsAvailSize(a.c_str());
	// Allows 64 MiB of drift between the two free-space readings.
	EXPECT_NEAR(static_cast<double>(static_cast<uint64_t>(vfs.f_frsize) * vfs.f_bavail),
		    static_cast<double>(avail), 64.0 * 1024 * 1024);
	EXPECT_EQ(0u, FSGetFsAvailSize((dir_ / "missing").c_str()));
	// A missing path or a null path both give 0 rather than an error code.
	EXPECT_EQ(0u, FSGetFsAvailSize(nullptr));
}

TEST_F(FsInfo, GetOneMountPoint)
{
	const std::string a = dir_ / "a";
	Mounts("/dev/sda1 " + a + " ext4 ro 0 0\n");
	FS_INFO *info = nullptr;
	ASSERT_EQ(1, FSInfoGet(a.c_str(), &info));
	ASSERT_NE(nullptr, info);
	EXPECT_STREQ("/dev/sda1", info->szDevice);
	EXPECT_EQ(static_cast<uint32_t>(FS_STATE_RO), info->nState);
	FSInfoFree(info);

	// A directory that is not a mount point.
	info = reinterpret_cast<FS_INFO *>(&info);
	// info was pointed at itself just before, so the nullptr check proves FSInfoGet clears its
	// output when no entry matches.
	EXPECT_EQ(0, FSInfoGet((dir_ / "b").c_str(), &info));
	EXPECT_EQ(nullptr, info);
	// A mount point given with a trailing slash is not the same text.
	EXPECT_EQ(0, FSInfoGet((a + "/").c_str(), &info));

	// Bad arguments give -1, which keeps them apart from the 0 of "not mounted".
	EXPECT_EQ(-1, FSInfoGet(nullptr, &info));
	EXPECT_EQ(-1, FSInfoGet(a.c_str(), nullptr));
	FSInfoFree(nullptr);
}

TEST_F(FsInfo, FailuresClearTheArray)
{
	SZ_LIST *list = KLIBCSzListAlloc(512);
	ASSERT_GE(KLIBCSzListAppend(&list, "/"), 0);
	// array starts as a non-null junk value so the test can see each failure reset it; SetUp never
	// writes mounts_, so the table file is absent here.
	FS_INFO **array = reinterpret_cast<FS_INFO **>(&list);
	// No mount table.
	EXPECT_EQ(-1, FSInfoGetAll(list, &array));
	EXPECT_EQ(nullptr, array);
	array = reinterpret_cast<FS_INFO **>(&list);
	EXPECT_EQ(-1, FSInfoGetAll(nullptr, &array));
	EXPECT_EQ(nullptr, array);
	EXPECT_EQ(-1, FSInfoGetAll(list, nullptr));
	FS_INFO *one = nullptr;
	EXPECT_EQ(-1, FSInfoGet("/", &one));
	KLIBCSzListFree(list);
}

TEST_F(FsInfo, PathEnumFiltersByPrefixAndState)
{
	// /volume1 is listed twice and both copies are expected back; /volume4's "defaults" is neither
	// rw nor ro, so only the zero-flag filters keep it; the aufs entry is dropped in every case,
	// even with no filter.
	Mounts("/dev/root / ext4 rw 0 0\n"
	       "/dev/md2 /volume1 ext4 rw,relatime 0 0\n"
	       "/dev/sdq1 /volumeUSB1/usbshare vfat rw 0 0\n"
	       "/dev/md3 /volume2 ext4 ro,relatime 0 0\n"
	       "none /volume3/@appstore aufs rw 0 0\n"
	       "/dev/md4 /volume4 ext4 defaults 0 0\n"
	       "/dev/md2 /volume1 ext4 rw 0 0\n");
	struct Case {
		const char *name;
		const char *prefix;
		uint32_t flags;
		bool noFilter;
		std::vector<std::string> paths;
	};
	const Case cases[] = {
		{"rw volumes", "/volume", FS_PATH_RW, false, {"/volume1", "/volumeUSB1/usbshare", "/volume1"}},
		{"ro volumes", "/volume", FS_PATH_RO, false, {"/volume2"}},
		{"rw and ro", "/volume", FS_PATH_RW | FS_PATH_RO, false,
		 {"/volume1", "/volumeUSB1/usbshare", "/volume2", "/volume1"}},
		{"any state", "/volume", 0, false,
		 {"/volume1", "/volumeUSB1/usbshare", "/volume2", "/volume4", "/volume1"}},
		{"no prefix", nullptr, FS_PATH_RO, false, {"/volume2"}},
		{"no filter", nullptr, 0, true,
		 {"/", "/volume1", "/volumeUSB1/usbshare", "/volume2", "/volume4", "/volume1"}},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.name);
		SZ_LIST *list = KLIBCSzListAlloc(0);
		// A first entry is put in beforehand to show FSPathEnum appends to the list instead of
		// replacing it; results are read from index 1 on.
		ASSERT_GE(KLIBCSzListAppend(&list, "kept"), 0);
		FS_PATH_FILTER filter = {c.prefix, c.flags};
		ASSERT_EQ(0, FSPathEnum(c.noFilter ? nullptr : &filter, &list));
		std::vector<std::string> got;
		for (int i = 1; i < list->count; i++)
			got.push_back(KLIBCSzListGet(list, i));
		EXPECT_STREQ("kept", KLIBCSzListGet(list, 0)); // appended, not replaced
		EXPECT_EQ(c.paths, got);
		KLIBCSzListFree(list);
	}
}

TEST_F(FsInfo, PathEnumRefusesMissingListAndTable)
{
	SZ_LIST *none = nullptr;
	EXPECT_EQ(-1, FSPathEnum(nullptr, nullptr));
	EXPECT_EQ(-1, FSPathEnum(nullptr, &none));
	SZ_LIST *list = KLIBCSzListAlloc(0);
	{
		// For this scope the mount table points at a file that does not exist; afterwards the list
		// must still be empty, so a failed enumeration adds nothing.
		TablePaths missing(dir_ / "volumetab", dir_ / "no-mounts");
		EXPECT_EQ(-1, FSPathEnum(nullptr, &list));
	}
	EXPECT_EQ(0, list->count);
	KLIBCSzListFree(list);
}

} // namespace
