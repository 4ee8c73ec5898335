// End to end in throwaway appliances: the boot lock's install counter after
// every lock scenario, the disk check (updater -d) of a network install and
// the recovery check (updater -a) of a migration copy built with mkupdate.
#include <limits.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/temp_dir.h"
#include "testbed.h"

namespace fs = std::filesystem;

namespace {

// A program built next to this test.
std::string Sibling(const std::string &name)
{
	char self[PATH_MAX] = {};
	ssize_t n = readlink("/proc/self/exe", self, sizeof(self) - 1);
	if (n <= 0)
		return name;
	return (fs::path(std::string(self, static_cast<size_t>(n))).parent_path() / name).string();
}

using vos::test::TempDir;

void WriteFile(const std::string &path, const std::string &content)
{
	std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
}

// The install counter never went below where it started, and ended there.
void ExpectCounterBalanced(const vos::sim::RunResult &r, long start)
{
	long count = start;
	for (char c : r.InstallHistory()) {
		count += c == '1' ? 1 : (c == '0' ? -1 : 0);
		EXPECT_GE(count, start) << "history " << r.InstallHistory();
	}
	EXPECT_EQ(r.InstallCount(), start) << "history " << r.InstallHistory();
}

TEST(BootLockCounter, EveryScenarioLeavesTheCounterWhereItWas)
{
	const std::string program = Sibling("boot_lock_appliance_test");
	ASSERT_TRUE(fs::exists(program)) << program;
	const char *const scenarios[] = {
		"BootLock.FirstLockOnAFreshSystemCreatesTheSemaphoreFree",
		"BootLock.MountFormHoldsTheLockUntilTheUnmountForm",
		"BootLock.SecondProcessWaitsUntilTheFirstUnmounts",
		"BootLock.ChildForkedWhileHeldReleasesNothing",
		"BootLock.HolderThatDiesLeavesTheCounterToItsGuard",
		"BootLock.BusyMountPointFailsQuietlyAndReleases",
		"BootLock.DeviceWithoutExt2TriesVfatThenLogs",
		"BootLock.UnmountFormWithoutTheLockReleasesNothing",
		"BootLock.PlantedSymbolicLinkDoesNotRedirectTheMount",
	};
	for (long start : {0L, 2L}) {
		for (const char *scenario : scenarios) {
			SCOPED_TRACE(std::string(scenario) + " from " + std::to_string(start));
			vos::sim::Appliance a;
			a.SetJson("/kernel/tavo_install_flag", std::to_string(start));
			vos::sim::RunResult r = a.Exec({program, std::string("--gtest_filter=") + scenario});
			ASSERT_EQ(r.ExitStatus(), 0) << r.Output() << r.Errors();
			EXPECT_NE(r.Output().find("[  PASSED  ] 1 test"), std::string::npos) << r.Output();
			ExpectCounterBalanced(r, start);
			// Each scenario takes the lock at least once.
			EXPECT_FALSE(r.InstallHistory().empty());
		}
	}
}

// An update's VERSION in a directory of the appliance.
std::string UpdateVersion(const std::string &build)
{
	return "unique=\"tavology_x86_heron8p\"\nmajorversion=\"7\"\nminorversion=\"2\"\nbuildphase=\"0\"\n"
	       "buildnumber=\"" +
	       build +
	       "\"\nproductversion=\"7.2\"\nextractsize=\"100\"\npackageextractsize=\"10\"\n"
	       "indexdbextractsize=\"0\"\ntavohdpackimgextractsize=\"0\"\n";
}

TEST(DiskCheck, NetworkInstallComparesTheSystemOnTheDisk)
{
	struct Case {
		const char *what;
		const char *preset;
		bool installed; // the system partition holds a system
		const char *build;
		int status;
		const char *logged;
	} const cases[] = {
		{"newer update", "network-install", true, "25100", 0, nullptr},
		{"same build is allowed", "network-install", true, "25000", 0, nullptr},
		{"older update", "network-install", true, "24000", 10, nullptr},
		{"disk without a readable system", "network-install", false, "24000", 0, "fail to read"},
		{"not a network install", "x86-raid", true, "25100", 255, "Bad parameters: is network install: 0"},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.what);
		TempDir upd;
		WriteFile(upd.path() + "/VERSION", UpdateVersion(c.build));
		vos::sim::Appliance a(c.preset);
		a.SetJson("/system/installed_version", c.installed ? "true" : "false");
		a.Put(upd.path(), "/volume1/upd");
		vos::sim::RunResult r = a.Exec({vos::sim::UpdaterPath(), "-d", "/volume1/upd"});
		EXPECT_EQ(r.ExitStatus(), c.status) << r.Errors();
		if (c.logged) {
			EXPECT_TRUE(r.SyslogHas(c.logged)) << r.Errors();
		}
		// Whatever the verdict, the system partition is not left mounted.
		EXPECT_EQ(r.Mounts().find(" /tmpRoot "), std::string::npos) << r.Mounts();
	}
}

