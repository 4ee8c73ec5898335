// The list of an update directory's boot-image files for the migration copy.
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "boot_backup.h"
#include "support/syslog_capture.h"
#include "support/temp_dir.h"
#include "system_patch_file_get.h"

namespace {

class PatchFiles : public ::testing::Test {
protected:
	void SetUp() override
	{
		ASSERT_FALSE(tmp_.path().empty());
		dir_ = tmp_.path();
		vos::test::ClearSyslog();
	}

	// Creates a file whose content is its own name. The temporary stream is closed at the end of
	// the statement, so the data is on disk before any listing runs.
	void Touch(const std::string &name) { std::ofstream(dir_ + "/" + name) << name; }

	// The names listed, sorted, or the result code as a one-item list.
	std::vector<std::string> List(size_t slots, size_t cbSize = 0, int *pnRet = nullptr)
	{
		// A zero cbSize means whole slots, so List(32) passes 32 * TAVO_PATCH_NAME_SLOT bytes. A
		// nonzero cbSize is passed as given and may cover part of a slot.
		const size_t cbGiven = cbSize ? cbSize : slots * TAVO_PATCH_NAME_SLOT;
		// Two extra slots of 0x7f guard bytes follow the size given, so the loop below sees any
		// byte written at or past cbGiven.
		std::vector<char> buf(cbGiven + 2 * TAVO_PATCH_NAME_SLOT, '\x7f');
		// Views the bytes as the array of fixed-width name slots that system_patch_file_get fills.
		auto *rgNames = reinterpret_cast<char(*)[TAVO_PATCH_NAME_SLOT]>(buf.data());
		int nCount = -1;
		int nRet = system_patch_file_get(dir_.c_str(), rgNames, cbGiven, &nCount);
		if (pnRet)
			*pnRet = nRet;
		// Nothing is written past the size given.
		for (size_t i = cbGiven; i < buf.size(); ++i)
			EXPECT_EQ(buf[i], '\x7f') << "byte " << i << " written beyond the array";
		std::vector<std::string> names;
		// On a nonzero result the list is empty, and the caller sees the code only through pnRet.
		if (nRet != 0)
			return names;
		for (int i = 0; i < nCount; ++i)
			names.emplace_back(rgNames[i]);
		// Sorting makes the comparisons independent of the order in which the names are listed.
		std::sort(names.begin(), names.end());
		return names;
	}

	vos::test::TempDir tmp_{"patchfiles"};
	std::string dir_;
};

TEST_F(PatchFiles, ListsRegularFilesExceptTheExcludedNames)
{
	for (const char *name : {"zImage", "rd.gz", "VERSION", "grub_cksum.tavo", "hda1.tgz", "indexdb.txz",
	                         "tavohdpack_img.txz", "checksum.tavo", "Kestrala.sig", "RedBoot.msys", "-x.bin"})
		Touch(name);
	// A subdirectory and a symbolic link: neither appears in the expected list.
	ASSERT_EQ(mkdir((dir_ + "/packages").c_str(), 0755), 0);
	ASSERT_EQ(symlink("zImage", (dir_ + "/link").c_str()), 0);
	// One character too long for a slot with its terminator.
	Touch(std::string(64, 'n'));
	Touch(std::string(63, 'm'));

	int nRet = -99;
	// Of the names created, only these six are expected. The 63-character name, which fits a slot
	// with its terminator, is kept, and the 64-character one is left out. Sorting puts '-' before
	// the capitals, and the capitals before the lower-case names.
	EXPECT_EQ(List(32, 0, &nRet), (std::vector<std::string>{"-x.bin", "VERSION", "grub_cksum.tavo",
	                                                       std::string(63, 'm'), "rd.gz", "zImage"}));
	EXPECT_EQ(nRet, 0);
}

TEST_F(PatchFiles, FullArray)
{
	for (int i = 0; i < 33; ++i)
		Touch("f" + std::to_string(i));
	int nRet = 0;
	// Thirty-three files in 32 slots must fail with -7, and the guard check in List shows that
	// nothing was written past the 32 slots.
	List(32, 0, &nRet);
	EXPECT_EQ(nRet, -7);
	EXPECT_EQ(List(33, 0, &nRet).size(), 33u);
	EXPECT_EQ(nRet, 0);
}

TEST_F(PatchFiles, PartSlotIsNotWritten)
{
	// 100 bytes hold one whole slot: a second long name would run past them.
	Touch(std::string(63, 'a'));
	Touch(std::string(63, 'b'));
	int nRet = 0;
	// Here cbGiven is 100, so the guard bytes start at byte 100, inside the second slot.
	List(0, 100, &nRet);
	EXPECT_EQ(nRet, -7);
}

TEST(PatchFilesArgs, BadArgumentsAndMissingDirectory)
{
	vos::test::ClearSyslog();
	// A local named like the fixture member, because this case has no fixture.
	const std::string dir_ = "/tmp";

	char rgNames[2][TAVO_PATCH_NAME_SLOT];
	int nCount = 0;
	EXPECT_EQ(system_patch_file_get(nullptr, rgNames, sizeof(rgNames), &nCount), -1);
	EXPECT_EQ(system_patch_file_get(dir_.c_str(), nullptr, sizeof(rgNames), &nCount), -1);
	EXPECT_EQ(system_patch_file_get(dir_.c_str(), rgNames, sizeof(rgNames), nullptr), -1);
	// A zero size is refused like a null pointer.
	EXPECT_EQ(system_patch_file_get(dir_.c_str(), rgNames, 0, &nCount), -1);
	bool bLogged = false;
	// At least one captured line must start with the source prefix and carry the null-parameter
	// text.
	for (const std::string &line : vos::test::SyslogRawTexts())
		bLogged |= line.rfind("lib/system/system_patch_file_get:", 0) == 0 &&
		           line.find("parameter cannot be NULL") != std::string::npos;
	EXPECT_TRUE(bLogged);
	// A missing directory gives -5, a code distinct from the -1 of the argument errors.
	EXPECT_EQ(system_patch_file_get((dir_ + "/missing").c_str(), rgNames, sizeof(rgNames), &nCount), -5);
}

} // namespace
