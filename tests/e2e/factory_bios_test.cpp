// The factory partition and BIOS modes of the real updater (-f and -b) in
// throwaway appliances: GRUB version decisions on the real factory partition
// with the boot lock's install counter, retries, and the BIOS flash tool's
// answers.
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/temp_dir.h"
#include "testbed.h"

namespace {

namespace fs = std::filesystem;

// The update directory that -f and -b are given, and the working directory the flash tool is
// expected to run in.
const std::string kUpd = "/volume1/upd";
const std::string kUpdater = "/volume1/upd/updater";

using vos::test::TempDir;

// Drops argv[0] so that only the arguments are compared. An empty argv gives an empty list instead
// of starting one past the end; {"/sbin/insmod", "x.ko"} gives {"x.ko"}.
std::vector<std::string> Args(const vos::sim::ToolCall &call)
{
	return {call.argv.begin() + (call.argv.empty() ? 0 : 1), call.argv.end()};
}

// Counts syslog lines that contain text anywhere, so "retry" also matches "retry 4". A line counts
// once even if the text appears in it twice.
int CountLines(const vos::sim::RunResult &r, const std::string &text)
{
	int n = 0;
	for (const auto &line : r.Syslog())
		n += line.text.find(text) != std::string::npos;
	return n;
}

// One -f scenario and what it should leave. installHistory holds the boot lock's take ("1") and
// release ("0") marks, so a single mount under the lock reads "10".
struct FactoryCase {
	const char *what;
	const char *build;                   // installed build
	std::optional<std::string> oldVer;   // factory "GRUB_VERSION", none: no file
	std::optional<std::string> newVer;   // update "GRUB_VERSION", none: no file
	bool conf;                           // update brings the configuration
	bool confListed;                     // ... with its checksum line
	int exitStatus;
	bool confCopied;
	const char *installHistory;          // boot-lock takes and releases
};

TEST(FactoryPartition, VersionDecisions)
{
	// The two failing cases show retries: five attempts with one mount each give five "10" pairs.
	// The case without a checksum line gives ten pairs, two mounts for each of its five attempts.
	const FactoryCase cases[] = {
		{"same version, recent build: nothing to do", "25000", "3", "3", true, true, 0, false, "1010"},
		{"newer GRUB in the update", "25000", "2", "3", true, true, 0, true, "1010"},
		{"old installed build: always installed", "23000", "3", "3", true, true, 0, true, "1010"},
		{"factory without version file gets the update's", "25000", std::nullopt, "3", true, true, 0, false,
		 "1010"},
		{"update version 100 counts as missing", "25000", "3", "100", true, true, 0, false, "1010"},
		{"factory version 0 counts as unknown", "25000", "0", "3", true, true, 0, false, "1010"},
		{"no configuration, recent build", "25000", "3", "3", false, false, 0, false, "10"},
		{"no configuration, old build: five failed attempts", "23000", "3", "3", false, false, 255, false,
		 "1010101010"},
		{"configuration without checksum line", "25000", "2", "3", true, false, 255, false,
		 "10101010101010101010"},
	};
	for (const FactoryCase &c : cases) {
		SCOPED_TRACE(c.what);
		TempDir upd;
		if (c.conf)
			upd.File("TavoBootLoader.conf", "set timeout=1\n");
		if (c.newVer)
			upd.File("GRUB_VER", "GRUB_VERSION=\"" + *c.newVer + "\"\n");
		// checksum.tavo is always written. Only confListed adds the configuration's line, so a
		// configuration can be present but unlisted.
		upd.File("checksum.tavo",
		          std::string("11 22 zImage 30 40\n") + (c.confListed ? "12 15 TavoBootLoader.conf 20 7\n" : ""));

		vos::sim::Appliance a;
		a.Set("/version/buildnumber", c.build);
		if (c.oldVer)
			a.DeviceFile("tavoboot1", "GRUB_VER", "GRUB_VERSION=\"" + *c.oldVer + "\"\n");
		else
			a.Merge(R"({"boot": {"tavoboot1": {"files": {"GRUB_VER": null}}}})");
		a.PutUpdate(upd.path(), kUpd);
		vos::sim::RunResult r = a.Exec({kUpdater, "-f", kUpd}, "/");

		// A launcher status of 125 stops the case before the updater's own results are read.
		ASSERT_NE(r.LauncherStatus(), 125) << r.Errors();
		EXPECT_EQ(r.ExitStatus(), c.exitStatus) << r.Errors();
		auto conf = r.DeviceFile("tavoboot1", "EFI/boot/TavoBootLoader.conf");
		EXPECT_EQ(conf.has_value(), c.confCopied);
		if (c.confCopied) {
			EXPECT_EQ(conf.value_or(""), "set timeout=1\n");
		}
		// Every mount of the factory partition under the lock, and released.
		EXPECT_EQ(r.InstallHistory(), c.installHistory);
		// Whatever the outcome, the install counter must be back at 0.
		EXPECT_EQ(r.InstallCount(), 0);
		// A factory partition without a version file ends up with the update's version, 3 in every
		// such case.
		if (!c.oldVer) {
			EXPECT_EQ(r.DeviceFile("tavoboot1", "GRUB_VER").value_or(""), "GRUB_VERSION=\"3\"\n");
		}
		if (c.exitStatus != 0) {
			// Every failing case logs five retry lines, and the last one, "retry 4", is logged at
			// info level.
			EXPECT_EQ(CountLines(r, "failed to update factory partition, retry"), 5);
			EXPECT_TRUE(r.SyslogHas("failed to update factory partition, retry 4", "info"));
		}
	}
}

TEST(FactoryPartition, MissingDirectory)
{
	vos::sim::Appliance a;
	TempDir upd;
	a.PutUpdate(upd.path(), kUpd);
	vos::sim::RunResult r = a.Exec({kUpdater, "-f", "/volume1/nothing-here"}, "/");
	EXPECT_EQ(r.ExitStatus(), 3) << r.Errors();
	// errno 2 is ENOENT from chdir into the missing directory. The empty history shows the lock
	// was never taken.
	EXPECT_TRUE(r.SyslogHas("fail to chdir, errno = 2"));
	EXPECT_EQ(r.InstallHistory(), "");
}

// insmodCalls and toolCalls are the expected call counts. A missing file skips both calls, and a
// failed insmod skips the tool.
struct BiosCase {
	const char *what;
	bool image, ini, module;
	int insmodExit, toolExit;
	int exitStatus;
	const char *logLine;
	size_t insmodCalls, toolCalls;
};

TEST(Bios, FlashToolAnswers)
{
	const BiosCase cases[] = {
		{"no image: skipped", false, true, true, 0, 0, 0, "No image provided, skip BIOS updating", 0, 0},
		{"tool exits 0", true, true, true, 0, 0, 0, nullptr, 1, 1},
		{"tool exits 4", true, true, true, 0, 4, 0, nullptr, 1, 1},
		{"tool exits 1", true, true, true, 0, 1, 21, "./H2OFFT-Lx64 bios.ROM -BIOS -ALL -N failed! 1", 1, 1},
		{"platform.ini missing", true, false, true, 0, 0, 21, "Bios upgrade needed file not exist", 0, 0},
		{"module missing", true, true, false, 0, 0, 21, "Bios upgrade needed file not exist", 0, 0},
		{"module does not load", true, true, true, 1, 0, 21, "insert module failed!", 1, 0},
	};
	const std::string tool = kUpd + "/H2OFFT-Lx64";
	const std::string module = "/lib/modules/phy_alloc_0810_x64.ko";
	for (const BiosCase &c : cases) {
		SCOPED_TRACE(c.what);
		TempDir upd;
		if (c.image)
			upd.File("bios.ROM", "rom image");
		if (c.ini)
			upd.File("platform.ini", "[Platform]\n");
		vos::sim::Appliance a;
		a.PutUpdate(upd.path(), kUpd);
		a.Tool(tool, c.toolExit);
		a.Tool("/sbin/insmod", c.insmodExit);
		if (c.module)
			a.File(module, "module");
		vos::sim::RunResult r = a.Exec({kUpdater, "-b", kUpd}, "/");

		ASSERT_NE(r.LauncherStatus(), 125) << r.Errors();
		EXPECT_EQ(r.ExitStatus(), c.exitStatus) << r.Errors();
		if (c.logLine) {
			EXPECT_TRUE(r.SyslogHas(c.logLine)) << c.logLine;
		}
		if (c.exitStatus != 0) {
			EXPECT_TRUE(r.SyslogHas("fail to upgrade BIOS"));
		}
		auto insmod = r.Calls("/sbin/insmod");
		ASSERT_EQ(insmod.size(), c.insmodCalls);
		if (!insmod.empty()) {
			EXPECT_EQ(Args(insmod[0]), std::vector<std::string>{module});
		}
		auto flash = r.Calls(tool);
		ASSERT_EQ(flash.size(), c.toolCalls);
		if (!flash.empty()) {
			EXPECT_EQ(Args(flash[0]), (std::vector<std::string>{"bios.ROM", "-BIOS", "-ALL", "-N"}));
			EXPECT_EQ(flash[0].cwd, kUpd);
		}
		// The module is unloaded whatever happened.
		auto rmmod = r.Calls("/sbin/rmmod");
		// rmmod runs exactly once in every case here, even when no image skips the flash.
		ASSERT_EQ(rmmod.size(), 1u);
		EXPECT_EQ(Args(rmmod[0]), std::vector<std::string>{"phy_alloc"});
	}
}

TEST(Bios, MemoryDeviceAndMissingDirectory)
{
	TempDir upd;
	upd.File("bios.ROM", "rom image");
	upd.File("platform.ini", "[Platform]\n");
	vos::sim::Appliance a;
	a.PutUpdate(upd.path(), kUpd);
	a.Tool(kUpd + "/H2OFFT-Lx64", 0);
	a.File("/lib/modules/phy_alloc_0810_x64.ko", "module");
	// Made when missing, used as it is when present.
	const std::string show = "; rc=$?; stat -c '%F %t %T' /dev/mem; exit $rc";
	vos::sim::RunResult r = a.Exec({"sh", "-c", kUpdater + " -b " + kUpd + show}, "/");
	EXPECT_EQ(r.ExitStatus(), 0) << r.Errors();
	EXPECT_NE(r.Output().find("character special file 1 1"), std::string::npos) << r.Output();
	// Second run: /dev/mem already exists, made by mknod, and the flash must still go ahead once.
	r = a.Exec({"sh", "-c", "mknod -m 0600 /dev/mem c 1 1 && " + kUpdater + " -b " + kUpd + show}, "/");
	EXPECT_EQ(r.ExitStatus(), 0) << r.Errors();
	EXPECT_EQ(r.Calls(kUpd + "/H2OFFT-Lx64").size(), 1u);

	r = a.Exec({kUpdater, "-b", "/volume1/nothing-here"}, "/");
	EXPECT_EQ(r.ExitStatus(), 3) << r.Errors();
	EXPECT_TRUE(r.SyslogHas("fail to chdir, errno = 2"));
	// When chdir fails, the updater returns before any module handling, so rmmod is not called.
	EXPECT_TRUE(r.Calls("/sbin/rmmod").empty());
}

} // namespace
