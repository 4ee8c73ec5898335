// File and directory helpers: regular-file test, marker creation, directory
// listing by kind and name, line patterns, and reading a file into a list.
#include <gtest/gtest.h>

#include <stdlib.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "klibc.h"
#include "support/temp_dir.h"

namespace fs = std::filesystem;

namespace {

// Each test gets its own temporary directory and an empty string list; TearDown frees the list.
// Functions that append are passed &list_, so the fixture keeps whatever pointer they leave in it.
class FileHelpers : public ::testing::Test {
protected:
	void SetUp() override
	{
		// An empty path means the temporary directory could not be created; the test stops here.
		ASSERT_FALSE(tmp_.path().empty());
		dir_ = tmp_.path();
		list_ = KLIBCSzListAlloc(0);
		ASSERT_NE(nullptr, list_);
	}
	void TearDown() override
	{
		KLIBCSzListFree(list_);
	}
	// Full path of a name inside the test's directory.
	std::string Path(const std::string &name) const { return (dir_ / name).string(); }
	std::string Write(const std::string &name, const std::string &content) const
	{
		// Binary mode, so the bytes are written exactly. The temporary stream is flushed and
		// closed at the end of this statement, before the path is returned.
		std::ofstream(Path(name), std::ios::binary) << content;
		return Path(name);
	}
	// Copies the list's count entries through KLIBCSzListGet. sorted exists because a directory
	// listing comes back in no defined order.
	std::vector<std::string> Items(bool sorted = false) const
	{
		std::vector<std::string> items;
		for (int i = 0; i < list_->count; ++i)
			items.push_back(KLIBCSzListGet(list_, i));
		if (sorted)
			std::sort(items.begin(), items.end());
		return items;
	}

