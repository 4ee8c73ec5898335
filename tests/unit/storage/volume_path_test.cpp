// Volume path classification and reduction to the volume's mount root.
#include <gtest/gtest.h>

#include <string>

#include "storage.h"

namespace {

// Pins the return convention: 1 for a recognized volume root, with nVolNum taken from the digits
// after the prefix and nPathType from the prefix, and 0 for anything else. A root with no digits
// counts as volume 0, so "/volume" and "/volume/" both give 1, 0, VOL_TYPE_INTERNAL. Matching is
// case-sensitive, so "/Volume1" is rejected. A relative path or an empty string is also rejected.
TEST(VolumePathParse, ClassifiesByPrefix)
{
	struct Case {
		const char *path;
		int rc;
		int32_t num, type;
	};
	// Only the internal and expansion-unit prefixes demand digits. "/volume1a" and "/volumeXa" are
	// refused, while "/volumeUSBx" and "/volumeSATA" still parse, with number 0.
	const Case cases[] = {
		{"/volume1", 1, 1, VOL_TYPE_INTERNAL},
		{"/volume12/tmp", 1, 12, VOL_TYPE_INTERNAL},
		{"/volume", 1, 0, VOL_TYPE_INTERNAL},
		{"/volume/", 1, 0, VOL_TYPE_INTERNAL},
		{"/volume1a", 0, 0, 0},
		{"/volumes", 0, 0, 0},
		{"/volume1.snap_3/x", 0, 0, 0}, // a snapshot root is not a volume root
		{"/volumeX2", 1, 2, VOL_TYPE_EUNIT},
		{"/volumeX2/share", 1, 2, VOL_TYPE_EUNIT},
		{"/volumeXa", 0, 0, 0},
		{"/volumeUSB1/usbshare", 1, 1, VOL_TYPE_USB},
		{"/volumeUSBx", 1, 0, VOL_TYPE_USB}, // external roots are not checked for digits
		{"/volumeSATA3/satashare", 1, 3, VOL_TYPE_SATA},
		{"/volumeSATA", 1, 0, VOL_TYPE_SATA},
		{"/volumeGluster7", 1, 7, VOL_TYPE_GLUSTER},
		{"/srv/data", 0, 0, 0},
		{"volume1", 0, 0, 0},
		{"", 0, 0, 0},
		{"/Volume1", 0, 0, 0},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.path);
		// Both fields start at -7 so that a call returning 0 can be shown to have left the record
		// unwritten.
		VOL_PATH_INFO info = {-7, -7};
		ASSERT_EQ(c.rc, VolumePathParse(c.path, &info));
		if (c.rc == 1) {
			EXPECT_EQ(c.num, info.nVolNum);
			EXPECT_EQ(c.type, info.nPathType);
		} else {
			EXPECT_EQ(-7, info.nVolNum); // untouched
		}
	}
}

TEST(VolumePathParse, NullArgumentsAreRefused)
{
	VOL_PATH_INFO info;
	// The recorded error is cleared before each call so that the check after it sees only what
	// that call recorded. A -1 here, unlike 0 for "not a volume", marks a bad argument.
	KLIBCErrSet(0, nullptr, 0);
	EXPECT_EQ(-1, VolumePathParse(nullptr, &info));
	EXPECT_EQ(KERR_BAD_PARAM, KLIBCErrGet());
	KLIBCErrSet(0, nullptr, 0);
	EXPECT_EQ(-1, VolumePathParse("/volume1", nullptr));
	EXPECT_EQ(KERR_BAD_PARAM, KLIBCErrGet());
}

