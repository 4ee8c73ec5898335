// The manifest text: what the reader accepts and refuses, and that what the
// writer makes reads back the same.
#include <gtest/gtest.h>

#include <string>

#include "update_manifest.h"

namespace {

const std::string kHeader = "vos-update-manifest 1\nunique tavology_x86_heron8p\nversion 7.1-25001\n";
// A valid digest: 64 lower-case hex digits.
const std::string kDigestA(64, 'a');
// Each byte of this digest differs, so the test can check that two hex digits make one byte, in
// order: byte 1 is 0x11 and byte 31 is 0xff.
const std::string kDigest0 = "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff";

TEST(ManifestParse, ReadsAWellFormedManifest)
{
	// The entries are in byte order of path, since 'V' (0x56) < 'p' (0x70) < 'z' (0x7a). The sizes
	// reach both ends of what is accepted: 0, and 18446744073709551615, the largest 64-bit
	// unsigned value.
	const std::string text = kHeader + kDigest0 + " 0 VERSION\n" + kDigestA + " 18446744073709551615 packages/a b\n" +
	                         kDigestA + " 12 zImage\n";
	vos::Manifest m;
	// ManifestParse returns an empty string on success and the reason on failure. ASSERT stops the
	// test here so that later lines never read a half-filled manifest.
	ASSERT_EQ(vos::ManifestParse(text, &m), "");
	EXPECT_EQ(m.unique, "tavology_x86_heron8p");
	EXPECT_EQ(m.version, "7.1-25001");
	ASSERT_EQ(m.entries.size(), 3u);
	EXPECT_EQ(m.entries[0].path, "VERSION");
	EXPECT_EQ(m.entries[0].size, 0u);
	EXPECT_EQ(m.entries[0].digest[1], 0x11);
	EXPECT_EQ(m.entries[0].digest[31], 0xff);
	// The path is the rest of the line after the size, so a blank inside it stays part of the
	// path.
	EXPECT_EQ(m.entries[1].path, "packages/a b") << "a path keeps its blanks";
	EXPECT_EQ(m.entries[1].size, 18446744073709551615ull);
	// The writer gives back the same text.
	EXPECT_EQ(vos::ManifestFormat(m), text);
}

TEST(ManifestParse, RefusesEveryOtherForm)
{
	// A valid digest and size with the blank before the path, so the path cases change only the
	// path.
	const std::string e = kDigestA + " 1 ";
	struct Case {
		const char *what;
		std::string text;
		std::string error; // prefix of the reason
	} const cases[] = {
		{"empty", "", "does not end with a line break"},
		{"no final line break", kHeader + e + "a", "does not end with a line break"},
		{"other format", "vos-update-manifest 2\n", "line 1: not a manifest"},
		{"header cut short", "vos-update-manifest 1\nunique x\n", "line 3: missing"},
		{"unique missing", "vos-update-manifest 1\nversion 7\nversion 7\n", "line 2:"},
		{"unique with a blank", "vos-update-manifest 1\nunique a b\nversion 7\n", "line 2:"},
		{"version empty", "vos-update-manifest 1\nunique a\nversion \n", "line 3:"},
		{"empty line", kHeader + "\n", "line 4: want"},
		{"no path", kHeader + kDigestA + " 1\n", "line 4: want"},
		{"short digest", kHeader + std::string(63, 'a') + " 1 a\n", "line 4: the digest"},
		{"upper-case digest", kHeader + std::string(64, 'A') + " 1 a\n", "line 4: the digest"},
		{"size with a sign", kHeader + kDigestA + " +1 a\n", "line 4: the size"},
		{"size with a leading zero", kHeader + kDigestA + " 01 a\n", "line 4: the size"},
		{"size over 64 bits", kHeader + kDigestA + " 18446744073709551616 a\n", "line 4: the size"},
		{"two blanks", kHeader + kDigestA + "  1 a\n", "line 4: the size"},
		{"absolute path", kHeader + e + "/etc/passwd\n", "line 4: the path"},
		{"parent component", kHeader + e + "a/../b\n", "line 4: the path"},
		{"dot component", kHeader + e + "./a\n", "line 4: the path"},
		{"empty component", kHeader + e + "a//b\n", "line 4: the path"},
		{"trailing slash", kHeader + e + "a/\n", "line 4: the path"},
		{"carriage return", kHeader + e + "a\r\n", "line 4: the path"},
		{"the manifest itself", kHeader + e + "signature/MANIFEST\n", "line 4: the path"},
		{"its signature", kHeader + e + "signature/MANIFEST.sig\n", "line 4: the path"},
		{"path too long", kHeader + e + std::string(4096, 'x') + "\n", "line 4: the path"},
		{"repeated path", kHeader + e + "a\n" + e + "a\n", "line 5: the path is repeated"},
		{"out of order", kHeader + e + "b\n" + e + "a\n", "line 5: the path is repeated or out of order"},
		{"too large", kHeader + std::string(vos::kManifestMaxBytes, 'x') + "\n", "larger than"},
	};
	// Each case gets a fresh Manifest, so no case sees what an earlier one parsed.
	for (const Case &c : cases) {
		vos::Manifest m;
		std::string err = vos::ManifestParse(c.text, &m);
		// rfind(prefix, 0) can match only at position 0, so a result of 0 means "starts with". Any
		// other result fails the check and prints the whole reason.
		EXPECT_EQ(err.rfind(c.error, 0), 0u) << c.what << ": got \"" << err << "\"";
	}
}

// The last path starts with byte 0xc3, which is above 'z' (0x7a), so it must come after "z".
TEST(ManifestParse, OrderIsByteOrder)
{
	// "a-b" sorts before "a/b" byte-wise ('-' < '/'), and bytes above 0x7f
	// after ASCII: what a sort of the whole paths gives, not a walk of the tree.
	const std::string text = kHeader + kDigestA + " 1 a-b\n" + kDigestA + " 1 a/b\n" + kDigestA + " 1 z\n" +
	                         kDigestA + " 1 \xc3\xa9t\xc3\xa9\n";
	vos::Manifest m;
	// EXPECT rather than ASSERT, so the swapped case still runs if this one fails.
	EXPECT_EQ(vos::ManifestParse(text, &m), "");
	// The same two paths in tree-walk order, which the reader must refuse.
	const std::string swapped = kHeader + kDigestA + " 1 a/b\n" + kDigestA + " 1 a-b\n";
	// m is reused here. Only the returned reason is checked, not what m holds afterwards.
	EXPECT_NE(vos::ManifestParse(swapped, &m), "");
}

TEST(DisplayPath, EscapesWhatWouldBreakALine)
{
	EXPECT_EQ(vos::DisplayPath("a b/c"), "a b/c");
	// A line break (0x0a), a backslash (0x5c) and DEL (0x7f) each become \x and two lower-case hex
	// digits, while blanks and slashes stay as they are. Because a backslash is escaped too, every
	// backslash in the output starts an escape.
	EXPECT_EQ(vos::DisplayPath("a\nb\\c\x7f"), "a\\x0ab\\x5cc\\x7f");
}

} // namespace
