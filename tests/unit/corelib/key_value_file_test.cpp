// Key-value files: the line format shared by reader and writer, the reader's
// buffer contract, the writer's replacement rules and its behaviour on
// failure, the flag check and the section listing.
#include <gtest/gtest.h>

#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "klibc.h"
#include "support/temp_dir.h"

namespace fs = std::filesystem;

namespace {

// Each test works in its own temporary directory. The helpers write and read files byte for byte,
// list the directory, and fetch a key's value through the reader.
class KeyValueFile : public ::testing::Test {
protected:
	void SetUp() override
	{
		ASSERT_FALSE(tmp_.path().empty());
		dir_ = tmp_.path();
	}

	std::string Path(const std::string &name) const { return (dir_ / name).string(); }
	// Binary stream, flushed and closed at the end of the statement, so the file holds exactly
	// content when the path is returned.
	std::string Write(const std::string &name, const std::string &content) const
	{
		std::ofstream(Path(name), std::ios::binary) << content;
		return Path(name);
	}
	// Reads the whole file in binary mode, so "\r" and NUL bytes come back unchanged.
	static std::string Read(const std::string &path)
	{
		std::ifstream in(path, std::ios::binary);
		std::stringstream ss;
		ss << in.rdbuf();
		return ss.str();
	}
	// Names in the test directory, sorted: shows any stray temporary file.
	std::vector<std::string> Names() const
	{
		// Used after writes to show that no temporary file was left next to the target.
		std::vector<std::string> names;
		for (const auto &e : fs::directory_iterator(dir_))
			names.push_back(e.path().filename().string());
		std::sort(names.begin(), names.end());
		return names;
	}
	// The value of key, or nullopt when the reader answers "not found".
	static std::optional<std::string> Get(const std::string &path, const char *key, int flags = 0)
	{
		// Values of 256 bytes or more do not fit here. The reader would then return -1 and fail
		// the EXPECT_GE, so tests that use Get keep values short.
		char buf[256];
		int n = KLIBCFileGetKeyValue(path.c_str(), key, buf, sizeof(buf), flags);
		EXPECT_GE(n, 0) << "reading " << key << " failed, code " << KLIBCErrGet();
		// 0 is "not found" and -1 is a failure; both give nullopt.
		if (n <= 0)
			return std::nullopt;
		// A positive return counts the value's bytes plus its terminator, so "v" returns 2.
		EXPECT_EQ(strlen(buf) + 1, static_cast<size_t>(n));
		return std::string(buf);
	}

