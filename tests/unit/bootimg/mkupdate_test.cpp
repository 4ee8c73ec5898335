// mkupdate, the update-package builder: what it writes is recomputed here
// field by field, independently of its code; bad command lines and inputs
// give its documented exit statuses.
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/temp_dir.h"
#include "unit/bootimg/cksum_reference.hpp"

namespace fs = std::filesystem;
using namespace std::string_literals;

namespace {

// The mkupdate binary sits beside this test executable and is found through /proc/self/exe;
// readlink writes no terminating NUL, so the length n bounds the string, and a failed readlink
// leaves the bare relative name mkupdate, which SetUp's exists check then reports.
std::string Mkupdate()
{
	char self[PATH_MAX] = {};
	ssize_t n = readlink("/proc/self/exe", self, sizeof(self) - 1);
	return (fs::path(std::string(self, n > 0 ? static_cast<size_t>(n) : 0)).parent_path() / "mkupdate").string();
}

// Parent directories are created first and an existing file is truncated, so a rewrite replaces
// the old content entirely.
void WriteFile(const std::string &path, const std::string &content)
{
	fs::create_directories(fs::path(path).parent_path());
	std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
}

// A missing or unreadable file reads as an empty string, which the tests compare like any other
// content.
std::string ReadFile(const std::string &path)
{
	std::ifstream in(path, std::ios::binary);
	std::stringstream ss;
	ss << in.rdbuf();
	return ss.str();
}

// The bytes are deterministic, so every run builds the same inputs; each caller passes its own
// seed per file.
std::string Bytes(size_t n, unsigned seed)
{
	std::string s(n, '\0');
	for (size_t i = 0; i < n; ++i)
		s[i] = static_cast<char>((i * 2246822519u + seed * 3266489917u) >> 11);
	return s;
}

// KB of 4 KiB blocks a tree takes: each file rounded up, each directory one
// block, the top included.
long long TreeKb(const std::string &dir)
{
	// The count starts at 4 for the top directory itself, and symlinks are skipped, not followed.
	// For the first test's root: top 4, then etc, usr and usr/bin 12, VERSION of 20 bytes 4, tool
	// of 9000 bytes in 3 blocks 12, empty 0, giving 32.
	long long kb = 4;
	for (const auto &e : fs::recursive_directory_iterator(dir)) {
		if (e.is_symlink())
			continue;
		if (e.is_directory())
			kb += 4;
		else if (e.is_regular_file())
			kb += (static_cast<long long>(e.file_size()) + 4095) / 4096 * 4;
	}
	return kb;
}

std::map<std::string, std::string> ReadVersion(const std::string &path)
{
	std::map<std::string, std::string> keys;
	std::istringstream in(ReadFile(path));
	for (std::string line; std::getline(in, line);) {
		// Lines without '=' are skipped, and the split is at the first '=', so a value may itself
		// hold '='; a later duplicate key overwrites an earlier one.
		size_t eq = line.find('=');
		if (eq == std::string::npos)
			continue;
		std::string value = line.substr(eq + 1);
		// Quotes are stripped only when both ends carry one, so buildnumber="25100" gives 25100
		// while a lone quote stays in the value.
		if (value.size() >= 2 && value.front() == '"' && value.back() == '"')
			value = value.substr(1, value.size() - 2);
		keys[line.substr(0, eq)] = value;
	}
	return keys;
}

// status is the exit code, or -1 when the process did not exit normally; out and err are the
// captured standard output and standard error.
struct Result {
	int status;
	std::string out, err;
};

class MkupdateTest : public ::testing::Test {
protected:
	void SetUp() override
	{
		ASSERT_FALSE(tmp_.path().empty());
		dir_ = tmp_.path();
		ASSERT_TRUE(fs::exists(Mkupdate())) << Mkupdate();
		boot_ = dir_ + "/boot";
		// zImage is 70001 bytes because the summary test expects exactly that size;
		// grub_cksum.tavo is the file whose absence gives exit status 2 in the bad-input cases.
		WriteFile(boot_ + "/zImage", Bytes(70001, 1));
		WriteFile(boot_ + "/rd.gz", Bytes(3000, 2));
		WriteFile(boot_ + "/grub_cksum.tavo", "123 456 grub.cfg\n");
	}

