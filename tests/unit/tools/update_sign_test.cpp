// Signing and verifying update directories: a signed update passes, and each
// way an update or the keys can be wrong is refused with its own status and
// a line that names the problem.
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "support/temp_dir.h"
#include "update_sign.h"

namespace fs = std::filesystem;
using vos::VerifyStatus;

namespace {

// Creates any missing parent directories first, then truncates, so the file ends up holding
// exactly content, byte for byte.
void WriteFile(const fs::path &path, const std::string &content)
{
	fs::create_directories(path.parent_path());
	std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
}

// Returns the whole file as bytes, with no line-ending translation, so sizes and signatures
// compare exactly.
std::string ReadFile(const fs::path &path)
{
	std::ifstream in(path, std::ios::binary);
	std::stringstream ss;
	ss << in.rdbuf();
	return ss.str();
}

// Ends every line with a line break. Used to print all problem lines in a failure message and to
// compare whole lists of lines.
std::string Joined(const std::vector<std::string> &lines)
{
	std::string s;
	for (const std::string &l : lines)
		s += l + "\n";
	return s;
}

// The fixture: the temporary directory holds two key pairs, "release" and "other", the update tree
// upd, and the key directory keys, where only release.pub is installed.
class SignTest : public ::testing::Test {
protected:
	void SetUp() override
	{
		// A fatal failure in SetUp keeps the test body from running when the temporary directory
		// could not be made.
		ASSERT_FALSE(tmp_.path().empty());
		dir_ = tmp_.path();
		upd_ = dir_ / "upd";
		keys_ = dir_ / "keys";
		std::string id, err;
		// KeyGenerate writes base.key and base.pub from the base path and returns 0 on success.
		ASSERT_EQ(vos::KeyGenerate((dir_ / "release").string(), &id, &err), 0) << err;
		ASSERT_EQ(vos::KeyGenerate((dir_ / "other").string(), &id, &err), 0) << err;
		// Reset fails only through an ASSERT in Sign, which returns from Sign alone. This wrapper
		// turns that failure into a stop of SetUp.
		ASSERT_NO_FATAL_FAILURE(Reset());
	}

	// A freshly signed update and the installed key, at the same paths each
	// time; the key pairs stay.
	void Reset()
	{
		// Removes everything except the key pairs: upd, keys, and whatever a case left behind
		// (zImage.copy, packages.copy, a moved MANIFEST). A case may have turned keys into a plain
		// file, and remove_all takes that away too.
		for (const auto &e : fs::directory_iterator(dir_)) {
			const std::string ext = e.path().extension().string();
			if (ext != ".key" && ext != ".pub")
				fs::remove_all(e.path());
		}
		// The directories were just removed, so copy_file finds no existing target. It throws if
		// the copy fails.
		fs::create_directories(keys_);
		fs::copy_file(dir_ / "release.pub", keys_ / "release.pub");
		// The tree's contents, whose sizes the first test sums: zImage 100000, rd.gz 7, INFO 20,
		// strings 11, empty 0, plus VERSION.
		WriteFile(upd_ / "VERSION",
		          "unique=\"tavology_x86_heron8p\"\nmajorversion=\"7\"\nminorversion=\"1\"\nbuildnumber=\"25001\"\n");
		WriteFile(upd_ / "zImage", std::string(100000, 'k'));
		WriteFile(upd_ / "rd.gz", "ramdisk");
		WriteFile(upd_ / "packages/Storage/INFO", "package Storage 1.0\n");
		WriteFile(upd_ / "texts/enu/strings", "key=\"text\"\n");
		WriteFile(upd_ / "empty", "");
		// Signing comes last, so the manifest covers exactly the files written above.
		Sign("release");
	}

	// The key is named without its extension and read from dir_/key.key.
	void Sign(const std::string &key)
	{
		std::string err;
		ASSERT_EQ(vos::SignUpdate(upd_.string(), (dir_ / (key + ".key")).string(), &err), 0) << err;
	}