	// Created when the fixture is built; dir_ is only taken from it in SetUp.
	vos::test::TempDir tmp_{"kv_test"};
	fs::path dir_;
};

// One line with one key, checked by both the line test and the reader.
struct FormatCase {
	const char *line;
	const char *key;
	int carries;                 // what KLIBCFileLineKeyMatch answers
	std::optional<std::string> value; // nullopt: the reader finds no value
};

TEST_F(KeyValueFile, LineFormat)
{
	// Traced rules: the key may have blanks and double quotes around it, and a leading "=" is
	// skipped. The value starts after the first "=", with surrounding blanks and "\r" removed. One
	// outer pair of quotes is removed only when both are there, so "\"x" stays as it is. "k=" has
	// no value, but "k=  " and "k=\"\"" give the empty one. '#' or ';' in the very first column
	// makes a comment. After a blank, "#k" is an ordinary key. "#" later in a value is kept.
	const FormatCase cases[] = {
		{"k=v", "k", 1, "v"},
		{"  k  =v", "k", 1, "v"},
		{"\"k\"=v", "k", 1, "v"},
		{"k=a=b", "k", 1, "a=b"},
		{"k=\"a b\"", "k", 1, "a b"},
		{"k= \"x\"", "k", 1, "x"},
		{"k=\"\"", "k", 1, ""},
		{"k=  ", "k", 1, ""},
		{"k=", "k", 1, std::nullopt},
		{"k", "k", 1, std::nullopt},
		{"#k=1", "k", 0, std::nullopt},
		{"#k=1", "#k", 0, std::nullopt},
		{";k=1", "k", 0, std::nullopt},
		{" #k=1", "#k", 1, "1"},
		{"k=v\r", "k", 1, "v"},
		{"k = v # not a comment", "k", 1, "v # not a comment"},
		{"k=\"a\"b\"", "k", 1, "a\"b"},
		{"k=\"x", "k", 1, "\"x"},
		{"\tk\t=\t\"  v  \"\t", "k", 1, "  v  "},
		{"=k=v", "k", 1, "v"},
		{"K=v", "k", 0, std::nullopt},
		{"kk=v", "k", 0, std::nullopt},
		{"[k]", "[k]", 1, std::nullopt},
	};
	// The line test takes a non-const char*, so it gets a private copy. The reader gets the same
	// line in a file with a trailing "\n".
	for (const auto &c : cases) {
		SCOPED_TRACE(std::string("line [") + c.line + "] key [" + c.key + "]");
		std::string path = Write("f", std::string(c.line) + "\n");
		std::string copy = c.line;
		EXPECT_EQ(c.carries, KLIBCFileLineKeyMatch(copy.data(), c.key));
		EXPECT_EQ(c.value, Get(path, c.key));
		if (!c.value) {
			// Not finding a value returns 0 yet still records KERR_KEY_NOT_FOUND.
			EXPECT_EQ(KERR_KEY_NOT_FOUND, KLIBCErrGet());
		}
	}
}

TEST_F(KeyValueFile, ReaderBufferContract)
{
	std::string path = Write("f", "a=1\nkey=hello\n");
	// Size query: the bytes the value needs with its terminator.
	EXPECT_EQ(6, KLIBCFileGetKeyValue(path.c_str(), "key", nullptr, 0, 0));

	char buf[8];
	// Filled with 'x' so that any write by a failing call shows up.
	memset(buf, 'x', sizeof(buf));
	// 5 bytes are one short of 6, so the call fails with KERR_BUFFER_SMALL and copies nothing.
	EXPECT_EQ(-1, KLIBCFileGetKeyValue(path.c_str(), "key", buf, 5, 0));
	EXPECT_EQ(KERR_BUFFER_SMALL, KLIBCErrGet());
	EXPECT_STREQ("file_get_key_value", KLIBCErrorGetFile());
	EXPECT_EQ(std::string(8, 'x'), std::string(buf, 8)) << "a value that does not fit is not copied";

	// A buffer of exactly the needed size succeeds.
	EXPECT_EQ(6, KLIBCFileGetKeyValue(path.c_str(), "key", buf, 6, 0));
	EXPECT_STREQ("hello", buf);

	memset(buf, 'x', sizeof(buf));
	// A missing key returns 0 and leaves the buffer untouched.
	EXPECT_EQ(0, KLIBCFileGetKeyValue(path.c_str(), "nokey", buf, sizeof(buf), 0));
	EXPECT_EQ(KERR_KEY_NOT_FOUND, KLIBCErrGet());
	EXPECT_EQ('x', buf[0]);
}

TEST_F(KeyValueFile, FirstOrLastMatchingLine)
{
	// With a=1, a=2 and a bare "a=", first match gives 1. Last match skips the valueless line and
	// gives 2.
	std::string path = Write("f", "a=1\nb=x\na=2\na=\n");
	EXPECT_EQ("1", Get(path, "a"));
	// The last line that has a value wins; "a=" is passed over.
	EXPECT_EQ("2", Get(path, "a", GET_KEY_LAST_MATCH));

	// In first-match mode a first line without value ends the search.
	path = Write("g", "a=\na=2\n");
	// First-match mode stops at the first line carrying the key, even a valueless one, so the
	// later a=2 is never reached.
	EXPECT_EQ(std::nullopt, Get(path, "a"));
	EXPECT_EQ("2", Get(path, "a", GET_KEY_LAST_MATCH));

	// Long lines are read whole.
	std::string longValue(10000, 'v');
	path = Write("h", "pad=" + std::string(5000, 'p') + "\nlong=" + longValue + "\n");
	// 10000 + 1 after a 5000-byte line: within these sizes no line length limit shows.
	EXPECT_EQ(static_cast<int>(longValue.size()) + 1,
	          KLIBCFileGetKeyValue(path.c_str(), "long", nullptr, 0, 0));
}

TEST_F(KeyValueFile, ReaderBadArguments)
{
	std::string path = Write("f", "a=1\n");
	std::string missing = Path("missing");
	char buf[8];
	// Rejected are flags -1, a null path, a null key, and a null buffer with a nonzero size. A
	// missing file is KERR_OPEN.
	struct Case {
		const char *path;
		const char *key;
		char *buf;
		int size;
		int flags;
		int code;
	} cases[] = {
		{path.c_str(), "a", buf, sizeof(buf), -1, KERR_BAD_PARAM},
		{nullptr, "a", buf, sizeof(buf), 0, KERR_BAD_PARAM},
		{path.c_str(), nullptr, buf, sizeof(buf), 0, KERR_BAD_PARAM},
		{path.c_str(), "a", nullptr, 8, 0, KERR_BAD_PARAM},
		{missing.c_str(), "a", buf, sizeof(buf), 0, KERR_OPEN},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.code);
		KLIBCErrSet(0, nullptr, 0);
		EXPECT_EQ(-1, KLIBCFileGetKeyValue(c.path, c.key, c.buf, c.size, c.flags));
		EXPECT_EQ(c.code, KLIBCErrGet());
		EXPECT_STREQ("file_get_key_value", KLIBCErrorGetFile());
	}
	KLIBCErrSet(0, nullptr, 0);
	// The line test answers 0 for a null line or key and records KERR_BAD_PARAM under
	// "file_line_key_match".
	EXPECT_EQ(0, KLIBCFileLineKeyMatch(nullptr, "a"));
	EXPECT_EQ(KERR_BAD_PARAM, KLIBCErrGet());
	char line[] = "a=1";
	KLIBCErrSet(0, nullptr, 0);
	EXPECT_EQ(0, KLIBCFileLineKeyMatch(line, nullptr));
	EXPECT_EQ(KERR_BAD_PARAM, KLIBCErrGet());
	EXPECT_STREQ("file_line_key_match", KLIBCErrorGetFile());
}

