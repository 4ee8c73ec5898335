// The signing tools end to end, as a release engineer and the upgrade
// service run them: mkupdate --keygen, mkupdate --sign (while building and
// afterwards), vos-verify-update with its exit statuses and lines, and the
// manifest's digests against b2sum.
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "support/temp_dir.h"

namespace fs = std::filesystem;

namespace {

// Finds the directory of the running test binary through /proc/self/exe; the tools under test are
// run from that directory. readlink does not add a terminator, so only n bytes are used. On
// failure n is -1 and the path is empty.
fs::path BinDir()
{
	char self[PATH_MAX] = {};
	ssize_t n = readlink("/proc/self/exe", self, sizeof(self) - 1);
	return fs::path(std::string(self, n > 0 ? static_cast<size_t>(n) : 0)).parent_path();
}

// Creates any missing parent directories and truncates an existing file.
void WriteFile(const fs::path &path, const std::string &content)
{
	fs::create_directories(path.parent_path());
	std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
}

std::string ReadFile(const fs::path &path)
{
	std::ifstream in(path, std::ios::binary);
	std::stringstream ss;
	ss << in.rdbuf();
	return ss.str();
}

// status is the exit code, or -1 if the program did not exit normally; out and err hold its
// captured stdout and stderr.
struct Result {
	int status;
	std::string out, err;
};

class SignCliTest : public ::testing::Test {
protected:
	// Builds a small update source tree: boot images, a GRUB checksum, a root VERSION file and one
	// package. The file contents only need to be fixed bytes that digests can be checked against.
	void SetUp() override
	{
		ASSERT_FALSE(tmp_.path().empty());
		dir_ = tmp_.path();
		WriteFile(dir_ / "boot/zImage", std::string(300000, 'z'));
		WriteFile(dir_ / "boot/rd.gz", std::string(5000, 'r'));
		WriteFile(dir_ / "boot/grub_cksum.tavo", "123 456 grub.cfg\n");
		WriteFile(dir_ / "root/etc/VERSION", "buildnumber=\"25001\"\n");
		WriteFile(dir_ / "pkgs/Storage/INFO", "package Storage 1.0\n");
	}

	Result Run(const std::string &prog, const std::string &args)
	{
		// args are pasted into a shell command unquoted, so callers wrap each path in single
		// quotes themselves. Output goes to stdout and stderr files in dir_, which every run
		// overwrites.
		std::string cmd = "'" + (BinDir() / prog).string() + "' " + args + " >'" + dir_.string() + "/stdout' 2>'" +
		                  dir_.string() + "/stderr'";
		int st = system(cmd.c_str());
		return {WIFEXITED(st) ? WEXITSTATUS(st) : -1, ReadFile(dir_ / "stdout"), ReadFile(dir_ / "stderr")};
	}

	std::string Build(const std::string &out, const std::string &extra)
	{
		// The model and version options are what the verifier later reports, as
		// "tavology_x86_heron8p 7.2-25100".
		return "-o '" + (dir_ / out).string() + "' -B '" + (dir_ / "boot").string() + "' -r '" +
		       (dir_ / "root").string() + "' --packages '" + (dir_ / "pkgs").string() +
		       "' -u tavology_x86_heron8p -M 7 -m 2 -n 25100 " + extra;
	}

