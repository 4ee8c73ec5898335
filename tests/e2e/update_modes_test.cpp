// End to end: the variants of a successful update (small, group, no flash
// update, a migration copy that fails or is skipped, the factory partition's
// refresh, a network install, the update's own programs, the default update
// directory) and the two clean-ups at the end of a run (the packages' upgrade
// reason after a failure on build 7135, the PostgreSQL dump of old systems).
#include <ctype.h>

#include <algorithm>

#include <gtest/gtest.h>

#include "update_fixture.h"

using namespace vos::e2e;
using vos::sim::Appliance;
using vos::sim::RunResult;

namespace {

// Records its arguments and working directory, then succeeds.
const std::string kRecorder = "#!/bin/sh\necho \"args:$*\" >>/tmp/uboot.calls\necho \"cwd:$(pwd)\" >>/tmp/uboot.calls\n";

// The copy of the update's boot files on the system partition.
constexpr const char kMigrated[] = "successfully backup image for System Migration in path (/tmpRoot/.tavo/patch).";
enum class Migration {
	None,   // not attempted
	Done,   // complete, with its checksum file
	Failed, // attempted and given up: no checksum file, the update goes on
};

struct Variant {
	const char *what;
	UpdateContents contents;
	std::vector<std::string> args;
	std::vector<std::string> trail; // without the two final ready records
	bool verified;                  // the boot partition was read back
	bool staged;                    // TavoUpgrade.tar.gz is on the volume
	Migration migration;
	const char *uboot;              // the script's recorded arguments, or null
	std::function<void(const std::string &upd)> edit = {}; // changes the built update
	std::function<void(Appliance &)> setup = {};
	bool factoryRefreshed = false; // the factory partition got the update's kernel, ramdisk and grub.conf
	const char *logged = nullptr;  // a syslog line the run must leave
};

TEST(UpdateVariants, SmallGroupAndNoFlashUpdatesSkipTheirSteps)
{
	TempDir scripts;
	const std::string uboot = scripts.path() + "/uboot_do_upd.sh";
	WriteFile(uboot, kRecorder, fs::perms(0755));
	UpdateContents withScript;
	withScript.extra = {"--uboot-script", "'" + uboot + "'"};
	UpdateContents noFlash;
	noFlash.extra = {"--no-flash"};
	const std::vector<std::string> flash = {"A:10:", "P:0:", "P:10:", "P:30:", "P:40:", "P:60:",
						"P:70:", "P:80:", "P:100:", "C:0:"};
	auto with = [](std::vector<std::string> v, std::initializer_list<std::string> more) {
		v.insert(v.end(), more);
		return v;
	};

	const std::vector<std::string> full = with(flash, {"C:70:", "C:100:"});
	const Variant variants[] = {
		{"full update with a bootloader script", withScript, {}, full, true, true, Migration::Done, "args:"},
		{"small update", {}, {"-r", "/volume1"}, with(flash, {"C:100:"}), false, false, Migration::None,
		 nullptr},
		{"small update with -i", {}, {"-r", "/volume1", "-i"}, with(flash, {"C:100:"}), false, false,
		 Migration::Done, nullptr},
		{"group update", withScript, {"-g"}, with(flash, {"C:100:"}), true, false, Migration::None, "args:-g"},
		{"no flash update", noFlash, {}, {"C:0:", "C:70:", "C:100:"}, false, true, Migration::Done, nullptr},
		// A file the checksum file does not list stops the migration copy;
		// only a dual-head platform fails the update for it.
		{"migration copy fails on a platform without dual head", {}, {}, full, true, true, Migration::Failed,
		 nullptr, [](const std::string &upd) { WriteFile(upd + "/unlisted.bin", "not in the checksum file"); }},
		{"usbkelp platform", {}, {}, full, true, true, Migration::None, nullptr, {},
		 [](Appliance &a) { a.Set("/platform/usbkelp", "yes"); }},
		{"group update that refreshes the factory partition", {}, {"-g"}, with(flash, {"C:100:"}), true, false,
		 Migration::None, nullptr,
		 [](const std::string &upd) {
			 WriteFile(upd + "/.update_tavoboot1", "");
			 WriteFile(upd + "/grub.conf", "group grub\n");
		 },
		 {}, true},
		// The system on the disk has the update's build: a network install
		// accepts it there.
		{"network install over the same build", {}, {}, full, true, true, Migration::Done, nullptr, {},
		 [](Appliance &a) { NetworkInstallOverDisk(a, "25001"); }, false,
		 "orgBuildNumber = 25001, newBuildNumber=25001"},
	};
	std::vector<std::function<RunResult()>> jobs;
	for (const Variant &v : variants)
		jobs.push_back([&v] {
			TempDir tmp;
			const std::string upd = BuildUpdate(tmp, v.contents);
			if (v.edit)
				v.edit(upd);
			Appliance a("x86-raid");
			// A small update may bring the build that is installed.
			if (!v.args.empty() && v.args[0] == "-r")
				a.Set("/version/buildnumber", "25001");
			a.VolumeSet(0, R"({"free_kb": 6000})");
			if (v.setup)
				v.setup(a);
			a.Put(upd, kUpdateDir);
			a.Export("/volume1/TavoUpgrade.tar.gz").Export("/tmp/uboot.calls");
			return RunUpdater(a, v.args);
		});
	std::vector<RunResult> runs = RunAll(jobs);

	for (size_t i = 0; i < runs.size(); ++i) {
		const Variant &v = variants[i];
		const RunResult &r = runs[i];
		SCOPED_TRACE(v.what);
		ASSERT_EQ(r.ExitStatus(), 0) << r.Errors();
		std::vector<std::string> want = with(v.trail, {"R:0:", "R:0:"});
		EXPECT_EQ(Join(ProgressTrail(r)), Join(want));
		EXPECT_TRUE(r.UpdateLogHas("Congratulations!!"));
		// The read-back runs the cksum tool over the mounted boot partition.
		bool readBack = false;
		for (const vos::sim::ToolCall &c : r.Calls("/usr/bin/cksum"))
			readBack |= c.cwd == "/tmp/bootmnt" || (c.argv.size() > 3 && c.argv[3].rfind("/tmp/bootmnt", 0) == 0);
		EXPECT_EQ(readBack, v.verified);
		EXPECT_EQ(r.SyslogHas("Skip flash update"), v.trail[0] == "C:0:");
		const std::string kernel = r.DeviceFile("tavoboot2", "zImage").value_or("");
		EXPECT_EQ(kernel == Bytes(v.contents.cbKernel, 7), v.trail[0] != "C:0:");
		EXPECT_EQ(r.File("/volume1/TavoUpgrade.tar.gz").has_value(), v.staged);
		const std::vector<std::string> onSystem = r.DeviceFiles("md0");
		const bool anyCopy = std::any_of(onSystem.begin(), onSystem.end(), [](const std::string &f) {
			return f.rfind(".tavo/patch/", 0) == 0;
		});
		switch (v.migration) {
		case Migration::None:
			EXPECT_FALSE(anyCopy) << Join(onSystem);
			break;
		case Migration::Done:
			EXPECT_TRUE(r.DeviceFile("md0", ".tavo/patch/zImage") == Bytes(v.contents.cbKernel, 7));
			EXPECT_TRUE(r.DeviceFile("md0", ".tavo/patch/checksum.tavo"));
			EXPECT_TRUE(r.SyslogHas(kMigrated));
			break;
		case Migration::Failed:
			EXPECT_FALSE(r.DeviceFile("md0", ".tavo/patch/checksum.tavo"));
			EXPECT_TRUE(r.SyslogHas("fail to back up image to /tmpRoot/.tavo/patch"));
			EXPECT_FALSE(r.SyslogHas("Failed to backup image"));
			break;
		}
		// The factory partition holds no kernel of its own until a group
		// update asks for its refresh.
		if (v.factoryRefreshed) {
			EXPECT_TRUE(r.DeviceFile("tavoboot1", "zImage") == Bytes(v.contents.cbKernel, 7));
			EXPECT_TRUE(r.DeviceFile("tavoboot1", "rd.gz") == Bytes(120000, 8));
			EXPECT_EQ(r.DeviceFile("tavoboot1", "EFI/boot/grub.conf").value_or(""), "group grub\n");
		} else {
			EXPECT_FALSE(r.DeviceFile("tavoboot1", "zImage"));
		}
		if (v.logged) {
			EXPECT_TRUE(r.SyslogHas(v.logged)) << v.logged;
		}
		// Nothing leaves the system partition mounted.
		EXPECT_EQ(r.Mounts().find(" /tmpRoot "), std::string::npos);
		if (v.uboot) {
			EXPECT_EQ(r.File("/tmp/uboot.calls").value_or(""),
				  std::string(v.uboot) + "\ncwd:" + kUpdateDir + "\n");
		} else {
			EXPECT_FALSE(r.File("/tmp/uboot.calls"));
			if (v.trail[0] != "C:0:") {
				EXPECT_TRUE(r.SyslogHas("Skip bootloader update, no uboot_do_upd.sh exists"));
			}
		}
	}
}

TEST(UpdatePrograms, ManutilGetsTheUpdateDirectoryAndTargetVolumeAndNeverFailsTheUpdate)
{
	TempDir tmp;
	const std::string upd = BuildUpdate(tmp);
	std::vector<std::function<RunResult()>> jobs;
	for (int exit : {0, 3})
		jobs.push_back([&upd, exit] {
			Appliance a("x86-raid");
			a.Put(upd, kUpdateDir);
			a.Tool(kUpdateDir + "/updater_manutil", exit);
			return RunUpdater(a);
		});
	std::vector<RunResult> runs = RunAll(jobs);
	for (size_t i = 0; i < runs.size(); ++i) {
		const RunResult &r = runs[i];
		SCOPED_TRACE(i == 0 ? "manutil succeeds" : "manutil fails");
		EXPECT_EQ(r.ExitStatus(), 0) << r.Errors();
		const std::vector<vos::sim::ToolCall> calls = r.Calls(kUpdateDir + "/updater_manutil");
		ASSERT_EQ(calls.size(), 1u);
		EXPECT_EQ(calls[0].argv, (std::vector<std::string>{kUpdateDir + "/updater_manutil", kUpdateDir, "/volume1"}));
		EXPECT_TRUE(r.SyslogHas(kUpdateDir + "/updater_manutil exist, execute " + kUpdateDir + "/updater_manutil"));
		EXPECT_EQ(r.SyslogHas("Fail to execute " + kUpdateDir + "/updater_manutil"), i == 1);
	}
}

TEST(UpdateDirectory, WithoutADirectoryInItsPathTheProgramUsesUpdAtTeOnTheTargetVolume)
{
	TempDir tmp;
	const std::string upd = BuildUpdate(tmp);
	std::vector<std::function<RunResult()>> jobs;
	for (bool present : {true, false})
		jobs.push_back([&upd, present] {
			Appliance a("x86-raid");
			a.VolumeSet(0, R"({"free_kb": 6000})");
			if (present)
				a.Put(upd, "/volume1/upd@te");
			a.Put(vos::sim::UpdaterPath(), "/usr/local/sbin/updater");
			// Started by name, the way a PATH lookup leaves argv[0].
			return a.Exec({"/bin/bash", "-c", "exec -a updater /usr/local/sbin/updater"}, "/");
		});
	std::vector<RunResult> runs = RunAll(jobs);
	EXPECT_EQ(runs[0].ExitStatus(), 0) << runs[0].Errors();
	EXPECT_TRUE(runs[0].UpdateLogHas("Congratulations!!"));
	EXPECT_EQ(runs[1].ExitStatus(), 3) << runs[1].Errors();
	EXPECT_TRUE(runs[1].SyslogHas("fail to chdir, errno = 2, No such file or directory"));
	EXPECT_EQ(runs[1].Progress(), "A:-3:      ");
	EXPECT_TRUE(runs[1].UpdateLogHas("Failed to accomplish the update! (errno = 3)"));
}

// A package service whose runtime configuration carries reasons in "custom".
void AddService(Appliance &a, const std::string &name, bool package, const std::string &custom)
{
	a.File("/usr/tavo/etc/tavoservice.d/" + name + ".cfg",
	       std::string(R"({"auto_start":"yes","init_job_map":{"upstart":[")") + name + R"("]})" +
		       (package ? std::string(R"(,"is_package":"yes"})") : std::string("}")));
	a.File("/run/tavoservice/service/" + name + ".cfg", R"({"custom":)" + custom + "}");
}

TEST(ResetUpgradeReason, AFailedRunOnBuild7135DropsVosUpgradeFromPackages)
{
	struct Case {
		const char *build;
		bool reset;
	} const cases[] = {{"7135", true}, {"71350", false}, {" 7135", false}, {"25000", false}};
	TempDir tmp;
	const std::string upd = BuildUpdate(tmp);
	std::vector<std::function<RunResult()>> jobs;
	for (const Case &c : cases)
		jobs.push_back([&upd, c] {
			Appliance a("x86-raid");
			a.Set("/version/buildnumber", c.build);
			AddService(a, "pkgA", true, R"(["vos-upgrade","keep"])");
			AddService(a, "pkgB", true, R"(["other"])");
			AddService(a, "system", false, R"(["vos-upgrade"])");
			a.Put(upd, kUpdateDir);
			// Only a failed run resets: refuse the update on its platform.
			a.Set("/platform/unique", "tavology_x86_other");
			for (const char *s : {"pkgA", "pkgB", "system"})
				a.Export(std::string("/run/tavoservice/service/") + s + ".cfg");
			return RunUpdater(a);
		});
	std::vector<RunResult> runs = RunAll(jobs);
	for (size_t i = 0; i < runs.size(); ++i) {
		const RunResult &r = runs[i];
		SCOPED_TRACE(std::string("build [") + cases[i].build + "]");
		EXPECT_NE(r.ExitStatus(), 0);
		auto custom = [&](const char *s) {
			std::string text = r.File(std::string("/run/tavoservice/service/") + s + ".cfg").value_or("");
			text.erase(std::remove_if(text.begin(), text.end(), [](char ch) { return isspace(ch); }), text.end());
			return text;
		};
		if (cases[i].reset) {
			EXPECT_TRUE(r.SyslogHas("Start reset reason for v.7135 "));
			EXPECT_EQ(custom("pkgA"), R"({"custom":["keep"]})");
		} else {
			EXPECT_TRUE(r.SyslogHas(std::string("No need to reset reason for v.") + cases[i].build + " "));
			EXPECT_EQ(custom("pkgA"), R"({"custom":["vos-upgrade","keep"]})");
		}
		// Other packages and services that are not packages keep theirs.
		EXPECT_EQ(custom("pkgB"), R"({"custom":["other"]})");
		EXPECT_EQ(custom("system"), R"({"custom":["vos-upgrade"]})");
	}
}

// The dump script as the appliance's database upgrade expects it.
const std::string kDumpScript =
	"#!/bin/sh \n_PGDATA=/var/services/pgsql \nPGDATA=\"`/usr/bin/readlink ${_PGDATA}`\" \n"
	"if [ -f /usr/tavo/etc.defaults/rc.sysv/S20pgsql.sh ]; then \n"
	"\tPGSQL_SCRIPT=\"/usr/tavo/etc.defaults/rc.sysv/S20pgsql.sh\" \nelse \n"
	"\tPGSQL_SCRIPT=\"/usr/tavo/etc.defaults/rc.sysv/pgsql.sh\" \nfi \n${PGSQL_SCRIPT} start \n"
	"/usr/bin/pg_dumpall -U postgres --disable-triggers -f ${PGDATA}/pgsql-32bit.sql > "
	"${PGDATA}/pg_upgrade_dump.log 2>&1 \n${PGSQL_SCRIPT} stop \n";

TEST(DumpPgsql, SystemsUpTo5873DumpTheirDatabasesThroughAFreshScript)
{
	struct Case {
		const char *what;
		const char *build;
		int stopExit; // exit status of the service script's "stop"
		bool dumped;
	} const cases[] = {
		{"5873 dumps", "5873", 0, true},
		{"5873 with a failing service script", "5873", 1, true},
		{"5874 does not", "5874", 0, false},
	};
	TempDir tmp;
	// Systems that old always get the update's GRUB configuration.
	WriteFile(tmp.path() + "/grub.conf", "set timeout=1\n");
	UpdateContents contents;
	contents.extra = {"--grub-conf", "'" + tmp.path() + "/grub.conf'", "--grub-ver", "2"};
	const std::string upd = BuildUpdate(tmp, contents);
	std::vector<std::function<RunResult()>> jobs;
	for (const Case &c : cases)
		jobs.push_back([&upd, c] {
			Appliance a("x86-raid");
			a.Set("/version/buildnumber", c.build);
			// A small update skips the upgrade-path rules that keep such
			// old systems out of a normal update.
			a.File("/usr/tavo/etc.defaults/rc.sysv/S20pgsql.sh",
			       "#!/bin/sh\necho \"$1 $(stat -c %a /tmp/.@DDPGDUMP.sh)\" >>/tmp/pgsql.calls\n"
			       "cp /tmp/.@DDPGDUMP.sh /tmp/dump.copy\n[ \"$1\" = stop ] && exit " +
				       std::to_string(c.stopExit) + "\nexit 0\n",
			       0755);
			a.Merge(R"({"files": {"/var/services/pgsql": {"symlink": "/volume1/@database/pgsql"},
			                      "/volume1/@database/pgsql/.keep": ""}})");
			a.Tool("/usr/bin/pg_dumpall", 0);
			// Whatever stands at the script's name beforehand is replaced,
			// never written through.
			a.File("/etc/victim", "untouched\n");
			a.Merge(R"({"files": {"/tmp/.@DDPGDUMP.sh": {"symlink": "/etc/victim"}}})");
			a.Put(upd, kUpdateDir);
			a.Export("/tmp/pgsql.calls").Export("/tmp/dump.copy").Export("/tmp/.@DDPGDUMP.sh").Export("/etc/victim");
			return RunUpdater(a, {"-r", "/volume1"});
		});
	std::vector<RunResult> runs = RunAll(jobs);
	for (size_t i = 0; i < runs.size(); ++i) {
		const Case &c = cases[i];
		const RunResult &r = runs[i];
		SCOPED_TRACE(c.what);
		// The dump never fails the update.
		EXPECT_EQ(r.ExitStatus(), 0) << r.Errors();
		EXPECT_TRUE(r.UpdateLogHas("Congratulations!!"));
		EXPECT_FALSE(r.File("/tmp/.@DDPGDUMP.sh")) << "the script is removed in every case";
		EXPECT_EQ(r.File("/etc/victim").value_or(""), "untouched\n");
		const std::vector<vos::sim::ToolCall> dumps = r.Calls("/usr/bin/pg_dumpall");
		if (!c.dumped) {
			EXPECT_TRUE(dumps.empty());
			EXPECT_FALSE(r.File("/tmp/pgsql.calls"));
			continue;
		}
		// The script the program wrote, byte for byte; 431 bytes is the
		// length the database upgrade knows it by.
		EXPECT_EQ(r.File("/tmp/dump.copy").value_or(""), kDumpScript);
		EXPECT_EQ(r.File("/tmp/dump.copy").value_or("").size(), 431u);
		// Started, then stopped; the script was readable by root alone.
		EXPECT_EQ(r.File("/tmp/pgsql.calls").value_or(""), "start 600\nstop 600\n");
		ASSERT_EQ(dumps.size(), 1u);
		EXPECT_EQ(dumps[0].argv, (std::vector<std::string>{"/usr/bin/pg_dumpall", "-U", "postgres",
								    "--disable-triggers", "-f",
								    "/volume1/@database/pgsql/pgsql-32bit.sql"}));
		EXPECT_EQ(r.SyslogHas("Failed to dump pgsql database."), c.stopExit != 0);
		EXPECT_EQ(r.SyslogHas("failed to dump database["), c.stopExit != 0);
	}
}

} // namespace