// A null format gives lines of the form key=value\n. A given format takes the key and then the
// value.
struct WriteCase {
	const char *name;
	std::string before;
	const char *key;
	const char *value;
	const char *format;
	std::string after;
};

// Traced rules: the first line with the key keeps its key text as written and gets the new value.
// Later lines with the key are dropped. Every other line, comments and "\r\n" included, is copied
// byte for byte. A missing key is appended, with a "\n" added first when the last line has none. A
// blank last line stays.
TEST_F(KeyValueFile, WriterRewritesOnlyTheKeysLines)
{
	const WriteCase cases[] = {
		{"replace in place", "a=1\nb=2\n", "a", "3", nullptr, "a=3\nb=2\n"},
		{"later duplicates dropped", "a=1\n# c\na=2\nb=2\na=4", "a", "3", nullptr, "a=3\n# c\nb=2\n"},
		{"append after open last line", "x=1", "y", "2", nullptr, "x=1\ny=2\n"},
		{"append after closed last line", "x=1\n", "y", "2", nullptr, "x=1\ny=2\n"},
		{"append after blank last line", "x=1\n\n", "y", "2", nullptr, "x=1\n\ny=2\n"},
		{"empty file", "", "y", "2", nullptr, "y=2\n"},
		{"key text kept as written", "  \"a\" =1\n", "a", "2", nullptr, "  \"a\" =2\n"},
		{"bare key", "x=1\na\nz=9\n", "a", "2", nullptr, "x=1\na=2\nz=9\n"},
		{"bare key on open last line", "a", "a", "2", nullptr, "a=2\n"},
		{"key without value", "a=\n", "a", "2", nullptr, "a=2\n"},
		{"leading = kept", "=a=1\n", "a", "2", nullptr, "=a=2\n"},
		{"quoted format", "m=old\n", "m", "new msg", "%s=\"%s\"\n", "m=\"new msg\"\n"},
		{"comments untouched", "#a=1\n;a=1\n", "a", "2", nullptr, "#a=1\n;a=1\na=2\n"},
		{"other lines byte for byte", "[sec]\r\n; c\n\n  spaced = x \nw=\"q\"\r\nz=1", "z", "2", nullptr,
		 "[sec]\r\n; c\n\n  spaced = x \nw=\"q\"\r\nz=2\n"},
		{"value with = and quotes", "a=1\n", "a", "x=\"y\"", nullptr, "a=x=\"y\"\n"},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		std::string path = Write("f", c.before);
		// 1 is the writer's success value.
		ASSERT_EQ(1, KLIBCFileSetKeyValue(path.c_str(), c.key, c.value, c.format));
		EXPECT_EQ(c.after, Read(path));
		EXPECT_EQ(std::string(c.value), Get(path, c.key));
		// Only "f" remains, so no temporary file survives a successful write.
		EXPECT_EQ(std::vector<std::string>{"f"}, Names());
	}
}

