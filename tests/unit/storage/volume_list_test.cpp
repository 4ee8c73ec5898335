// The volume information list: building records from table rows, the
// enumerations' selection, order and error codes, and the sort. Here the
// volumes are not mounted (their mount points do not exist on this machine);
// mounted volumes and cluster bricks are covered inside the appliance.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "storage.h"
#include "unit/storage/storage_test_util.h"

namespace {

using storage_test::TablePaths;
using storage_test::TempDir;
using storage_test::WriteFile;

// Walks the pNext chain and collects mount points in list order, so order can be compared as a
// vector.
std::vector<std::string> MountPoints(const VOL_INFO *list)
{
	std::vector<std::string> out;
	for (; list; list = list->pNext)
		out.push_back(list->szMountPoint);
	return out;
}

// Builds a table row whose device path is "/dev/for" plus the mount point; for example, "/volume1"
// becomes "/dev/for/volume1", which is checked later. The status defaults to normal, with no task
// and an internal container.
VOLTAB_ROW Row(const char *mnt, uint32_t location, uint32_t status = VOL_STATUS_NORMAL)
{
	VOLTAB_ROW row{};
	snprintf(row.szDevicePath, sizeof(row.szDevicePath), "/dev/for%s", mnt);
	snprintf(row.szMountPoint, sizeof(row.szMountPoint), "%s", mnt);
	row.nStatus = status;
	row.nTask = VOL_TASK_NONE;
	row.nContainer = VOL_CNR_INTERNAL;
	row.nLocation = location;
	return row;
}

// Links rows in the given order.
VOLTAB_ROW *Link(std::vector<VOLTAB_ROW> &rows)
{
	// Chains the rows in vector order. The returned head points into the vector, so the vector
	// must outlive the chain and must not grow. The last row's pNext stays null from
	// value-initialisation in Row, and an empty vector gives null.
	for (size_t i = 0; i + 1 < rows.size(); i++)
		rows[i].pNext = &rows[i + 1];
	return rows.empty() ? nullptr : &rows[0];
}

// Each test's TablePaths redirects the volume table to table_ and the mount table to an empty
// file, so no volume appears mounted. dir_ must be declared before table_ and paths_, because both
// are initialised from it.
class VolumeList : public ::testing::Test {
protected:
	void SetUp() override
	{
		KLIBCErrSet(0, nullptr, 0);
		WriteFile(dir_ / "mounts", ""); // nothing mounted
	}

