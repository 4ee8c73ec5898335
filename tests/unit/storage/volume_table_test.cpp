// The volume table reader: line parsing, filter decisions and row order.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <string>
#include <vector>

#include "storage.h"
#include "unit/storage/storage_test_util.h"

namespace {

using storage_test::TablePaths;
using storage_test::TempDir;
using storage_test::WriteFile;

// SetUp clears the recorded error so that every test starts from 0. The assertions that no parse
// error was recorded depend on this.
class VolumeTable : public ::testing::Test {
protected:
	void SetUp() override { KLIBCErrSet(0, nullptr, 0); }

	// Reads the table text through VolumeTableEnum; the rows come back in
	// list order.
	int Enum(const std::string &text, std::vector<VOLTAB_ROW> *rows, const VOLTAB_FILTER *filter = nullptr)
	{
		// Each call overwrites the table file, so one test can enumerate several table texts in
		// turn.
		WriteFile(table_, text);
		VOLTAB_ROW *head = nullptr;
		const int rc = VolumeTableEnum(&head, filter);
		// Each row is copied into the vector before VolumeTableFree releases the list, so the test
		// can read the rows after the list is gone.
		for (VOLTAB_ROW *r = head; r; r = r->pNext)
			rows->push_back(*r);
		VolumeTableFree(head);
		return rc;
	}