TEST_F(KeyValueFile, KeysFoundWhereverTheReadsSplitTheFile)
{
	// The reader searches whole blocks for the key's text: a line that
	// holds it is found wherever a 64 KiB read ends (before the line, inside
	// the key, inside the value, on its "\n"), lines that merely contain the
	// text are passed over, and the last line may lack its "\n".
	constexpr size_t kBlock = 64 * 1024;
	// 36 bytes of lines that hold the text "wanted" but are not the key: prefixed, a longer key,
	// and a comment.
	const std::string decoy = "xwanted=no\nwanted_not=no\n#wanted=no\n";
	// The last real line has no "\n", testing the end-of-file case.
	const std::string lines = decoy + "wanted=first\n" + decoy + "wanted=last";
	// The read ends shift bytes into lines. At 36 it falls on the start of "wanted=first", and up
	// to 49 it walks through that 13-byte line. So every position from before the decoys to past
	// the first real line's "\n" is covered.
	for (size_t shift = 0; shift <= decoy.size() + 14; ++shift) {
		SCOPED_TRACE("the key's lines start " + std::to_string(shift) + " bytes before a read ends");
		std::string content;
		while (content.size() + 300 < kBlock)
			content += "filler_" + std::to_string(content.size()) + "=\"some wanted value\"\n";
		// A 'p' line pads the filler so content is exactly kBlock - shift bytes; the -1 leaves
		// room for its "\n".
		content += std::string(kBlock - content.size() - shift - 1, 'p') + "\n";
		ASSERT_EQ(kBlock - shift, content.size());
		std::string path = Write("f", content + lines);
		EXPECT_EQ("first", Get(path, "wanted"));
		EXPECT_EQ("last", Get(path, "wanted", GET_KEY_LAST_MATCH));
		// "wanted_no" is a prefix of the key "wanted_not", so it must not be found on that line.
		EXPECT_EQ(std::nullopt, Get(path, "wanted_no"));
	}
}

TEST_F(KeyValueFile, LargeFilesAreCopiedExactly)
{
	// Lines that straddle the reader's blocks, a line longer than several
	// blocks, and NUL bytes (which end what the key test sees of a line, but
	// are copied like any other byte).
	std::string content;
	// About 300000 bytes of lines with N % 97 'v's, so line ends fall at many offsets within the
	// reader's blocks.
	for (int i = 0; content.size() < 300000; ++i)
		content += "key" + std::to_string(i) + "=" + std::string(i % 97, 'v') + "\n";
	content += "huge=" + std::string(200000, 'h') + "\n";
	// Explicit lengths keep the NUL bytes inside the strings. The reader stops at the NUL, so
	// "nul" gives "a", and the "k\0=hidden" line shows only "k" with no value.
	content += std::string("nul=a\0b\n", 8) + std::string("k\0=hidden\n", 10) + "tail=1";
	std::string path = Write("f", content);

	// 200000 bytes of value plus the terminator.
	EXPECT_EQ(200001, KLIBCFileGetKeyValue(path.c_str(), "huge", nullptr, 0, 0));
	EXPECT_EQ("a", Get(path, "nul"));
	EXPECT_EQ(std::nullopt, Get(path, "k"));
	EXPECT_EQ("1", Get(path, "tail"));

	ASSERT_EQ(1, KLIBCFileSetKeyValue(path.c_str(), "last", "x", nullptr));
	// The file ended with "tail=1" without a newline, so the writer adds "\n" before "last=x\n".
	// All other bytes, NULs included, are copied.
	EXPECT_EQ(content + "\nlast=x\n", Read(path));
	ASSERT_EQ(1, KLIBCFileSetKeyValue(path.c_str(), "key5000", "y", nullptr));
	std::string expected = content + "\nlast=x\n";
	// Searching for "\nkey5000=" finds that key at the start of a line; the +1 skips the newline.
	size_t at = expected.find("\nkey5000=") + 1;
	expected.replace(at, expected.find('\n', at) + 1 - at, "key5000=y\n");
	EXPECT_EQ(expected, Read(path));
}