// This function uses another convention: 0 with the base path and type filled in, or -1. An
// internal base keeps only the number, so "/volume07/y" gives "/volume7" and ".x" is dropped, but
// a ".snap_N" suffix stays part of the base. A USB or eSATA base is the share directory, so a bare
// "/volumeUSB2" fails. Only the plain "satashare" name is accepted under a numbered eSATA root.
TEST(VolumePathParseBase, EveryFormAndItsFailures)
{
	struct Case {
		const char *path;
		int rc;
		const char *base;
		uint32_t type;
	};
	const Case cases[] = {
		// snapshot of an internal volume
		{"/volume1.snap_3/x", 0, "/volume1.snap_3", VOL_TYPE_INTERNAL},
		{"/volume1.snap_3", 0, "/volume1.snap_3", VOL_TYPE_INTERNAL},
		// internal volume
		{"/volume1/share/a", 0, "/volume1", VOL_TYPE_INTERNAL},
		{"/volume1", 0, "/volume1", VOL_TYPE_INTERNAL},
		{"/volume1.x/y", 0, "/volume1", VOL_TYPE_INTERNAL},
		{"/volume07/y", 0, "/volume7", VOL_TYPE_INTERNAL},
		// cluster file system
		{"/volumeGluster2/brick", 0, "/volumeGluster2", VOL_TYPE_GLUSTER},
		// expansion unit
		{"/volumeX3/share", 0, "/volumeX3", VOL_TYPE_EUNIT},
		// USB share with numbers
		{"/volumeUSB2/usbshare1-2/dir", 0, "/volumeUSB2/usbshare1-2", VOL_TYPE_USB},
		{"/volumeUSB2/usbshare1-2", 0, "/volumeUSB2/usbshare1-2", VOL_TYPE_USB},
		// USB share by name
		{"/volumeUSB2/usbshareA/dir", 0, "/volumeUSB2/usbshareA", VOL_TYPE_USB},
		{"/volumeUSB2/usbshare1/dir", 0, "/volumeUSB2/usbshare1", VOL_TYPE_USB},
		{"/volumeUSB2/usbshare", 0, "/volumeUSB2/usbshare", VOL_TYPE_USB},
		{"/volumeUSB2/other/dir", -1, nullptr, 0},
		{"/volumeUSB2", -1, nullptr, 0},
		// eSATA share with numbers
		{"/volumeSATA1/satashare1-2/d", 0, "/volumeSATA1/satashare1-2", VOL_TYPE_SATA},
		// eSATA share by name: only the plain share name
		{"/volumeSATA1/satashare/d", 0, "/volumeSATA1/satashare", VOL_TYPE_SATA},
		{"/volumeSATA1/satashareB/d", -1, nullptr, 0},
		{"/volumeSATA1/other/dir", -1, nullptr, 0},
		// eSATA share without a disk number
		{"/volumeSATA/satashare3-4/d", 0, "/volumeSATA/satashare3-4", VOL_TYPE_SATA},
		{"/volumeSATA/satashare", 0, "/volumeSATA/satashare", VOL_TYPE_SATA},
		{"/volumeSATA/satashareZ/q", 0, "/volumeSATA/satashare", VOL_TYPE_SATA},
		// not a volume
		{"/volume", -1, nullptr, 0},
		{"/volumes/x", -1, nullptr, 0},
		{"/srv/data", -1, nullptr, 0},
		{"", -1, nullptr, 0},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.path);
		VOL_PATH_BASE base;
		// Filling the record with 'z' makes a missing terminator or a field left unset show up as
		// a mismatch when the result is compared.
		memset(&base, 'z', sizeof(base));
		ASSERT_EQ(c.rc, VolumePathParseBase(c.path, &base));
		if (c.rc == 0) {
			EXPECT_STREQ(c.base, base.szBasePath);
			EXPECT_EQ(c.type, base.nPathType);
		}
	}
}

TEST(VolumePathParseBase, LongShareNamesAreCutToTheRecord)
{
	// "/volumeUSB1/" is 12 characters long, so the expected 127-character base keeps 115 of the
	// share name's 308 characters.
	const std::string share = "usbshare" + std::string(300, 'n');
	VOL_PATH_BASE base;
	ASSERT_EQ(0, VolumePathParseBase(("/volumeUSB1/" + share + "/dir").c_str(), &base));
	EXPECT_EQ(("/volumeUSB1/" + share).substr(0, 127), base.szBasePath);
	EXPECT_EQ(static_cast<uint32_t>(VOL_TYPE_USB), base.nPathType);
}

TEST(VolumePathParseBase, NullArgumentsAreRefused)
{
	VOL_PATH_BASE base;
	KLIBCErrSet(0, nullptr, 0);
	EXPECT_EQ(-1, VolumePathParseBase(nullptr, &base));
	EXPECT_EQ(KERR_BAD_PARAM, KLIBCErrGet());
	// The recorded error is not cleared before this call, so only its return value is checked.
	EXPECT_EQ(-1, VolumePathParseBase("/volume1", nullptr));
}

} // namespace