	TempDir dir_;
	// table_ is built from dir_, so dir_ must stay declared above it; members are initialized in
	// declaration order.
	std::string table_ = dir_ / "volumetab";
	TablePaths paths_{table_, dir_ / "mounts"};
};

std::vector<std::string> MountPoints(const std::vector<VOLTAB_ROW> &rows)
{
	std::vector<std::string> out;
	for (const VOLTAB_ROW &r : rows)
		out.push_back(r.szMountPoint);
	return out;
}

// A line becomes a row only when it has exactly six fields separated by blanks or tabs. The
// five-field line, the seven-field line and the empty line are dropped. The last line needs no
// newline. The list is newest first: "/volume2", read last, is rows[0].
TEST_F(VolumeTable, BadLinesAreSkippedAndRowsComeInReverseFileOrder)
{
	std::vector<VOLTAB_ROW> rows;
	ASSERT_EQ(0, Enum("/dev/vg1/volume_1 /volume1 normal none loc-internal cnr-internal\n"
			  "/dev/vg1/volume_9 /volume9 normal none loc-internal\n"           // five fields
			  "\n"                                                             // empty
			  "/dev/sdq1 /volumeUSB1/usbshare normal none loc-usb cnr-other extra\n" // seven
			  "/dev/md3\t/volume2   crashed building  loc-eunit cnr-cross", // tabs, blanks, no newline
			  &rows));
	ASSERT_EQ((std::vector<std::string>{"/volume2", "/volume1"}), MountPoints(rows));

	EXPECT_STREQ("/dev/md3", rows[0].szDevicePath);
	EXPECT_EQ(VOL_STATUS_CRASHED, rows[0].nStatus);
	EXPECT_EQ(VOL_TASK_BUILDING, rows[0].nTask);
	EXPECT_EQ(static_cast<uint32_t>(VOL_LOC_EUNIT), rows[0].nLocation);
	EXPECT_EQ(static_cast<uint32_t>(VOL_CNR_CROSS), rows[0].nContainer);

	EXPECT_STREQ("/dev/vg1/volume_1", rows[1].szDevicePath);
	EXPECT_EQ(VOL_STATUS_NORMAL, rows[1].nStatus);
	EXPECT_EQ(VOL_TASK_NONE, rows[1].nTask);
	EXPECT_EQ(static_cast<uint32_t>(VOL_LOC_INTERNAL), rows[1].nLocation);
	EXPECT_EQ(static_cast<uint32_t>(VOL_CNR_INTERNAL), rows[1].nContainer);
	// Skipped short and long lines are not parse errors.
	EXPECT_EQ(0, KLIBCErrGet());
}

// Status and task words are matched case-sensitively, and any other word gives normal and none.
// "Crashed" and "degraded" both read as normal. A container word that does not match exactly, such
// as "CNR-CROSS", becomes VOL_CNR_OTHER.
TEST_F(VolumeTable, WordsAreComparedExactly)
{
	struct Case {
		const char *status, *task, *location, *container;
		uint32_t nStatus, nTask, nLocation, nContainer;
	};
	const Case cases[] = {
		{"crashed", "building", "loc-internal", "cnr-internal", VOL_STATUS_CRASHED, VOL_TASK_BUILDING,
		 VOL_LOC_INTERNAL, VOL_CNR_INTERNAL},
		{"Crashed", "Building", "loc-eunit", "cnr-eunit", VOL_STATUS_NORMAL, VOL_TASK_NONE, VOL_LOC_EUNIT,
		 VOL_CNR_EUNIT},
		{"degraded", "none", "loc-usb", "cnr-cross", VOL_STATUS_NORMAL, VOL_TASK_NONE, VOL_LOC_USB,
		 VOL_CNR_CROSS},
		{"normal", "none", "loc-esata", "cnr-other", VOL_STATUS_NORMAL, VOL_TASK_NONE, VOL_LOC_ESATA,
		 VOL_CNR_OTHER},
		{"normal", "none", "loc-esata", "CNR-CROSS", VOL_STATUS_NORMAL, VOL_TASK_NONE, VOL_LOC_ESATA,
		 VOL_CNR_OTHER},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(std::string(c.status) + " " + c.task + " " + c.location + " " + c.container);
		std::vector<VOLTAB_ROW> rows;
		ASSERT_EQ(0, Enum(std::string("/dev/x /volume1 ") + c.status + " " + c.task + " " + c.location + " " +
					  c.container + "\n",
				  &rows));
		ASSERT_EQ(1u, rows.size());
		EXPECT_EQ(c.nStatus, rows[0].nStatus);
		EXPECT_EQ(c.nTask, rows[0].nTask);
		EXPECT_EQ(c.nLocation, rows[0].nLocation);
		EXPECT_EQ(c.nContainer, rows[0].nContainer);
	}
}

// A location word has no fallback. The whole line is dropped and STORAGE_ERR_VOLTAB is recorded
// against "volume_table_enum", yet the call still returns 0 and keeps the lines before and after
// it.
TEST_F(VolumeTable, UnknownLocationSkipsTheLineAndRecordsTheParseError)
{
	for (const char *word : {"loc-nas", "LOC-USB", "loc-usb2"}) {
		SCOPED_TRACE(word);
		KLIBCErrSet(0, nullptr, 0);
		std::vector<VOLTAB_ROW> rows;
		ASSERT_EQ(0, Enum(std::string("/dev/a /volume1 normal none loc-internal cnr-internal\n"
					      "/dev/b /volume2 normal none ") +
					  word + " cnr-internal\n/dev/c /volume3 normal none loc-internal cnr-internal\n",
				  &rows));
		EXPECT_EQ((std::vector<std::string>{"/volume3", "/volume1"}), MountPoints(rows));
		EXPECT_EQ(STORAGE_ERR_VOLTAB, KLIBCErrGet());
		EXPECT_STREQ("volume_table_enum", KLIBCErrorGetFile());
	}
}

// Each field is cut to its first 127 characters, so the 205-character device path and the
// 209-character mount point both come back truncated.
TEST_F(VolumeTable, LongFieldsAreCutTo127Characters)
{
	const std::string dev = "/dev/" + std::string(200, 'd');
	const std::string mnt = "/volume1/" + std::string(200, 'm');
	std::vector<VOLTAB_ROW> rows;
	ASSERT_EQ(0, Enum(dev + " " + mnt + " normal none loc-internal cnr-internal\n", &rows));
	ASSERT_EQ(1u, rows.size());
	EXPECT_EQ(dev.substr(0, 127), rows[0].szDevicePath);
	EXPECT_EQ(mnt.substr(0, 127), rows[0].szMountPoint);
}

// Scripted filter: each call returns the next decision and removes it from the front of the
// vector. The number of decisions consumed is therefore the number of rows the filter saw.
int CountingFilter(const VOLTAB_ROW *, void *data)
{
	auto *script = static_cast<std::vector<int> *>(data);
	const int decision = script->front();
	script->erase(script->begin());
	return decision;
}

constexpr char kFourVolumes[] = "/dev/a /volume1 normal none loc-internal cnr-internal\n"
				"/dev/b /volume2 normal none loc-internal cnr-internal\n"
				"/dev/c /volume3 normal none loc-internal cnr-internal\n"
				"/dev/d /volume4 normal none loc-internal cnr-internal\n";

// The decisions are: 0 keeps the row, 1 drops it, 2 keeps it and stops reading, and 3 aborts with
// -1 and no rows. Trace of "stop at third", {0,1,2,0}: volume1 is kept, volume2 is dropped,
// volume3 is kept and reading stops. That makes three calls and yields volume3, volume1.
TEST_F(VolumeTable, FilterDecisions)
{
	struct Case {
		const char *name;
		std::vector<int> decisions;
		int rc;
		std::vector<std::string> kept;
		size_t calls; // rows the filter saw
	};
	const Case cases[] = {
		{"keep all", {0, 0, 0, 0}, 0, {"/volume4", "/volume3", "/volume2", "/volume1"}, 4},
		{"drop some", {1, 0, 1, 0}, 0, {"/volume4", "/volume2"}, 4},
		{"stop at first", {2, 0, 0, 0}, 0, {"/volume1"}, 1},
		{"stop at third", {0, 1, 2, 0}, 0, {"/volume3", "/volume1"}, 3},
		{"abort", {0, 0, 3, 0}, -1, {}, 3},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.name);
		std::vector<int> script = c.decisions;
		VOLTAB_FILTER filter = {CountingFilter, &script};
		std::vector<VOLTAB_ROW> rows;
		EXPECT_EQ(c.rc, Enum(kFourVolumes, &rows, &filter));
		EXPECT_EQ(c.kept, MountPoints(rows));
		EXPECT_EQ(c.calls, c.decisions.size() - script.size());
	}
}