TEST_F(KeyValueFile, WriterCreatesMissingFileWithProcessMode)
{
	// With umask 027 a new file gets 0666 & ~027 = 0640. The old mask is restored right after the
	// call, before any assertion can return.
	mode_t old = umask(027);
	std::string path = Path("new.conf");
	int ret = KLIBCFileSetKeyValue(path.c_str(), "extramsg", "hello", "%s=\"%s\"\n");
	umask(old);
	ASSERT_EQ(1, ret);
	EXPECT_EQ("extramsg=\"hello\"\n", Read(path));
	struct stat st;
	ASSERT_EQ(0, stat(path.c_str(), &st));
	EXPECT_EQ(0640u, st.st_mode & 07777);
	// Only the new file exists afterwards.
	EXPECT_EQ(std::vector<std::string>{"new.conf"}, Names());
}

TEST_F(KeyValueFile, WriterKeepsOwnerGroupAndMode)
{
	std::string path = Write("f", "a=1\n");
	// 02751 includes the setgid bit, so that bit must also survive the rewrite.
	ASSERT_EQ(0, chmod(path.c_str(), 02751));
	if (geteuid() == 0) {
		// Giving the file away needs root; without it the owner is already the caller.
		ASSERT_EQ(0, chown(path.c_str(), 1234, 5678));
	}
	struct stat before;
	ASSERT_EQ(0, stat(path.c_str(), &before));

	ASSERT_EQ(1, KLIBCFileSetKeyValue(path.c_str(), "a", "2", nullptr));
	struct stat after;
	ASSERT_EQ(0, stat(path.c_str(), &after));
	// A new inode means the writer made a new file, so mode, owner and group must have been set on
	// it again.
	EXPECT_NE(before.st_ino, after.st_ino) << "the file is replaced, not rewritten in place";
	EXPECT_EQ(before.st_mode, after.st_mode);
	EXPECT_EQ(before.st_uid, after.st_uid);
	EXPECT_EQ(before.st_gid, after.st_gid);
	EXPECT_EQ("a=2\n", Read(path));
}

TEST_F(KeyValueFile, WriterReplacesALinkInsteadOfFollowingIt)
{
	// A dangling link planted at the path: the target must not be created.
	std::string target = Path("elsewhere");
	std::string path = Path("marker");
	ASSERT_EQ(0, symlink(target.c_str(), path.c_str()));
	// A dangling link at the path: the call succeeds.
	ASSERT_EQ(1, KLIBCFileSetKeyValue(path.c_str(), "k", "v", nullptr));
	EXPECT_FALSE(fs::exists(target));
	// The link itself is replaced by a regular file, and its target was never created.
	EXPECT_FALSE(fs::is_symlink(path));
	EXPECT_EQ("k=v\n", Read(path));
}