	TempDir dir_;
	std::string table_ = dir_ / "volumetab";
	TablePaths paths_{table_, dir_ / "mounts"};
};

TEST_F(VolumeList, RecordsFromRowsInReverseOrderBehindTheCallersList)
{
	std::vector<VOLTAB_ROW> rows = {Row("/volume1", VOL_LOC_INTERNAL, VOL_STATUS_CRASHED),
					Row("/volumeX2", VOL_LOC_EUNIT),
					Row("/volumeUSB3/usbshare1-1", VOL_LOC_USB)};
	rows[1].nContainer = VOL_CNR_EUNIT;

	// A caller-owned record already in the list. It is freed together with the new records at the
	// end of the test.
	auto *existing = static_cast<VOL_INFO *>(calloc(1, sizeof(VOL_INFO)));
	snprintf(existing->szMountPoint, sizeof(existing->szMountPoint), "/volume9");
	VOL_INFO *list = existing;
	// New records are linked after the existing head, in reverse row order. Volume numbers come
	// from the mount point: USB3 gives 3 and X2 gives 2.
	ASSERT_EQ(0, VolumeVolInfoListByTab(&list, Link(rows), FALSE, FALSE));
	ASSERT_EQ(existing, list);
	ASSERT_EQ((std::vector<std::string>{"/volume9", "/volumeUSB3/usbshare1-1", "/volumeX2", "/volume1"}),
		  MountPoints(list));

	const VOL_INFO *usb = list->pNext, *eunit = usb->pNext, *internal = eunit->pNext;
	EXPECT_EQ(3, usb->nVolNum);
	EXPECT_EQ(VOL_TYPE_USB, usb->nPathType);
	EXPECT_EQ(2, eunit->nVolNum);
	EXPECT_EQ(VOL_TYPE_EUNIT, eunit->nPathType);
	EXPECT_EQ(static_cast<uint32_t>(VOL_CNR_EUNIT), eunit->nContainer);
	EXPECT_STREQ("/dev/for/volume1", internal->szDevicePath);
	// Since nothing is mounted, every new record has file system type -1, zero sizes and both
	// flags cleared.
	for (const VOL_INFO *v = list->pNext; v; v = v->pNext) {
		SCOPED_TRACE(v->szMountPoint);
		EXPECT_EQ(0, v->bMounted);
		EXPECT_EQ(0, v->bWritable);
		EXPECT_EQ(-1, v->nFsType);
		EXPECT_EQ(0u, v->ullAvail);
		EXPECT_EQ(0u, v->ullTotal);
	}
	VolumeVolInfoListFree(list);
	// Freeing a null list is expected to do nothing.
	VolumeVolInfoListFree(nullptr);
}

TEST_F(VolumeList, LongTableTextsAreCutTo31Characters)
{
	std::vector<VOLTAB_ROW> rows = {Row("/volume1", VOL_LOC_INTERNAL)};
	snprintf(rows[0].szDevicePath, sizeof(rows[0].szDevicePath), "/dev/%s", std::string(100, 'd').c_str());
	VOL_INFO *list = nullptr;
	ASSERT_EQ(0, VolumeVolInfoListByTab(&list, Link(rows), FALSE, FALSE));
	// "/dev/" plus 100 'd' characters is cut to its first 31 characters.
	EXPECT_EQ(("/dev/" + std::string(100, 'd')).substr(0, 31), list->szDevicePath);
	VolumeVolInfoListFree(list);
}

TEST_F(VolumeList, FirstOnlyStopsAfterOneRecord)
{
	std::vector<VOLTAB_ROW> rows = {Row("/volume4", VOL_LOC_INTERNAL), Row("/volume3", VOL_LOC_INTERNAL)};
	VOL_INFO *list = nullptr;
	// With first-only set, only the first row of the chain becomes a record.
	ASSERT_EQ(0, VolumeVolInfoListByTab(&list, Link(rows), TRUE, FALSE));
	EXPECT_EQ((std::vector<std::string>{"/volume4"}), MountPoints(list));
	VolumeVolInfoListFree(list);
}

TEST_F(VolumeList, OneRowThatIsNotAVolumeFailsTheWholeCall)
{
	std::vector<VOLTAB_ROW> rows = {Row("/volume1", VOL_LOC_INTERNAL), Row("/srv/data", VOL_LOC_INTERNAL),
					Row("/volume2", VOL_LOC_INTERNAL)};
	auto *existing = static_cast<VOL_INFO *>(calloc(1, sizeof(VOL_INFO)));
	VOL_INFO *list = existing;
	// "/srv/data" is not a volume path, so the call returns -1. Records from valid rows before or
	// after it are not linked either.
	EXPECT_EQ(-1, VolumeVolInfoListByTab(&list, Link(rows), FALSE, FALSE));
	EXPECT_EQ(existing, list);
	EXPECT_EQ(nullptr, existing->pNext); // nothing of this call was linked
	VolumeVolInfoListFree(list);

	// A null list pointer is rejected with KERR_BAD_PARAM.
	EXPECT_EQ(-1, VolumeVolInfoListByTab(nullptr, Link(rows), FALSE, FALSE));
	EXPECT_EQ(KERR_BAD_PARAM, KLIBCErrGet());
}

TEST_F(VolumeList, SortByVolumeNumber)
{
	// The cases cover an empty list, a single record, duplicates, zero and negative numbers. The
	// result must be in ascending order.
	const std::vector<std::vector<int>> cases = {
		{}, {5}, {2, 1}, {1, 2, 3}, {3, 2, 1}, {2, 1, 1}, {7, 3, 9, 1, 3, 0, -2}, {4, 4, 4},
	};
	for (const std::vector<int> &nums : cases) {
		SCOPED_TRACE(::testing::PrintToString(nums));
		VOL_INFO *head = nullptr;
		// Pushing onto the front while walking the numbers backwards leaves the list in the order
		// written in the case.
		for (auto it = nums.rbegin(); it != nums.rend(); ++it) {
			auto *v = static_cast<VOL_INFO *>(calloc(1, sizeof(VOL_INFO)));
			v->nVolNum = *it;
			snprintf(v->szMountPoint, sizeof(v->szMountPoint), "/volume%d", *it);
			v->pNext = head;
			head = v;
		}
		// The sort may change which record is first, so its return value becomes the head.
		head = VolumeVolInfoListSort(head);
		std::vector<int> got;
		for (VOL_INFO *v = head; v; v = v->pNext) {
			got.push_back(v->nVolNum);
			// A record moves whole.
			EXPECT_EQ("/volume" + std::to_string(v->nVolNum), v->szMountPoint);
		}
		std::vector<int> want = nums;
		std::sort(want.begin(), want.end());
		EXPECT_EQ(want, got);
		VolumeVolInfoListFree(head);
	}
}

// Six rows: internal /volume2 and /volume1, expansion unit /volumeX1, two USB shares and one eSATA
// share, deliberately not in number order.
constexpr char kTable[] = "/dev/md2 /volume2 normal none loc-internal cnr-internal\n"
			  "/dev/sdq1 /volumeUSB1/usbshare normal none loc-usb cnr-other\n"
			  "/dev/md1 /volume1 normal none loc-internal cnr-internal\n"
			  "/dev/sdr1 /volumeSATA1/satashare normal none loc-esata cnr-other\n"
			  "/dev/md5 /volumeX1 normal none loc-eunit cnr-eunit\n"
			  "/dev/sds1 /volumeUSB2/usbshare normal none loc-usb cnr-other\n";

TEST_F(VolumeList, InternalEnumerationSortsAndClearsTheCode)
{
	WriteFile(table_, kTable);
	// A nonzero code is set first, to show that a successful enumeration resets it to 0.
	KLIBCErrSet(0x4200, "earlier", 1);
	// Only the internal and expansion-unit rows appear, sorted by volume number: 1, 1, 2.
	VOL_INFO *list = VolumeMountVolInfoEnum(FALSE, FALSE);
	std::vector<std::string> got = MountPoints(list);
	// Volume numbers 1, 1, 2: the two number-1 volumes may come either way.
	ASSERT_EQ(3u, got.size());
	EXPECT_EQ("/volume2", got[2]);
	EXPECT_TRUE((got[0] == "/volume1" && got[1] == "/volumeX1") || (got[0] == "/volumeX1" && got[1] == "/volume1"));
	EXPECT_EQ(0, KLIBCErrGet());
	VolumeVolInfoListFree(list);
}

TEST_F(VolumeList, InternalEnumerationErrorCodes)
{
	// No table: an empty list, and the code says it is not a failure.
	KLIBCErrSet(0x4200, "earlier", 1);
	// The table file has not been written yet in this test.
	EXPECT_EQ(nullptr, VolumeMountVolInfoEnum(FALSE, FALSE));
	EXPECT_EQ(0, KLIBCErrGet());

	// A mount point that is not a volume path empties the enumeration.
	WriteFile(table_, std::string(kTable) + "/dev/md9 /srv/data normal none loc-internal cnr-internal\n");
	EXPECT_EQ(nullptr, VolumeMountVolInfoEnum(FALSE, FALSE));
	EXPECT_EQ(STORAGE_ERR_VOL_INFO, KLIBCErrGet());
	// The failure also records the name of the enumeration function as its error location.
	EXPECT_STREQ("volume_mount_vol_info_enum", KLIBCErrorGetFile());
}

TEST_F(VolumeList, AllEnumerationByMask)
{
	WriteFile(table_, kTable);
	struct Case {
		int mask;
		BOOL firstOnly;
		std::vector<std::string> want; // "/volume1|/volumeX1" for either order of the two
	};
	const Case cases[] = {
		// The table reader reverses the lines and building reverses the
		// rows again: external volumes come in table order.
		{VOL_LOC_USB, FALSE, {"/volumeUSB1/usbshare", "/volumeUSB2/usbshare"}},
		{VOL_LOC_ESATA, FALSE, {"/volumeSATA1/satashare"}},
		{VOL_LOC_USB | VOL_LOC_ESATA, FALSE,
		 {"/volumeUSB1/usbshare", "/volumeSATA1/satashare", "/volumeUSB2/usbshare"}},
		{0, FALSE, {"/volume1|/volumeX1", "/volume1|/volumeX1", "/volume2"}},
		{VOL_LOC_EUNIT, FALSE, {"/volume1|/volumeX1", "/volume1|/volumeX1", "/volume2"}},
		{15, FALSE,
		 {"/volume1|/volumeX1", "/volume1|/volumeX1", "/volume2", "/volumeUSB1/usbshare", "/volumeSATA1/satashare",
		  "/volumeUSB2/usbshare"}},
		// The first record of each part is built from the last matching line.
		{15, TRUE, {"/volumeX1", "/volumeUSB2/usbshare"}},
	};
	// Mask 0 and the expansion-unit mask both yield only the internal part. Where both parts are
	// selected, internal records come before external ones.
	for (const Case &c : cases) {
		SCOPED_TRACE(::testing::Message() << "mask " << c.mask << " first " << c.firstOnly);
		VOL_INFO *list = VolumeMountVolAllEnum(c.firstOnly, c.mask, FALSE);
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
}

TEST_F(VolumeList, ExternalFailureKeepsTheInternalPart)
{
	// "/mnt/usb" is not a volume path, so only the external part fails. The three internal records
	// are kept, with /volume2 last by number.
	WriteFile(table_, std::string(kTable) + "/dev/sdt1 /mnt/usb normal none loc-usb cnr-other\n");
	VOL_INFO *list = VolumeMountVolAllEnum(FALSE, VOL_LOC_INTERNAL | VOL_LOC_USB, FALSE);
	std::vector<std::string> got = MountPoints(list);
	ASSERT_EQ(3u, got.size()) << ::testing::PrintToString(got);
	EXPECT_EQ("/volume2", got[2]);
	VolumeVolInfoListFree(list);
}

} // namespace