	vos::test::TempDir tmp_{"update_sign_test"};
	fs::path dir_, upd_, keys_;
};

TEST_F(SignTest, ASignedUpdatePasses)
{
	// The key directory comes first, then the update directory.
	vos::VerifyReport r = vos::VerifyUpdate(keys_.string(), upd_.string());
	EXPECT_EQ(r.status, VerifyStatus::kOk) << Joined(r.problems);
	EXPECT_TRUE(r.problems.empty());
	EXPECT_EQ(r.manifest.unique, "tavology_x86_heron8p");
	EXPECT_EQ(r.manifest.version, "7.1-25001");
	EXPECT_EQ(r.manifest.entries.size(), 6u);
	// llBytes is the sum of the listed files' sizes: 100000 + 7 + 20 + 11 + 0 + the size of
	// VERSION. The files under signature/ are not counted.
	EXPECT_EQ(r.llBytes, 100000u + 7 + 20 + 11 + ReadFile(upd_ / "VERSION").size());
	// keyFile is the installed public key that matched the signature.
	EXPECT_EQ(r.keyFile, (keys_ / "release.pub").string());
	// The manifest lists every regular file of the tree, itself excepted.
	const std::string manifest = ReadFile(upd_ / "signature/MANIFEST");
	// Each name is searched for with its leading blank and its final line break, so it matches a
	// whole path field and not part of a longer path.
	for (const char *name : {" VERSION\n", " empty\n", " packages/Storage/INFO\n", " rd.gz\n",
	                         " texts/enu/strings\n", " zImage\n"})
		EXPECT_NE(manifest.find(name), std::string::npos) << name;
	// Searching for "MANIFEST" rules out both signature/MANIFEST and signature/MANIFEST.sig in one
	// check.
	EXPECT_EQ(manifest.find("MANIFEST"), std::string::npos);

	// Signing again replaces both files and leaves nothing else behind.
	Sign("release");
	// Signing over an existing signature must still produce a valid one.
	EXPECT_EQ(vos::VerifyUpdate(keys_.string(), upd_.string()).status, VerifyStatus::kOk);
	std::vector<std::string> names;
	for (const auto &e : fs::directory_iterator(upd_ / "signature"))
		names.push_back(e.path().filename().string());
	// directory_iterator gives no set order, so the names are sorted before they are compared.
	std::sort(names.begin(), names.end());
	EXPECT_EQ(names, (std::vector<std::string>{"MANIFEST", "MANIFEST.sig"}));
}

TEST_F(SignTest, EachProblemIsRefusedWithItsStatusAndLine)
{
	// The lambdas below capture these by reference. They are locals of the test body, so they live
	// for the whole loop.
	const fs::path u = upd_, k = keys_, d = dir_;
	// spoil breaks the freshly signed update or the keys in one way. status and line are what
	// verification must report first.
	struct Case {
		const char *what;
		std::function<void()> spoil;
		VerifyStatus status;
		std::string line; // start of the first problem line
	} const cases[] = {
		{"no manifest", [&] { fs::remove_all(u / "signature"); }, VerifyStatus::kNoManifest,
		 "no manifest: signature/MANIFEST is missing"},
		{"no signature file", [&] { fs::remove(u / "signature/MANIFEST.sig"); }, VerifyStatus::kBadSignature,
		 "bad signature: signature/MANIFEST.sig is missing"},
		{"truncated signature",
		 [&] {
			 std::string s = ReadFile(u / "signature/MANIFEST.sig");
			 // Keeps the first half of the signature file's bytes.
			 WriteFile(u / "signature/MANIFEST.sig", s.substr(0, s.size() / 2));
		 },
		 VerifyStatus::kBadSignature, "bad signature: signature/MANIFEST.sig is damaged or truncated"},
		{"manifest edited after signing",
		 [&] {
			 std::string m = ReadFile(u / "signature/MANIFEST");
			 // Changing one digit keeps the manifest well formed. That way the refusal comes from
			 // the signature check and not from the parser.
			 m.replace(m.find("7.1-25001"), 9, "7.1-25002");
			 WriteFile(u / "signature/MANIFEST", m);
		 },
		 VerifyStatus::kBadSignature, "bad signature: the manifest does not match its signature"},
		{"signed by a key that is not installed", [&] { ASSERT_NO_FATAL_FAILURE(Sign("other")); },
		 VerifyStatus::kBadSignature, "bad signature: signed with key "},
		{"content changed, same size", [&] { WriteFile(u / "zImage", std::string(99999, 'k') + "K"); },
		 VerifyStatus::kChanged, "changed: zImage differs from the signed file"},
		{"size changed", [&] { WriteFile(u / "rd.gz", "ramdisk2"); }, VerifyStatus::kChanged,
		 "changed: rd.gz has 8 bytes, 7 were signed"},
		{"empty file filled", [&] { WriteFile(u / "empty", "x"); }, VerifyStatus::kChanged,
		 "changed: empty has 1 bytes"},
		{"file missing", [&] { fs::remove(u / "packages/Storage/INFO"); }, VerifyStatus::kMissing,
		 "missing: packages/Storage/INFO"},
		{"file not listed", [&] { WriteFile(u / "texts/enu/extra", "x"); }, VerifyStatus::kNotListed,
		 "not listed: texts/enu/extra is not part of the signed update"},
		{"file added beside the manifest", [&] { WriteFile(u / "signature/notes", "x"); },
		 VerifyStatus::kNotListed, "not listed: signature/notes"},
		{"link where a file was signed",
		 [&] {
			 // The link points to a copy with identical bytes, so the refusal can only come from
			 // the link itself, not from changed content.
			 fs::copy_file(u / "zImage", d / "zImage.copy");
			 fs::remove(u / "zImage");
			 fs::create_symlink(d / "zImage.copy", u / "zImage");
		 },
		 VerifyStatus::kNotRegular, "not a regular file: zImage is a symbolic link where a regular file was signed"},
		{"FIFO where a file was signed",
		 [&] {
			 fs::remove(u / "rd.gz");
			 // mkfifo returns 0 on success. The FIFO takes the place of a signed file and holds no
			 // bytes.
			 ASSERT_EQ(mkfifo((u / "rd.gz").c_str(), 0644), 0);
		 },
		 VerifyStatus::kNotRegular, "not a regular file: rd.gz is a FIFO"},
		{"directory where a file was signed",
		 [&] {
			 fs::remove(u / "empty");
			 // A directory now stands at the name of a signed empty file.
			 fs::create_directory(u / "empty");
		 },
		 VerifyStatus::kNotRegular, "not a regular file: empty is a directory"},
		{"directory replaced by a link to a copy",
		 [&] {
			 // The copy holds the same files, yet the first problem names the link "packages": a
			 // link to a directory is refused, not walked into.
			 fs::copy(u / "packages", d / "packages.copy", fs::copy_options::recursive);
			 fs::remove_all(u / "packages");
			 fs::create_directory_symlink(d / "packages.copy", u / "packages");
		 },
		 VerifyStatus::kNotListed, "not listed: packages is not part"},
		{"manifest is a link",
		 [&] {
			 // The manifest's bytes are unchanged; only a link now stands where the file was.
			 fs::rename(u / "signature/MANIFEST", d / "MANIFEST");
			 fs::create_symlink(d / "MANIFEST", u / "signature/MANIFEST");
		 },
		 VerifyStatus::kNotRegular, "not a regular file: signature/MANIFEST is a symbolic link"},
		{"key directory missing", [&] { fs::remove_all(k); }, VerifyStatus::kKeyDirUnreadable,
		 "key directory " + k.string() + " cannot be read: No such file or directory"},
		{"key directory is a file",
		 [&] {
			 // A regular file now stands at the key directory's path.
			 fs::remove_all(k);
			 WriteFile(k, "x");
		 },
		 VerifyStatus::kKeyDirUnreadable, "key directory " + k.string() + " cannot be read: Not a directory"},
		{"key directory empty", [&] { fs::remove(k / "release.pub"); }, VerifyStatus::kNoKey,
		 "no key: " + k.string() + " holds no public key"},
		{"only a damaged key",
		 [&] {
			 std::string pub = ReadFile(k / "release.pub");
			 // Drops the last five characters before the line break. With no other key installed,
			 // the status is kNoKey rather than a signature failure.
			 WriteFile(k / "release.pub", pub.substr(0, pub.size() - 5) + "\n");
		 },
		 VerifyStatus::kNoKey, "no key: "},
	};
	for (const Case &c : cases) {
		// Names the case in every failure message raised within this iteration.
		SCOPED_TRACE(c.what);
		// Every case starts from a freshly signed update and the installed key.
		ASSERT_NO_FATAL_FAILURE(Reset());
		// Checks that the reset update verifies, so the failure after spoil comes from spoil
		// alone.
		ASSERT_EQ(vos::VerifyUpdate(keys_.string(), upd_.string()).status, VerifyStatus::kOk);
		c.spoil();
		vos::VerifyReport r = vos::VerifyUpdate(keys_.string(), upd_.string());
		// Casting to int makes gtest print both statuses as numbers when they differ.
		EXPECT_EQ(static_cast<int>(r.status), static_cast<int>(c.status)) << Joined(r.problems);
		// ASSERT, so problems[0] is never read from an empty vector.
		ASSERT_FALSE(r.problems.empty());
		EXPECT_EQ(r.problems[0].rfind(c.line, 0), 0u) << r.problems[0];
	}
}

TEST_F(SignTest, EveryFileProblemGetsALineInPathOrder)
{
	// Five problems at once, to show that verification goes on after the first one and sorts all
	// of them.
	fs::remove(upd_ / "rd.gz");
	WriteFile(upd_ / "zImage", "short");
	WriteFile(upd_ / "added", "x");
	fs::remove_all(upd_ / "packages");
	// The link to /etc is not followed. It is reported as not listed, and the signed file under it
	// as missing.
	fs::create_directory_symlink("/etc", upd_ / "packages");
	vos::VerifyReport r = vos::VerifyUpdate(keys_.string(), upd_.string());
	EXPECT_EQ(r.status, VerifyStatus::kNotListed) << "the first problem in path order is \"added\"";
	// Byte order of the paths: "added" < "packages" < "packages/Storage/INFO" < "rd.gz" <
	// "zImage". The status is that of the first line.
	EXPECT_EQ(Joined(r.problems), "not listed: added is not part of the signed update\n"
	                              "not listed: packages is not part of the signed update\n"
	                              "missing: packages/Storage/INFO\n"
	                              "missing: rd.gz\n"
	                              "changed: zImage has 5 bytes, 100000 were signed\n");
}

TEST_F(SignTest, AnyInstalledKeyWillDoAndBadKeyFilesAreSkipped)
{
	// "a-other.pub" sorts before "release.pub", yet release.pub is reported below. The key that
	// matches is used, not the first file found.
	fs::copy_file(dir_ / "other.pub", keys_ / "a-other.pub");
	WriteFile(keys_ / "broken.pub", "ed25519 not-base64\n");
	// README is skipped without a warning, while broken.pub draws one.
	WriteFile(keys_ / "README", "not a key, not looked at\n");
	vos::VerifyReport r = vos::VerifyUpdate(keys_.string(), upd_.string());
	EXPECT_EQ(r.status, VerifyStatus::kOk) << Joined(r.problems);
	EXPECT_EQ(r.keyFile, (keys_ / "release.pub").string());
	EXPECT_EQ(Joined(r.warnings),
	          "ignoring " + (keys_ / "broken.pub").string() + ": not a public key made by mkupdate --keygen\n");

	Sign("other");
	r = vos::VerifyUpdate(keys_.string(), upd_.string());
	EXPECT_EQ(r.status, VerifyStatus::kOk) << Joined(r.problems);
	// After signing with the other key, its installed copy, a-other.pub, is the one reported.
	EXPECT_EQ(r.keyFile, (keys_ / "a-other.pub").string());
}

TEST_F(SignTest, KeyPairsAreCreatedExclusivelyWithTheirModes)
{
	// With umask 0, the modes checked below are exactly the ones KeyGenerate sets, not ones
	// reduced by the caller's umask.
	mode_t old = umask(0);
	std::string id, err;
	EXPECT_EQ(vos::KeyGenerate((dir_ / "fresh").string(), &id, &err), 0) << err;
	// Restores the test process's umask for the tests that follow.
	umask(old);
	// The key id returned is 16 characters long.
	EXPECT_EQ(id.size(), 16u);
	struct stat st;
	ASSERT_EQ(stat((dir_ / "fresh.key").c_str(), &st), 0);
	// & 07777 keeps the permission and special bits and drops the file type bits.
	EXPECT_EQ(st.st_mode & 07777, 0600u);
	ASSERT_EQ(stat((dir_ / "fresh.pub").c_str(), &st), 0);
	EXPECT_EQ(st.st_mode & 07777, 0644u);
	EXPECT_EQ(ReadFile(dir_ / "fresh.key").rfind("ed25519-secret ", 0), 0u);
	EXPECT_EQ(ReadFile(dir_ / "fresh.pub").rfind("ed25519 ", 0), 0u);

	// Never overwritten: neither file changes, and a half-made pair is not
	// left behind when only the public file is in the way.
	const std::string key = ReadFile(dir_ / "release.key"), pub = ReadFile(dir_ / "release.pub");
	// Status 2 means a file already exists; err says so.
	EXPECT_EQ(vos::KeyGenerate((dir_ / "release").string(), &id, &err), 2);
	EXPECT_NE(err.find("exists"), std::string::npos) << err;
	EXPECT_EQ(ReadFile(dir_ / "release.key"), key);
	EXPECT_EQ(ReadFile(dir_ / "release.pub"), pub);
	WriteFile(dir_ / "half.pub", "mine");
	// Only the public file is in the way. The call is still refused, and no secret key is created
	// beside it.
	EXPECT_EQ(vos::KeyGenerate((dir_ / "half").string(), &id, &err), 2);
	EXPECT_FALSE(fs::exists(dir_ / "half.key"));
	EXPECT_EQ(ReadFile(dir_ / "half.pub"), "mine");
	// A link at the secret key's name is not followed.
	fs::create_symlink(dir_ / "target", dir_ / "linked.key");
	EXPECT_EQ(vos::KeyGenerate((dir_ / "linked").string(), &id, &err), 2);
	// linked.key dangles. Had it been followed, target would now exist.
	EXPECT_FALSE(fs::exists(dir_ / "target"));
}

TEST_F(SignTest, SigningRefusesWhatCannotBeSigned)
{
	struct Case {
		const char *what;
		std::function<void()> prepare;
		std::string key;
		int status;
		std::string error;
	} const cases[] = {
		{"a link in the tree", [&] { fs::create_symlink("zImage", upd_ / "packages/link"); }, "release.key", 2,
		 "cannot sign packages/link: it is a symbolic link"},
		{"a name with a line break", [&] { WriteFile(upd_ / "a\nb", "x"); }, "release.key", 2,
		 "cannot sign a\\x0ab: the name cannot be listed"},
		{"the public key given", [] {}, "release.pub", 2, "is not a secret key"},
		{"no such key", [] {}, "missing.key", 2, "cannot read"},
		{"VERSION without unique", [&] { WriteFile(upd_ / "VERSION", "majorversion=\"7\"\n"); }, "release.key", 2,
		 "has no usable \"unique\""},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.what);
		ASSERT_NO_FATAL_FAILURE(Reset());
		// The manifest of the fresh signing. A refused signing must leave it byte for byte.
		const std::string before = ReadFile(upd_ / "signature/MANIFEST");
		c.prepare();
		std::string err;
		// Every refusal in these cases returns status 2.
		EXPECT_EQ(vos::SignUpdate(upd_.string(), (dir_ / c.key).string(), &err), c.status);
		// Searches anywhere in err, not just its start, because the message may carry a path
		// before the reason.
		EXPECT_NE(err.find(c.error), std::string::npos) << err;
		EXPECT_EQ(ReadFile(upd_ / "signature/MANIFEST"), before) << "a refused signing leaves the old manifest";
	}
}

} // namespace