// In a directory others may add names to (sticky, as /tmp is), what another
// user put at the name is refused: a link's target is not read into the new
// file, and another user's file does not stay theirs with the caller's data.
// The caller's own file there is written as anywhere else.
TEST_F(KeyValueFile, WriterInASharedDirectoryRefusesLinksAndOtherUsersFiles)
{
	// Making a file belong to another uid needs root.
	if (geteuid() != 0)
		GTEST_SKIP() << "needs root to give a file away";
	// 01777: everyone may add names, the sticky bit set.
	ASSERT_EQ(0, chmod(dir_.c_str(), 01777));
	// Its content must never reach the written file, and it must stay unchanged.
	const std::string secret = Write("secret", "token=hidden\n");
	const struct {
		const char *what;
		std::function<void(const std::string &)> plant;
		int result;
	} cases[] = {
		{"link", [&](const std::string &p) { ASSERT_EQ(0, symlink(secret.c_str(), p.c_str())); }, -1},
		{"dangling link", [&](const std::string &p) { ASSERT_EQ(0, symlink(Path("gone").c_str(), p.c_str())); }, -1},
		{"another user's file",
		 [&](const std::string &p) {
			 // The planted file belongs to another uid and is writable by all; it must still be
			 // refused.
			 std::ofstream(p) << "can_continue=yes\n";
			 ASSERT_EQ(0, chown(p.c_str(), 65534, 65534));
			 ASSERT_EQ(0, chmod(p.c_str(), 0666));
		 },
		 -1},
		{"our own file", [&](const std::string &p) { std::ofstream(p) << "a=1\n"; }, 1},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.what);
		const std::string path = Path("verdict");
		// Starts each case from an empty name.
		fs::remove(path);
		c.plant(path);
		struct stat before = {};
		// lstat, so a link is described itself and not its target; the inode is compared
		// afterwards.
		ASSERT_EQ(0, lstat(path.c_str(), &before));
		KLIBCErrSet(0, nullptr, 0);
		EXPECT_EQ(c.result, KLIBCFileSetKeyValue(path.c_str(), "reason", "x", nullptr));
		struct stat after = {};
		ASSERT_EQ(0, lstat(path.c_str(), &after));
		if (c.result < 0) {
			EXPECT_EQ(KERR_OPEN, KLIBCErrGet());
			// A refused write leaves the planted entry in place, the same inode.
			EXPECT_EQ(before.st_ino, after.st_ino) << "left as it was";
		} else {
			// The caller's own file is updated normally, with the key appended.
			EXPECT_EQ("a=1\nreason=x\n", Read(path));
		}
		EXPECT_EQ("token=hidden\n", Read(secret));
		// No case created the dangling link's target.
		EXPECT_FALSE(fs::exists(Path("gone")));
	}
}

TEST_F(KeyValueFile, WriterFailuresChangeNothing)
{
	fs::create_directory(Path("adir"));
	Write("plain", "a=1\n");
	std::string loop = Path("loop");
	// A link to itself: opening the path fails.
	ASSERT_EQ(0, symlink(loop.c_str(), loop.c_str()));
	// An empty path stands for a null pointer when the call is made. A "\n" in the key or the
	// value is rejected, so one call writes exactly one line.
	struct Case {
		const char *name;
		std::string path;
		const char *key;
		const char *value;
		int code;
	} cases[] = {
		{"null path", "", "a", "1", KERR_BAD_PARAM},
		{"null key", Path("plain"), nullptr, "1", KERR_BAD_PARAM},
		{"null value", Path("plain"), "a", nullptr, KERR_BAD_PARAM},
		{"line end in value", Path("plain"), "a", "1\nb=2", KERR_BAD_PARAM},
		{"line end in key", Path("plain"), "a\nb", "1", KERR_BAD_PARAM},
		{"target is a directory", Path("adir"), "a", "1", KERR_OPEN},
		{"target cannot be opened", loop, "a", "1", KERR_OPEN},
		{"parent is a file", Path("plain") + "/x", "a", "1", KERR_OPEN},
		{"parent is missing", Path("nodir") + "/x", "a", "1", KERR_OPEN},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		KLIBCErrSet(0, nullptr, 0);
		EXPECT_EQ(-1, KLIBCFileSetKeyValue(c.path.empty() ? nullptr : c.path.c_str(), c.key, c.value, nullptr));
		EXPECT_EQ(c.code, KLIBCErrGet());
		EXPECT_STREQ("file_set_key_value", KLIBCErrorGetFile());
		// After every failure the existing file, the link and the empty directory are unchanged,
		// and no temporary name is left.
		EXPECT_EQ("a=1\n", Read(Path("plain")));
		EXPECT_TRUE(fs::is_symlink(loop));
		EXPECT_TRUE(fs::is_empty(Path("adir")));
		EXPECT_EQ((std::vector<std::string>{"adir", "loop", "plain"}), Names());
	}
}