	vos::test::TempDir tmp_{"file_helpers_test"};
	fs::path dir_;
	SZ_LIST *list_ = nullptr;
};

// KLIBCFileExist follows links and answers TRUE only when the final target is a regular file.
TEST_F(FileHelpers, ExistAnswersForRegularFilesOnly)
{
	Write("file", "x");
	fs::create_directory(Path("dir"));
	fs::create_symlink(Path("file"), Path("tofile"));
	fs::create_symlink(Path("dir"), Path("todir"));
	// A link whose target does not exist; it must answer FALSE like a missing name.
	fs::create_symlink(Path("gone"), Path("dangling"));
	struct Case {
		std::string name;
		BOOL answer;
	} cases[] = {
		{"file", TRUE}, {"tofile", TRUE}, {"dir", FALSE}, {"todir", FALSE}, {"dangling", FALSE}, {"missing", FALSE},
	};
	// The test records nothing, whatever it answers.
	KLIBCErrSet(0x4200, "marker", 7);
	// Expected: "tofile" TRUE, "todir" FALSE, "dangling" FALSE, matching what the target of each
	// link is.
	for (const auto &c : cases)
		EXPECT_EQ(c.answer, KLIBCFileExist(Path(c.name).c_str())) << c.name;
	EXPECT_EQ(FALSE, KLIBCFileExist(nullptr));
	EXPECT_EQ(0x4200, KLIBCErrGet());
	EXPECT_EQ(7, KLIBCErrorGetLine());
}

// Touch only makes sure a regular file exists; it never updates an existing one.
TEST_F(FileHelpers, TouchCreatesOnlyWhatIsMissing)
{
	// An existing file keeps its content and time stamps.
	std::string existing = Write("existing", "data");
	// utimes sets both access and modification time to the same fixed second. An unchanged mtime
	// afterwards shows the touch did not stamp the file.
	struct timeval old[2] = {{1000000000, 0}, {1000000000, 0}};
	ASSERT_EQ(0, utimes(existing.c_str(), old));
	EXPECT_EQ(0, KLIBCFileTouch(existing.c_str()));
	struct stat st;
	ASSERT_EQ(0, stat(existing.c_str(), &st));
	EXPECT_EQ(1000000000, st.st_mtime);
	// 4 is the length of "data", so the content was not truncated.
	EXPECT_EQ(4, st.st_size);

	std::string fresh = Path("fresh");
	EXPECT_EQ(0, KLIBCFileTouch(fresh.c_str()));
	EXPECT_TRUE(fs::is_regular_file(fresh));
	// A missing name is created as an empty regular file.
	EXPECT_EQ(0u, fs::file_size(fresh));

	// A link to a regular file is such a file; touching it changes nothing.
	fs::create_symlink(existing, Path("link"));
	EXPECT_EQ(0, KLIBCFileTouch(Path("link").c_str()));
	// The link is left as a link; no file is written in its place.
	EXPECT_TRUE(fs::is_symlink(Path("link")));
}

TEST_F(FileHelpers, TouchFailures)
{
	fs::create_directory(Path("dir"));
	// A link whose target is missing: creating through it would make "target".
	fs::create_symlink(Path("target"), Path("planted"));
	// Failing to create records nothing; the record keeps what it had.
	KLIBCErrSet(0x4200, "marker", 7);
	// A directory at the name fails.
	EXPECT_EQ(-1, KLIBCFileTouch(Path("dir").c_str()));
	// A missing parent directory fails.
	EXPECT_EQ(-1, KLIBCFileTouch(Path("nodir/x").c_str()));
	// A link planted at the marker's name is not followed.
	EXPECT_EQ(-1, KLIBCFileTouch(Path("planted").c_str()));
	// The link was not followed, so its missing target was not created.
	EXPECT_FALSE(fs::exists(Path("target")));
	// None of the three failures replaced the record set above.
	EXPECT_EQ(0x4200, KLIBCErrGet());

	// Only the null argument records a code, with "file_touch" in the record's file field.
	EXPECT_EQ(-1, KLIBCFileTouch(nullptr));
	EXPECT_EQ(KERR_BAD_PARAM, KLIBCErrGet());
	EXPECT_STREQ("file_touch", KLIBCErrorGetFile());
}

// The listing returns bare names, skipping entries that are neither files nor directories. Flags
// mix ENUM_DIR_* kind bits with LINE_MATCH_* pattern bits.
TEST_F(FileHelpers, EnumDirFiltersByKindAndName)
{
	fs::path d = dir_ / "d";
	fs::create_directory(d);
	std::ofstream(d / "a.txt") << "x";
	std::ofstream(d / "B.TXT") << "x";
	std::ofstream(d / "vol@brick1") << "x";
	fs::create_directory(d / "sub");
	fs::create_directory(d / "x@brick2");
	fs::create_symlink(d / "a.txt", d / "tofile");
	fs::create_symlink(d / "sub", d / "todir");
	fs::create_symlink(d / "gone", d / "dangling");
	// A FIFO is neither kind, so it appears in no expected list, not even with flags 0.
	ASSERT_EQ(0, mkfifo((d / "fifo").c_str(), 0600));

	using V = std::vector<std::string>;
	// With flags 0 the result equals FILES|DIRS: the FIFO and the dangling link are always left
	// out. Without match bits the pattern is a case-sensitive substring test, so ".txt" with
	// SUFFIX misses "B.TXT" unless IGNORE_CASE is added. PREFIX alone with "to" gives the links to
	// the file and to the directory but not "dangling".
	struct Case {
		const char *pattern;
		int flags;
		V names;
	} cases[] = {
		{nullptr, ENUM_DIR_FILES, V{"B.TXT", "a.txt", "tofile", "vol@brick1"}},
		{nullptr, ENUM_DIR_DIRS, V{"sub", "todir", "x@brick2"}},
		{nullptr, 0, V{"B.TXT", "a.txt", "sub", "todir", "tofile", "vol@brick1", "x@brick2"}},
		{nullptr, ENUM_DIR_FILES | ENUM_DIR_DIRS, V{"B.TXT", "a.txt", "sub", "todir", "tofile", "vol@brick1", "x@brick2"}},
		{"@brick", 0, V{"vol@brick1", "x@brick2"}},
		{".txt", ENUM_DIR_FILES | LINE_MATCH_SUFFIX, V{"a.txt"}},
		{".txt", ENUM_DIR_FILES | LINE_MATCH_SUFFIX | LINE_MATCH_IGNORE_CASE, V{"B.TXT", "a.txt"}},
		{"to", LINE_MATCH_PREFIX, V{"todir", "tofile"}},
		{"nomatch", 0, V{}},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(std::string(c.pattern ? c.pattern : "(none)") + " flags " + std::to_string(c.flags));
		// Reset before each case, so the count covers only this case.
		KLIBCSzListReset(list_);
		// The return value is the list's item count.
		EXPECT_EQ(static_cast<int>(c.names.size()), KLIBCFileEnumDir(d.c_str(), c.pattern, &list_, c.flags));
		EXPECT_EQ(c.names, Items(true));
	}

	// Items already in the list count in the result; names, not paths, are added.
	KLIBCSzListReset(list_);
	ASSERT_EQ(0, KLIBCSzListAppend(&list_, "kept"));
	// 3 is the one kept item plus the two "@brick" names: the return counts the whole list, not
	// just what was added.
	EXPECT_EQ(3, KLIBCFileEnumDir(d.c_str(), "@brick", &list_, 0));
	// Earlier items stay in front; new names are appended after them.
	EXPECT_EQ("kept", Items()[0]);
}

// Each failure returns -1 and records a code under "file_enum_dir". A regular file given as the
// directory is an open failure.
TEST_F(FileHelpers, EnumDirFailures)
{
	std::string file = Write("file", "x");
	struct Case {
		const char *dir;
		SZ_LIST **list;
		int flags;
		int code;
	} cases[] = {
		{dir_.c_str(), nullptr, 0, KERR_BAD_PARAM},
		{nullptr, &list_, 0, KERR_BAD_PARAM},
		{dir_.c_str(), &list_, -1, KERR_BAD_PARAM},
		{file.c_str(), &list_, 0, KERR_OPEN},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.code);
		// Cleared so that each case must record its own code.
		KLIBCErrSet(0, nullptr, 0);
		EXPECT_EQ(-1, KLIBCFileEnumDir(c.dir, nullptr, c.list, c.flags));
		EXPECT_EQ(c.code, KLIBCErrGet());
		EXPECT_STREQ("file_enum_dir", KLIBCErrorGetFile());
	}
	// No failing call added anything to the fixture's list.
	EXPECT_EQ(0, list_->count);
}