	Result Run(const std::string &args)
	{
		// args goes into the shell line as written, so callers quote their own paths, and one case
		// relies on the shell running $(printf) to put a line break into --unique; both output
		// streams go to files in dir_ and are read back.
		std::string cmd = "'" + Mkupdate() + "' " + args + " >'" + dir_ + "/stdout' 2>'" + dir_ + "/stderr'";
		int st = system(cmd.c_str());
		return {WIFEXITED(st) ? WEXITSTATUS(st) : -1, ReadFile(dir_ + "/stdout"), ReadFile(dir_ + "/stderr")};
	}

	// These are the options every build needs; tests append the rest, or replace parts to make a
	// case fail.
	std::string Required(const std::string &out) const
	{
		return "-o '" + out + "' -B '" + boot_ + "' -u tavology_x86_heron8p -M 7 -m 2 -n 25100";
	}

	vos::test::TempDir tmp_{"mkupdate_test"};
	std::string dir_, boot_;
};

// Checks every field of every line of dir/checksum.tavo against the files.
void ExpectChecksumFileCorrect(const std::string &dir, bool withTotal)
{
	// Only top-level regular files count, so subdirectories such as packages and texts are not
	// expected in checksum.tavo, and the file does not list itself.
	std::set<std::string> regular;
	for (const auto &e : fs::directory_iterator(dir))
		if (e.is_regular_file() && !e.is_symlink() && e.path().filename() != "checksum.tavo")
			regular.insert(e.path().filename().string());

	std::istringstream in(ReadFile(dir + "/checksum.tavo"));
	std::set<std::string> listed;
	std::string previous;
	// These are running sums of fields 2, 4 and 5, which the total line must repeat.
	long long s2 = 0, s4 = 0, s5 = 0;
	bool sawTotal = false;
	for (std::string line; std::getline(in, line);) {
		SCOPED_TRACE(line);
		ASSERT_FALSE(sawTotal) << "nothing may follow the total line";
		std::istringstream f(line);
		// A total line reads "# Tavocksum s2 s4 s5" and must be the last line.
		if (line.rfind("#", 0) == 0) {
			std::string hash, key;
			long long t2, t4, t5;
			ASSERT_TRUE(f >> hash >> key >> t2 >> t4 >> t5);
			EXPECT_EQ(hash, "#");
			EXPECT_EQ(key, "Tavocksum");
			EXPECT_EQ(t2, s2);
			EXPECT_EQ(t4, s4);
			EXPECT_EQ(t5, s5);
			sawTotal = true;
			continue;
		}
		std::string crc, name, extra;
		long long size, field, sample;
		ASSERT_TRUE(f >> crc >> size >> name >> field >> sample);
		EXPECT_FALSE(f >> extra);
		// previous starts empty and the comparison is strict, so a repeated name fails just as a
		// name out of byte order does.
		EXPECT_LT(previous, name) << "lines are in name order, each name once";
		previous = name;
		listed.insert(name);

		std::vector<unsigned char> data = cksum_ref::ReadAll(dir + "/" + name);
		EXPECT_EQ(crc, std::to_string(cksum_ref::Crc32(data)));
		EXPECT_EQ(size, static_cast<long long>(data.size()));
		// For a non-empty file, field 4 is the size plus an offset in [0, size): a zImage of 70001
		// bytes with field 70010 would mean offset 9. An empty file must carry 0.
		if (!data.empty()) {
			long long offset = field - size;
			EXPECT_GE(offset, 0);
			EXPECT_LT(offset, size);
		} else {
			EXPECT_EQ(field, 0);
		}
		long long expect = -1;
		ASSERT_TRUE(cksum_ref::Sample(data, field, &expect));
		EXPECT_EQ(sample, expect);
		s2 += size;
		s4 += field;
		s5 += sample;
	}
	EXPECT_EQ(sawTotal, withTotal);
	// Every top-level regular file is listed, and nothing else is.
	EXPECT_EQ(listed, regular);
}

TEST_F(MkupdateTest, BuildsACompleteUpdateDirectory)
{
	const std::string root = dir_ + "/root", pk = dir_ + "/pk", idx = dir_ + "/idx", hd = dir_ + "/hd";
	WriteFile(root + "/etc/VERSION", "buildnumber=\"25100\"\n");
	WriteFile(root + "/usr/bin/tool", Bytes(9000, 3));
	WriteFile(root + "/empty", "");
	WriteFile(pk + "/Pkg/INFO", "version=1\n");
	WriteFile(pk + "/Pkg/data", Bytes(5000, 4));
	WriteFile(idx + "/index", Bytes(10000, 5));
	WriteFile(hd + "/img", Bytes(4096, 6));
	WriteFile(boot_ + "/vender", "V");
	WriteFile(dir_ + "/conf", "menuentry\n");
	WriteFile(dir_ + "/rom", "");
	WriteFile(dir_ + "/uboot", "#!/bin/sh\n");
	WriteFile(dir_ + "/manutil", "#!/bin/sh\n");
	WriteFile(dir_ + "/updater", Bytes(777, 7));

	const std::string out = dir_ + "/out";
	// Every optional input is given so that each derived output file appears; --seed keeps the
	// offsets fixed, and --no-flash is expected to produce noflashupdate.
	Result r = Run(Required(out) + " -P 2 -V 7.2.1 -r '" + root + "' --packages '" + pk + "' --indexdb '" + idx +
	               "' --hdpack '" + hd + "' --grub-ver 3 --grub-conf '" + dir_ + "/conf' --bios '" + dir_ +
	               "/rom' --uboot-script '" + dir_ + "/uboot' --manutil '" + dir_ + "/manutil' --updater '" + dir_ +
	               "/updater' --no-flash --seed 99");
	ASSERT_EQ(r.status, 0) << r.err;

	std::set<std::string> names;
	for (const auto &e : fs::directory_iterator(out))
		names.insert(e.path().filename().string());
	// The set is exact: an extra file at the top level fails just as a missing one does.
	EXPECT_EQ(names, (std::set<std::string>{"VERSION", "zImage", "rd.gz", "grub_cksum.tavo", "vender", "hda1.tgz",
	                                        "packages", "indexdb.txz", "tavohdpack_img.txz", "GRUB_VER",
	                                        "TavoBootLoader.conf", "bios.ROM", "uboot_do_upd.sh",
	                                        "updater_manutil", "updater", "noflashupdate", "checksum.tavo",
	                                        "texts"}));
	// The English texts of the pre-update checks travel by default.
	EXPECT_EQ(ReadFile(out + "/texts/enu/strings"),
	          ReadFile((fs::path(Mkupdate()).parent_path() / "texts/enu/strings").string()));
	EXPECT_FALSE(ReadFile(out + "/texts/enu/strings").empty());
	// These files are copied byte for byte, several of them under a new name.
	const std::pair<std::string, std::string> copies[] = {
		{boot_ + "/zImage", "zImage"},     {boot_ + "/rd.gz", "rd.gz"},
		{boot_ + "/grub_cksum.tavo", "grub_cksum.tavo"}, {boot_ + "/vender", "vender"},
		{dir_ + "/conf", "TavoBootLoader.conf"},       {dir_ + "/rom", "bios.ROM"},
		{dir_ + "/uboot", "uboot_do_upd.sh"},          {dir_ + "/manutil", "updater_manutil"},
		{dir_ + "/updater", "updater"},                {pk + "/Pkg/data", "packages/Pkg/data"},
	};
	for (const auto &[src, name] : copies)
		EXPECT_EQ(ReadFile(out + "/" + name), ReadFile(src)) << name;

	// The four extract sizes are recomputed with TreeKb, so root must give 32 by the count shown
	// there.
	std::map<std::string, std::string> v = ReadVersion(out + "/VERSION");
	EXPECT_EQ(v, (std::map<std::string, std::string>{
			     {"unique", "tavology_x86_heron8p"},
			     {"majorversion", "7"},
			     {"minorversion", "2"},
			     {"buildphase", "2"},
			     {"buildnumber", "25100"},
			     {"productversion", "7.2.1"},
			     {"extractsize", std::to_string(TreeKb(root))},
			     {"packageextractsize", std::to_string(TreeKb(pk))},
			     {"indexdbextractsize", std::to_string(TreeKb(idx))},
			     {"tavohdpackimgextractsize", std::to_string(TreeKb(hd))},
		     }));
	EXPECT_EQ(ReadVersion(out + "/GRUB_VER")["GRUB_VERSION"], "3");

	// The archives are xz-compressed tars of the trees.
	FILE *fp = popen(("tar -tJf '" + out + "/hda1.tgz' | sort").c_str(), "r");
	ASSERT_NE(fp, nullptr);
	std::string listing;
	char buf[256];
	while (fgets(buf, sizeof(buf), fp))
		listing += buf;
	EXPECT_EQ(pclose(fp), 0);
	// Sorting makes the check independent of archive order, and the ./ prefixes show the tree was
	// packed as . from inside root.
	EXPECT_EQ(listing, "./\n./empty\n./etc/\n./etc/VERSION\n./usr/\n./usr/bin/\n./usr/bin/tool\n");
	EXPECT_EQ(system(("xz -t '" + out + "/indexdb.txz' '" + out + "/tavohdpack_img.txz'").c_str()), 0);

	ExpectChecksumFileCorrect(out, true);
}

TEST_F(MkupdateTest, SystemArchiveIsAMultiBlockStream)
{
	// Blocks of 256 KiB of the tar: a 3.5 MB tree is packed in 14 or more,
	// which xz can decompress on several threads, each thread holding little
	// more than its block; the archive unpacks to the tree's tar.
	const std::string root = dir_ + "/root";
	std::string text;
	for (int i = 0; text.size() < 3500000; ++i)
		text += "line " + std::to_string(i % 977) + " of a system file\n";
	WriteFile(root + "/usr/share/text", text);
	ASSERT_EQ(Run(Required(dir_ + "/out") + " -r '" + root + "'").status, 0);
	const std::string archive = dir_ + "/out/hda1.tgz";
	// Blocks, and those before the last whose unpacked size is not 256 KiB.
	FILE *fp = popen(("xz --robot -lv '" + archive +
	                  "' | awk '$1 == \"block\" { n++; if (u != \"\" && u != 262144) odd++; u = $8 } "
	                  "END { print n, odd + 0 }'")
	                         .c_str(),
	                 "r");
	ASSERT_NE(fp, nullptr);
	int nBlocks = 0, nOdd = -1;
	EXPECT_EQ(fscanf(fp, "%d %d", &nBlocks, &nOdd), 2);
	pclose(fp);
	EXPECT_GE(nBlocks, 14) << "blocks";
	// In the awk script, u holds the previous block's unpacked size ($8), so each block except the
	// last is checked against 262144, the 256 KiB block size.
	EXPECT_EQ(nOdd, 0) << "blocks of another size";
	// Decompressing on two threads and extracting the one file must give back the original bytes.
	EXPECT_EQ(system(("xz -cd -T2 '" + archive + "' | tar -xOf - ./usr/share/text | cmp -s - '" + root +
	                  "/usr/share/text'").c_str()),
	          0);
}

TEST_F(MkupdateTest, SeedMakesTheOutputReproducible)
{
	ASSERT_EQ(Run(Required(dir_ + "/a") + " --seed 5").status, 0);
	ASSERT_EQ(Run(Required(dir_ + "/b") + " --seed 5").status, 0);
	// The same seed gives the same offsets, so the two checksum files match byte for byte.
	EXPECT_EQ(ReadFile(dir_ + "/a/checksum.tavo"), ReadFile(dir_ + "/b/checksum.tavo"));
	ExpectChecksumFileCorrect(dir_ + "/a", true);

	// Without a seed the offsets still follow the rules.
	ASSERT_EQ(Run(Required(dir_ + "/c") + " --no-total").status, 0);
	ExpectChecksumFileCorrect(dir_ + "/c", false);
	// Without -V the key is absent; without -r, extractsize is 0 and no system archive is made.
	EXPECT_EQ(ReadVersion(dir_ + "/c/VERSION").count("productversion"), 0u);
	EXPECT_EQ(ReadVersion(dir_ + "/c/VERSION")["extractsize"], "0");
	EXPECT_FALSE(fs::exists(dir_ + "/c/hda1.tgz"));
}

TEST_F(MkupdateTest, BadCommandLinesAndInputs)
{
	WriteFile(dir_ + "/full/x", "x");
	WriteFile(dir_ + "/nogrub/zImage", "z");
	WriteFile(dir_ + "/nogrub/rd.gz", "r");
	WriteFile(dir_ + "/afile", "f");
	const std::string out = dir_ + "/out";
	// The table pairs exit status 1 with a bad command line and 2 with a bad or missing input.
	struct Case {
		std::string args;
		int status;
		const char *message;
	} const cases[] = {
		{"", 1, "--output is required"},
		{"-o '" + out + "' -B '" + boot_ + "' -M 7 -m 2 -n 1", 1, "--unique is required"},
		{Required(out) + " -M seven", 1, "--major needs a decimal number"},
		{Required(out) + " --seed x", 1, "--seed needs a number"},
		{Required(out) + " --grub-ver 1a", 1, "--grub-ver needs a decimal number"},
		{Required(out) + " --bogus", 1, "Usage: mkupdate"},
		{Required(out) + " stray", 1, "unexpected argument stray"},
		{"-o '" + out + "' -B '" + dir_ + "/nogrub' -u u -M 7 -m 2 -n 1", 2, "grub_cksum.tavo is missing"},
		{Required(out) + " -r '" + dir_ + "/afile'", 2, "is not a directory"},
		{Required(out) + " --bios '" + dir_ + "/none'", 2, "is not a regular file"},
		{Required(dir_ + "/full"), 2, "is not empty"},
		// VERSION holds key="value" lines: these values would break it.
		{Required(out) + " -u 'x86\"other'", 1, "mkupdate: --unique cannot hold a double quote or a line break\n"},
		{Required(out) + " -u \"$(printf 'a\\nb')\"", 1,
		 "mkupdate: --unique cannot hold a double quote or a line break\n"},
		{Required(out) + " -V '7.2\"'", 1,
		 "mkupdate: --product-version cannot hold a double quote or a line break\n"},
		{Required(out) + " --texts '" + dir_ + "/afile'", 2, "is not a directory"},
		{Required(out) + " --texts '" + dir_ + "/nogrub'", 2, "nogrub holds no <language>/strings"},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.args);
		Result r = Run(c.args);
		EXPECT_EQ(r.status, c.status);
		EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
		// A message that is a whole line is the only one.
		if (std::string(c.message).back() == '\n') {
			EXPECT_EQ(r.err, c.message);
		}
		// A failed run must not leave a checksum file in the output directory.
		EXPECT_FALSE(fs::exists(out + "/checksum.tavo"));
	}
	Result help = Run("--help");
	EXPECT_EQ(help.status, 0);
	EXPECT_EQ(help.out.rfind("Usage: mkupdate", 0), 0u);
}