	vos::test::TempDir tmp_{"sign_cli_test"};
	fs::path dir_;
};

TEST_F(SignCliTest, KeygenSignAndVerify)
{
	// --keygen with a base path writes release.key and release.pub next to each other and prints
	// the public key's name. A second run with the same base fails with status 2 and leaves the
	// existing pair untouched.
	Result r = Run("mkupdate", "--keygen '" + (dir_ / "release").string() + "'");
	ASSERT_EQ(r.status, 0) << r.err;
	EXPECT_NE(r.out.find("release.pub, key "), std::string::npos) << r.out;
	r = Run("mkupdate", "--keygen '" + (dir_ / "release").string() + "'");
	EXPECT_EQ(r.status, 2) << "a key pair is never overwritten";
	EXPECT_NE(r.err.find("release.key exists; a key is never overwritten"), std::string::npos) << r.err;
	// The --keygen=PATH form also works; "other" becomes a second key pair that the appliance
	// never trusts.
	ASSERT_EQ(Run("mkupdate", "--keygen=" + (dir_ / "other").string()).status, 0);
	fs::create_directory(dir_ / "keys");
	// The keys directory, passed to the verifier with -k, holds only release.pub, so signatures by
	// any other key fail.
	fs::copy_file(dir_ / "release.pub", dir_ / "keys/release.pub");

	// Signed while building.
	r = Run("mkupdate", Build("upd", "--sign '" + (dir_ / "release.key").string() + "'"));
	ASSERT_EQ(r.status, 0) << r.err;
	const std::string keys = "-k '" + (dir_ / "keys").string() + "' ";
	r = Run("vos-verify-update", keys + "'" + (dir_ / "upd").string() + "'");
	EXPECT_EQ(r.status, 0) << r.err;
	EXPECT_NE(r.out.find(": verified: 8 files, "), std::string::npos) << r.out;
	EXPECT_NE(r.out.find("for tavology_x86_heron8p 7.2-25100, signed with key "), std::string::npos) << r.out;

	// Every digest is what b2sum computes for the file.
	std::istringstream manifest(ReadFile(dir_ / "upd/signature/MANIFEST"));
	std::string line;
	// The first three manifest lines are a header. Each remaining line holds a digest, a size and
	// a path relative to the update directory.
	for (int i = 0; i < 3; ++i)
		std::getline(manifest, line);
	int nFiles = 0;
	while (std::getline(manifest, line)) {
		std::istringstream f(line);
		std::string digest, size, path;
		f >> digest >> size >> path;
		// b2sum with -l 256 prints a 64-hex-digit digest before the file name, so the first 64
		// characters are compared.
		Result b = Run("/usr/bin/b2sum", "-l 256 '" + (dir_ / "upd" / path).string() + "'");
		ASSERT_EQ(b.status, 0);
		EXPECT_EQ(b.out.substr(0, 64), digest) << path;
		EXPECT_EQ(size, std::to_string(fs::file_size(dir_ / "upd" / path))) << path;
		++nFiles;
	}
	// VERSION, checksum.tavo, grub_cksum.tavo, hda1.tgz, packages/Storage/INFO,
	// rd.gz, texts/enu/strings (mkupdate adds the English texts), zImage.
	EXPECT_EQ(nFiles, 8);

	// Completed after the build (as texts of another language are added): the
	// old manifest no longer holds; signing the directory again makes it whole.
	WriteFile(dir_ / "upd/texts/fre/strings", "key=\"text\"\n");
	r = Run("vos-verify-update", keys + "'" + (dir_ / "upd").string() + "'");
	// A file added after signing makes the verifier exit 6 with a "not listed" line and "refused".
	EXPECT_EQ(r.status, 6);
	EXPECT_NE(r.err.find("vos-verify-update: not listed: texts/fre/strings is not part of the signed update\n"),
	          std::string::npos)
		<< r.err;
	EXPECT_NE(r.err.find(": refused\n"), std::string::npos) << r.err;
	// The two-argument form, --sign KEY DIR, re-signs an existing update directory, so the added
	// file becomes part of the manifest.
	r = Run("mkupdate", "--sign '" + (dir_ / "release.key").string() + "' '" + (dir_ / "upd").string() + "'");
	ASSERT_EQ(r.status, 0) << r.err;
	EXPECT_EQ(Run("vos-verify-update", keys + "'" + (dir_ / "upd").string() + "'").status, 0);

	// Signed with a key the appliance does not have.
	ASSERT_EQ(Run("mkupdate", "--sign '" + (dir_ / "other.key").string() + "' '" + (dir_ / "upd").string() + "'").status, 0);
	r = Run("vos-verify-update", keys + "'" + (dir_ / "upd").string() + "'");
	// Exit status 3 means the update was signed with a key that is not in the keys directory.
	EXPECT_EQ(r.status, 3);
	EXPECT_NE(r.err.find("bad signature: signed with key "), std::string::npos) << r.err;

	// Not signed at all.
	ASSERT_EQ(Run("mkupdate", Build("plain", "")).status, 0);
	r = Run("vos-verify-update", keys + "'" + (dir_ / "plain").string() + "'");
	// Exit status 2 means the update has no signature/MANIFEST at all.
	EXPECT_EQ(r.status, 2);
	EXPECT_NE(r.err.find("no manifest: signature/MANIFEST is missing; the update is not signed"), std::string::npos)
		<< r.err;
}

TEST_F(SignCliTest, BadCommandLines)
{
	// Command-line misuse exits 1 with a specific message. A key file that cannot be read exits 2
	// with "cannot read". The verifier answers every bad form with its usage line.
	struct Case {
		const char *prog;
		std::string args;
		int status;
		std::string err;
	} const cases[] = {
		{"mkupdate", "--keygen", 1, "--keygen needs a value"},
		{"mkupdate", "--keygen a --sign b", 1, "--keygen takes no other option"},
		{"mkupdate", "--keygen a extra", 1, "--keygen takes no other option"},
		{"mkupdate", "--sign a --sign b c", 1, "--sign takes one non-empty value"},
		{"mkupdate", "--sign= dir", 1, "--sign takes one non-empty value"},
		{"mkupdate", "--sign '" + (dir_ / "none.key").string() + "' '" + dir_.string() + "'", 2, "cannot read"},
		{"vos-verify-update", "", 1, "Usage: vos-verify-update"},
		{"vos-verify-update", "a b", 1, "Usage: vos-verify-update"},
		{"vos-verify-update", "--bogus a", 1, "Usage: vos-verify-update"},
	};
	for (const Case &c : cases) {
		Result r = Run(c.prog, c.args);
		EXPECT_EQ(r.status, c.status) << c.prog << " " << c.args << "\n" << r.err;
		EXPECT_NE(r.err.find(c.err), std::string::npos) << c.prog << " " << c.args << "\n" << r.err;
	}
	// --help exits 0 and prints to stdout, unlike the errors, which are checked on stderr.
	Result help = Run("mkupdate", "--help");
	EXPECT_EQ(help.status, 0);
	EXPECT_NE(help.out.find("--sign KEY DIR"), std::string::npos);
	help = Run("vos-verify-update", "--help");
	EXPECT_EQ(help.status, 0);
	EXPECT_NE(help.out.find("default /usr/share/vos-updater/keys"), std::string::npos);
}

} // namespace