TEST_F(FileHelpers, LineMatch)
{
	// Traced cases: flags 0 is a substring test, and an empty pattern matches any line, even an
	// empty one. A line starting with '#' or ';' never matches. SUFFIX ignores one trailing "\n"
	// but not two. A pattern longer than the line is no suffix. Matching is case-sensitive unless
	// IGNORE_CASE is set, and then "Straße" matches "STRASSE" as a prefix.
	struct Case {
		const char *line;
		const char *pattern;
		int flags;
		int match;
	} cases[] = {
		{"volume1 ext4", "volume", LINE_MATCH_PREFIX, 1},
		{"volume1 ext4", "ext4", LINE_MATCH_PREFIX, 0},
		{"volume1 ext4", "ext4", LINE_MATCH_SUFFIX, 1},
		{"volume1 ext4\n", "ext4", LINE_MATCH_SUFFIX, 1},
		{"volume1 ext4\n\n", "ext4", LINE_MATCH_SUFFIX, 0},
		{"volume1 ext4", "volume", LINE_MATCH_SUFFIX, 0},
		{"t4", "ext4", LINE_MATCH_SUFFIX, 0},
		{"volume1 ext4", "e1 e", 0, 1},
		{"volume1 ext4", "xfs", 0, 0},
		{"volume1", "", 0, 1},
		{"", "", 0, 1},
		{"# volume1", "volume", 0, 0},
		{";volume1", "", 0, 0},
		{"Volume1", "volume", 0, 0},
		{"Volume1", "vOLUME", LINE_MATCH_PREFIX | LINE_MATCH_IGNORE_CASE, 1},
		{"Straße 1", "STRASSE", LINE_MATCH_PREFIX | LINE_MATCH_IGNORE_CASE, 1},
		// Upper-casing may take more bytes than the text ("\u0149" becomes
		// "\u02BCN"); the whole text still compares, and a pattern never
		// turns into the empty one that would match everything.
		{"x\u0149", "\u02BCN", LINE_MATCH_SUFFIX | LINE_MATCH_IGNORE_CASE, 1},
		{"abc", "\u0149", LINE_MATCH_IGNORE_CASE, 0},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(std::string("[") + c.line + "] [" + c.pattern + "] flags " + std::to_string(c.flags));
		EXPECT_EQ(c.match, KLIBCFileLineMatch(c.line, c.pattern, c.flags));
	}

	// Bad arguments return 0, the same as "no match"; only the record, KERR_BAD_PARAM under
	// "file_line_match", tells them apart.
	struct Bad {
		const char *line;
		const char *pattern;
		int flags;
	} bad[] = {{nullptr, "a", 0}, {"a", nullptr, 0}, {"a", "a", -1}};
	for (const auto &b : bad) {
		KLIBCErrSet(0, nullptr, 0);
		EXPECT_EQ(0, KLIBCFileLineMatch(b.line, b.pattern, b.flags));
		EXPECT_EQ(KERR_BAD_PARAM, KLIBCErrGet());
		EXPECT_STREQ("file_line_match", KLIBCErrorGetFile());
	}
}