TEST_F(KeyValueFile, WriterFailingMidCopyLeavesOldFileAndNoTemporary)
{
	// The copy outgrows the file size limit, so writing the temporary fails
	// partway through.
	std::string content;
	// 2000 lines of about 12 to 15 bytes, far more than the 4096-byte limit set below.
	for (int i = 0; i < 2000; ++i)
		content += "key" + std::to_string(i) + "=value\n";
	std::string path = Write("big", content);

	struct sigaction ignore = {}, saved = {};
	// SIGXFSZ is ignored, so going over the limit fails the write instead of ending the process.
	ignore.sa_handler = SIG_IGN;
	ASSERT_EQ(0, sigaction(SIGXFSZ, &ignore, &saved));
	struct rlimit limit, small;
	ASSERT_EQ(0, getrlimit(RLIMIT_FSIZE, &limit));
	small = limit;
	small.rlim_cur = 4096;
	ASSERT_EQ(0, setrlimit(RLIMIT_FSIZE, &small));
	// key1999 is the last line, so the copy passes the limit before it reaches the key.
	int ret = KLIBCFileSetKeyValue(path.c_str(), "key1999", "changed", nullptr);
	int code = KLIBCErrGet();
	// Limit and handler are restored before any assertion can return from the test.
	setrlimit(RLIMIT_FSIZE, &limit);
	sigaction(SIGXFSZ, &saved, nullptr);

	EXPECT_EQ(-1, ret);
	EXPECT_EQ(KERR_WRITE, code);
	// The original file keeps its full content, and no temporary is left beside it.
	EXPECT_EQ(content, Read(path));
	EXPECT_EQ(std::vector<std::string>{"big"}, Names());
}

TEST_F(KeyValueFile, CheckKeyValue)
{
	const std::string y512(512, 'Y');
	std::string nofile = Path("nofile");
	// A 512-byte value and a 511-byte one, to find the length limit of the check.
	std::string path = Write("f", "support_dual_head=\"YES\"\nempty=\nlong=" + std::string(512, 'y') +
	                                  "\nfits=" + std::string(511, 'y') + "\n");
	// Traced: the value is compared without regard to case after its quotes are removed ("YES"
	// equals "yes"). The whole value must match, so "ye" fails. An empty or missing value is FALSE
	// even when "" is expected. A 512-byte value is FALSE even though its letters match. A missing
	// file is FALSE.
	struct Case {
		const char *path;
		const char *key;
		const char *expected;
		BOOL answer;
	} cases[] = {
		{path.c_str(), "support_dual_head", "yes", TRUE},
		{path.c_str(), "support_dual_head", "no", FALSE},
		{path.c_str(), "support_dual_head", "ye", FALSE},
		{path.c_str(), "empty", "", FALSE},
		{path.c_str(), "missing", "", FALSE},
		{path.c_str(), "long", y512.c_str(), FALSE},
		{nofile.c_str(), "support_dual_head", "yes", FALSE},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.key);
		EXPECT_EQ(c.answer, KLIBCFileCheckKeyValue(c.path, c.key, c.expected));
	}
	// 511 'Y's against 511 'y's is TRUE: one byte less than the failing case fits.
	EXPECT_EQ(TRUE, KLIBCFileCheckKeyValue(path.c_str(), "fits", y512.substr(1).c_str()));

	// Each of the three arguments is made null in turn; each returns FALSE and records
	// KERR_BAD_PARAM.
	for (int i = 0; i < 3; ++i) {
		const char *args[3] = {path.c_str(), "support_dual_head", "yes"};
		args[i] = nullptr;
		KLIBCErrSet(0, nullptr, 0);
		EXPECT_EQ(FALSE, KLIBCFileCheckKeyValue(args[0], args[1], args[2]));
		EXPECT_EQ(KERR_BAD_PARAM, KLIBCErrGet());
		EXPECT_STREQ("file_check_key_value", KLIBCErrorGetFile());
	}
}