TEST(DiskCheck, UnmountableSystemPartitionIsFive)
{
	TempDir upd;
	WriteFile(upd.path() + "/VERSION", UpdateVersion("25100"));
	vos::sim::Appliance a("network-install");
	// A SAS platform has no system-partition device this program knows.
	a.Set("/platform/supportraid", "no").Set("/platform/supportsas", "yes");
	a.Put(upd.path(), "/volume1/upd");
	vos::sim::RunResult r = a.Exec({vos::sim::UpdaterPath(), "-d", "/volume1/upd"});
	EXPECT_EQ(r.ExitStatus(), 5) << r.Errors();
	EXPECT_TRUE(r.SyslogHas("fail to mount root partition at /tmpRoot"));
}

// The recovery check verifies a migration copy: mkupdate's output stands in
// for the update's boot files and their checksum lines.
TEST(RecoveryCheck, AcceptsWhatMkupdateWroteAndRefusesATamperedCopy)
{
	TempDir work;
	const std::string boot = work.path() + "/boot", out = work.path() + "/patch";
	fs::create_directories(boot);
	std::string kernel(300000, '\0');
	for (size_t i = 0; i < kernel.size(); ++i)
		kernel[i] = static_cast<char>((i * 7919) >> 3);
	WriteFile(boot + "/zImage", kernel);
	WriteFile(boot + "/rd.gz", kernel.substr(1000, 5000));
	WriteFile(boot + "/grub_cksum.tavo", "1 2 grub.cfg\n");
	WriteFile(boot + "/vender", "v");
	const std::string mkupdate = Sibling("mkupdate");
	ASSERT_TRUE(fs::exists(mkupdate)) << mkupdate;
	std::string cmd = "'" + mkupdate + "' -o '" + out + "' -B '" + boot +
	                  "' -u tavology_x86_heron8p -M 7 -m 2 -n 25100 --grub-ver 3 --no-flash";
	ASSERT_EQ(system(cmd.c_str()), 0);

	for (const bool tamper : {false, true}) {
		SCOPED_TRACE(tamper ? "tampered" : "as written");
		if (tamper) {
			std::fstream f(out + "/rd.gz", std::ios::in | std::ios::out | std::ios::binary);
			f.seekp(17);
			f.put('\x5a');
		}
		vos::sim::Appliance a("x86-raid");
		a.Put(out, "/volume1/root/.tavo/patch");
		vos::sim::RunResult r = a.Exec({vos::sim::UpdaterPath(), "-a", "/volume1/root"});
		if (!tamper) {
			EXPECT_EQ(r.ExitStatus(), 0) << r.Errors();
			EXPECT_FALSE(r.SyslogHas("fail to verify recover patch"));
		} else {
			EXPECT_EQ(r.ExitStatus(), 255) << r.Errors();
			EXPECT_TRUE(r.SyslogHas("fail to verify recover patch at /volume1/root/.tavo/patch"));
			EXPECT_TRUE(r.SyslogHas("fail to copy checksum file."));
		}
		// The cksum tool was asked in its "-o 3" form for paths in the copy;
		// when the copy verifies, for every file its checksum file lists.
		std::vector<vos::sim::ToolCall> calls = r.Calls("/usr/bin/cksum");
		ASSERT_FALSE(calls.empty());
		std::set<std::string> asked, listed;
		for (const vos::sim::ToolCall &c : calls) {
			ASSERT_EQ(c.argv.size(), 4u);
			EXPECT_EQ(c.argv[1], "-o");
			EXPECT_EQ(c.argv[2], "3");
			const std::string dir = "/volume1/root/.tavo/patch/";
			ASSERT_EQ(c.argv[3].rfind(dir, 0), 0u) << c.argv[3];
			asked.insert(c.argv[3].substr(dir.size()));
		}
		std::string sumsText;
		ASSERT_TRUE(vos::sim::ReadFile(out + "/checksum.tavo", &sumsText));
		std::istringstream sums(sumsText);
		std::string line;
		while (std::getline(sums, line) && !line.empty() && line[0] != '#') {
			std::istringstream f(line);
			std::string crc, size, name;
			f >> crc >> size >> name;
			listed.insert(name);
		}
		ASSERT_GE(listed.size(), 4u);
		if (!tamper) {
			EXPECT_EQ(asked, listed);
		}
	}
}

TEST(RecoveryCheck, MissingCopyFails)
{
	vos::sim::Appliance a("network-install");
	vos::sim::RunResult r = a.Exec({vos::sim::UpdaterPath(), "-a", "/volume1/none"});
	EXPECT_EQ(r.ExitStatus(), 255) << r.Errors();
	EXPECT_TRUE(r.SyslogHas("fail to verify recover patch at /volume1/none/.tavo/patch"));
}

} // namespace