// Lines are appended after the existing "kept" item, each with its "\n". A line longer than 1023
// bytes is split into items of at most 1023 bytes. A last line without "\n" is kept as it is.
TEST_F(FileHelpers, ReadLinesSplitsLongLines)
{
	ASSERT_EQ(0, KLIBCSzListAppend(&list_, "kept"));
	std::string longLine(2000, 'x');
	std::string path = Write("f", "first\n\n" + longLine + "\nlast");
	ASSERT_EQ(0, KLIBCFileReadLines(path.c_str(), &list_));
	auto items = Items();
	// 6 items: "kept", "first\n", the blank "\n", two pieces of the long line, and "last".
	ASSERT_EQ(6u, items.size());
	EXPECT_EQ("kept", items[0]);
	EXPECT_EQ("first\n", items[1]);
	EXPECT_EQ("\n", items[2]);
	EXPECT_EQ(std::string(1023, 'x'), items[3]);
	// 1023 + 977 = 2000: the second piece takes the rest of the line and its newline.
	EXPECT_EQ(std::string(977, 'x') + "\n", items[4]);
	EXPECT_EQ("last", items[5]);

	KLIBCSzListReset(list_);
	path = Write("empty", "");
	// An empty file is a success that adds nothing.
	EXPECT_EQ(0, KLIBCFileReadLines(path.c_str(), &list_));
	EXPECT_EQ(0, list_->count);
}

TEST_F(FileHelpers, ReadLinesFailures)
{
	std::string path = Write("f", "a\n");
	// A valid pointer to a null list is rejected like a null pointer.
	SZ_LIST *none = nullptr;
	std::string missing = Path("missing");
	struct Case {
		const char *path;
		SZ_LIST **list;
		int code;
	} cases[] = {
		{nullptr, &list_, KERR_BAD_PARAM},
		{path.c_str(), nullptr, KERR_BAD_PARAM},
		{path.c_str(), &none, KERR_BAD_PARAM},
		{missing.c_str(), &list_, KERR_OPEN},
	};
	// Each case records its code under "file_read_lines" and returns -1.
	for (const auto &c : cases) {
		SCOPED_TRACE(c.code);
		KLIBCErrSet(0, nullptr, 0);
		EXPECT_EQ(-1, KLIBCFileReadLines(c.path, c.list));
		EXPECT_EQ(c.code, KLIBCErrGet());
		EXPECT_STREQ("file_read_lines", KLIBCErrorGetFile());
	}
	// A directory opens but cannot be read: a read error, nothing recorded.
	KLIBCErrSet(0, nullptr, 0);
	// Opening a directory succeeds and only the read fails. The call returns -1 but leaves the
	// record at 0.
	EXPECT_EQ(-1, KLIBCFileReadLines(dir_.c_str(), &list_));
	EXPECT_EQ(0, KLIBCErrGet());
}

} // namespace