class SectionList : public KeyValueFile {
protected:
	void SetUp() override
	{
		// Base SetUp first, so the directory exists before the list is allocated.
		KeyValueFile::SetUp();
		list_ = KLIBCSzListAlloc(0);
		ASSERT_NE(nullptr, list_);
	}
	void TearDown() override
	{
		// Frees the list, then lets the base class finish.
		KLIBCSzListFree(list_);
		KeyValueFile::TearDown();
	}
	std::vector<std::string> Items() const
	{
		std::vector<std::string> items;
		for (int i = 0; i < list_->count; ++i)
			items.push_back(KLIBCSzListGet(list_, i));
		return items;
	}
	SZ_LIST *list_ = nullptr;
};

TEST_F(SectionList, NamesInFileOrderAfterExistingItems)
{
	ASSERT_EQ(0, KLIBCSzListAppend(&list_, "before"));
	// Headers count only when '[' is in the first column and ']' is the last character before any
	// blanks or "\r". So "[b]  " gives "b", "[ s t ]\r" keeps its inner blanks, and "[g]]" gives
	// "g]". "[c", " [d]", "k=[e]" and "[f]x" are skipped.
	std::string path = Write("f", "[a]\n x=1\n[b]  \n[c\n[ s t ]\r\n [d]\nk=[e]\n[f]x\n[g]]");
	// 5 is the whole list: "before" plus four names.
	EXPECT_EQ(5, KLIBCFileEnumSection(path.c_str(), &list_));
	EXPECT_EQ((std::vector<std::string>{"before", "a", "b", " s t ", "g]"}), Items());
}

TEST_F(SectionList, ManySectionsGrowTheList)
{
	std::string content;
	for (int i = 0; i < 500; ++i)
		content += "[section" + std::to_string(i) + "]\nk=v\n";
	std::string path = Write("f", content);
	// 500 names are appended to a list allocated with 0, and the return counts them all.
	ASSERT_EQ(500, KLIBCFileEnumSection(path.c_str(), &list_));
	EXPECT_EQ("section499", Items().back());
}

TEST_F(SectionList, FailuresKeepWhatWasListed)
{
	// A header line of 1024 bytes and more ends the listing without a code.
	std::string longHeader = "[" + std::string(1021, 'x') + "]\n";
	// '[' + 1021 'x' + ']' + "\n" = 1024 bytes.
	ASSERT_EQ(1024u, longHeader.size());
	std::string path = Write("f", "[a]\n" + longHeader + "[b]\n");
	KLIBCErrSet(0, nullptr, 0);
	// The long header stops the listing with -1 but no code; "a" stays listed and "[b]" is never
	// reached.
	EXPECT_EQ(-1, KLIBCFileEnumSection(path.c_str(), &list_));
	EXPECT_EQ(0, KLIBCErrGet());
	EXPECT_EQ(std::vector<std::string>{"a"}, Items());

	// One byte shorter still fits.
	KLIBCSzListReset(list_);
	// 1021 + 1 + 1 = 1023 bytes still fits: one name is listed.
	path = Write("g", longHeader.substr(0, 1021) + "]\n");
	EXPECT_EQ(1, KLIBCFileEnumSection(path.c_str(), &list_));

	// A missing file records KERR_OPEN and a null argument KERR_BAD_PARAM, both under
	// "file_enum_section".
	EXPECT_EQ(-1, KLIBCFileEnumSection(Path("missing").c_str(), &list_));
	EXPECT_EQ(KERR_OPEN, KLIBCErrGet());
	EXPECT_EQ(-1, KLIBCFileEnumSection(nullptr, &list_));
	EXPECT_EQ(KERR_BAD_PARAM, KLIBCErrGet());
	EXPECT_EQ(-1, KLIBCFileEnumSection(path.c_str(), nullptr));
	EXPECT_EQ(KERR_BAD_PARAM, KLIBCErrGet());
	EXPECT_STREQ("file_enum_section", KLIBCErrorGetFile());
}

} // namespace