// Script {0,3}: the first row is kept and the second aborts. The row already kept is not handed
// back, and the caller's head still points at the sentinel.
TEST_F(VolumeTable, AbortLeavesTheHeadUntouched)
{
	WriteFile(table_, kFourVolumes);
	std::vector<int> script = {0, 3};
	VOLTAB_FILTER filter = {CountingFilter, &script};
	VOLTAB_ROW sentinel{};
	VOLTAB_ROW *head = &sentinel;
	EXPECT_EQ(-1, VolumeTableEnum(&head, &filter));
	EXPECT_EQ(&sentinel, head);
}

// The filter reads an int32_t mask through its data pointer and keeps a row whose nLocation bit is
// set in it. A mask of 0 keeps nothing, and -1 sets every bit and keeps all four rows, newest
// first.
TEST_F(VolumeTable, LocationFilterSelectsByMask)
{
	const std::string text = "/dev/a /volume1 normal none loc-internal cnr-internal\n"
				 "/dev/b /volumeX1 normal none loc-eunit cnr-eunit\n"
				 "/dev/c /volumeUSB1/usbshare normal none loc-usb cnr-other\n"
				 "/dev/d /volumeSATA1/satashare normal none loc-esata cnr-other\n";
	struct Case {
		int32_t mask;
		std::vector<std::string> kept;
	};
	const Case cases[] = {
		{0, {}},
		{VOL_LOC_INTERNAL, {"/volume1"}},
		{VOL_LOC_INTERNAL | VOL_LOC_EUNIT, {"/volumeX1", "/volume1"}},
		{VOL_LOC_USB, {"/volumeUSB1/usbshare"}},
		{VOL_LOC_USB | VOL_LOC_ESATA, {"/volumeSATA1/satashare", "/volumeUSB1/usbshare"}},
		{-1, {"/volumeSATA1/satashare", "/volumeUSB1/usbshare", "/volumeX1", "/volume1"}},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.mask);
		int32_t mask = c.mask;
		VOLTAB_FILTER filter = {VolumeTableLocationFilter, &mask};
		std::vector<VOLTAB_ROW> rows;
		ASSERT_EQ(0, Enum(text, &rows, &filter));
		EXPECT_EQ(c.kept, MountPoints(rows));
	}

	VOLTAB_ROW row{};
	row.nLocation = VOL_LOC_USB;
	// A null row aborts. A null mask pointer is read as mask 0, so the USB row is dropped.
	EXPECT_EQ(VOLTAB_FILTER_ABORT, VolumeTableLocationFilter(nullptr, nullptr));
	EXPECT_EQ(VOLTAB_FILTER_DROP, VolumeTableLocationFilter(&row, nullptr)); // null mask counts as 0
}

TEST_F(VolumeTable, MissingTableMeansNoVolumes)
{
	// Neither a missing file nor a directory in its place is a table.
	for (bool asDirectory : {false, true}) {
		SCOPED_TRACE(asDirectory);
		// The first pass runs before anything has written the table, so the file does not exist
		// yet. The second pass puts a directory at that path.
		if (asDirectory) {
			ASSERT_EQ(0, mkdir(table_.c_str(), 0755));
		}
		VOLTAB_ROW sentinel{};
		VOLTAB_ROW *head = &sentinel;
		EXPECT_EQ(0, VolumeTableEnum(&head, nullptr));
		EXPECT_EQ(&sentinel, head);
	}
}

TEST_F(VolumeTable, NullHeadIsRefused)
{
	// A null head pointer is refused before the table is read.
	EXPECT_EQ(-1, VolumeTableEnum(nullptr, nullptr));
	EXPECT_EQ(KERR_BAD_PARAM, KLIBCErrGet());
}

TEST_F(VolumeTable, LongLinesAreReadInPiecesAndNeverMisparsed)
{
	// A line of more than 1023 bytes reaches the parser as pieces; none of
	// them may pass for a row, and the lines around it still count.
	const std::string padding(1100, 'p');
	std::vector<VOLTAB_ROW> rows;
	// "/dev/b /volume2 " is 16 bytes long, so the first 1023-byte piece holds those two fields and
	// 1007 'p's, which makes three fields. The rest holds 93 'p's and three words, which makes
	// four fields. Neither piece has the six fields a row needs.
	ASSERT_EQ(0, Enum("/dev/a /volume1 normal none loc-internal cnr-internal\n/dev/b /volume2 " + padding +
				  " none loc-internal cnr-internal\n/dev/c /volume3 normal none loc-internal cnr-internal\n",
			  &rows));
	EXPECT_EQ((std::vector<std::string>{"/volume3", "/volume1"}), MountPoints(rows));
}

} // namespace