// Versions the updater refuses are built with a warning; other texts come
// with --texts; the summary names what was built.
TEST_F(MkupdateTest, WarningsTextsAndSummary)
{
	WriteFile(dir_ + "/texts/fre/strings", "key=\"texte\"\n");
	WriteFile(dir_ + "/root/etc/motd", std::string(100000, 'a'));
	const std::string out = dir_ + "/out";
	// Major 1 and build 0 are below what the updater accepts, so the build succeeds with two
	// warnings.
	Result r = Run("-o '" + out + "' -B '" + boot_ + "' -u tavology_x86_heron8p -M 1 -m 2 -n 0 -r '" + dir_ +
	               "/root' --texts '" + dir_ + "/texts'");
	ASSERT_EQ(r.status, 0) << r.err;
	EXPECT_EQ(r.err, "mkupdate: warning: the updater refuses major version 1 (it needs 2 or above)\n"
	                 "mkupdate: warning: the updater refuses build number 0 (it needs 1 or above)\n");
	EXPECT_EQ(ReadFile(out + "/texts/fre/strings"), "key=\"texte\"\n");
	// When --texts is given, only its languages travel, and the default English texts are left
	// out.
	EXPECT_FALSE(fs::exists(out + "/texts/enu"));

	const std::string archive = std::to_string(fs::file_size(out + "/hda1.tgz"));
	// texts/ is 12 bytes, the size of the fre strings file; 108 KB is TreeKb of root: top 4, etc
	// 4, and motd of 100000 bytes in 25 blocks 100.
	for (const std::string &line : {"mkupdate: built " + out + "\n", "  platform  tavology_x86_heron8p\n"s,
	                                "  version   1.2 build 0, phase 0\n"s,
	                                "    zImage                            70001 bytes\n"s,
	                                "    texts/                               12 bytes\n"s,
	                                "  archive   hda1.tgz " + archive + " bytes, unpacks to 108 KB (ratio "})
		EXPECT_NE(r.out.find(line), std::string::npos) << line << r.out;

	// A valid version builds without a word on standard error.
	r = Run(Required(dir_ + "/quiet"));
	ASSERT_EQ(r.status, 0);
	EXPECT_EQ(r.err, "");
	// Without --root the summary states that no archive was built.
	EXPECT_NE(r.out.find("  archive   none (no --root)\n"), std::string::npos) << r.out;
}

} // namespace
