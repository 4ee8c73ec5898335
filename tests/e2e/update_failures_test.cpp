// End to end: every way an update fails, with its result, the progress value
// it leaves, the one line that names its cause, whether the boot partition
// was rolled back and whether the backup directory "tavob@ckup" was removed.
#include <gtest/gtest.h>

#include "campaign_fixture.h"

using namespace vos::e2e;
using vos::sim::Appliance;
using vos::sim::RunResult;

namespace {

// Planted in "tavob@ckup" before each run: it survives only when the run
// leaves the backup directory alone.
const std::string kMarker = "/volume1/tavob@ckup/marker";

// Old: the whole old set, byte for byte, verifying; New: the update's kernel;
// Damaged: a restore that could not put every file back, so not the whole
// old set (the backup must then be kept); Absent: not looked at.
enum class Boot { Old, New, Damaged, Absent };
enum class Backup { Kept, Removed };

struct Case {
	const char *what;
	const char *preset;
	UpdateContents contents;
	std::function<void(const std::string &upd)> edit; // changes the built update
	std::function<void(Appliance &)> setup;
	std::vector<std::string> args;
	int status;
	const char *last; // the last progress record
	const char *logged;
	const char *cause; // how the line that names the failure's cause begins, after its prefix
	Boot boot;
	Backup backup;
	int installs = -1;                         // times the kernel was written, when it matters
	const char *trail = nullptr;               // every progress record, when it matters
	std::vector<const char *> alsoLogged = {}; // more syslog lines the failure leaves
	std::string kept = kMarker;                // exists afterwards exactly when the backup was left alone
};

// Replaces the CRC of name's line in the update's checksum file, so the
// written boot partition never verifies.
void TamperChecksum(const std::string &upd, const std::string &name)
{
	std::istringstream in(ReadFile(upd + "/checksum.tavo"));
	std::string line, out;
	while (std::getline(in, line)) {
		if (line.find(" " + name + " ") != std::string::npos)
			line = "12345" + line.substr(line.find(' '));
		out += line + "\n";
	}
	WriteFile(upd + "/checksum.tavo", out);
}

// The cause lines a run logged, for a failure's message.
std::string CauseLines(const RunResult &r)
{
	std::string lines;
	for (const vos::sim::SyslogLine &l : r.Syslog())
		if (l.text.find("Cause of the failure") != std::string::npos)
			lines += l.text + "\n";
	return lines;
}

// Leaves key's line out of the update's VERSION.
void DropVersionKey(const std::string &upd, const std::string &key)
{
	std::istringstream in(ReadFile(upd + "/VERSION"));
	std::string line, out;
	while (std::getline(in, line))
		if (line.rfind(key + "=", 0) != 0)
			out += line + "\n";
	WriteFile(upd + "/VERSION", out);
}

void CorruptArchive(const std::string &upd) { WriteFile(upd + "/hda1.tgz", Bytes(4096, 3)); }

std::string Script(const TempDir &tmp, const std::string &name, const std::string &body)
{
	const std::string path = tmp.path() + "/" + name;
	WriteFile(path, "#!/bin/sh\n" + body, fs::perms(0755));
	return path;
}

TEST(UpdateFailure, EveryResultCodeWithItsProgressAndRollback)
{
	TempDir scripts;
	// A file that is itself a mount point cannot be taken away to make the
	// mount point: the boot partition cannot be mounted.
	const std::string blockMount =
		Script(scripts, "uboot.sh", "rm -rf /tmp/bootmnt && : > /tmp/bootmnt && mount --bind /etc/hostname /tmp/bootmnt\n");
	const std::string grubConf = Script(scripts, "grub.conf", "set timeout=1\n");
	auto cccPrepare = [](int exit) {
		return [exit](Appliance &a) {
			a.File("/tmp/.ccc.force.incompatible.upgrade", "");
			a.Tool("/usr/tavo/bin/tavocccupgradeprepare", exit);
			a.Tool("/var/packages/Hypervane/target/bin/tavocccupgradeprepare", exit);
		};
	};
	UpdateContents otherUnique;
	otherUnique.unique = "tavology_x86_other";
	UpdateContents bigKernel;
	bigKernel.cbKernel = 6 << 20;
	UpdateContents newGrub;
	newGrub.extra = {"--grub-conf", "'" + grubConf + "'", "--grub-ver", "99"};
	UpdateContents bios;
	bios.extra = {"--bios", "'" + grubConf + "'"};
	UpdateContents noFlash;
	noFlash.extra = {"--no-flash"};
	UpdateContents majorOne;
	majorOne.extra = {"-M", "1"};

	const Case cases[] = {
		// The update's and the installed system's version records.
		{"update without a build number", "x86-raid", {},
		 [](const std::string &upd) { DropVersionKey(upd, "buildnumber"); }, nullptr, {}, 7, "A:-7:",
		 "Fail to read new build number",
		 "the update was refused: the update's buildnumber cannot be read from /volume1/@autoupdate/VERSION",
		 Boot::Old, Backup::Kept},
		{"update without a platform", "x86-raid", {}, [](const std::string &upd) { DropVersionKey(upd, "unique"); },
		 nullptr, {}, 9, "A:-9:", "fail to analyze, error = 9",
		 "the update was refused: the update's platform identifier (\"unique\") cannot be read from "
		 "/volume1/@autoupdate/VERSION",
		 Boot::Old, Backup::Kept},
		{"installed system without a build number", "x86-raid", {}, nullptr,
		 [](Appliance &a) { a.Merge(R"({"version": {"buildnumber": null}})"); }, {}, 6, "A:-6:",
		 "fail to read buildnumber in",
		 "the update was refused: the installed system's buildnumber cannot be read from /etc.defaults/VERSION",
		 Boot::Old, Backup::Kept},
		{"installed system without a platform", "x86-raid", {}, nullptr,
		 [](Appliance &a) { a.Merge(R"({"platform": {"unique": null}})"); }, {}, 8, "A:-8:", "fail to read company in",
		 "the update was refused: the installed platform identifier (\"unique\") cannot be read from "
		 "/etc.defaults/tavoinfo.conf",
		 Boot::Old, Backup::Kept},
		{"major version 1", "x86-raid", majorOne, nullptr, nullptr, {}, 13, "A:-13:",
		 "orgMajorVersion=7, patch version: 1",
		 "the update was refused: major version 1 cannot be updated to or from (installed 7, update 1)", Boot::Old,
		 Backup::Kept},
		{"installed system too old", "x86-raid", {}, nullptr, [](Appliance &a) { a.Set("/version/buildnumber", "7000"); },
		 {}, 20, "A:-20:", "fail to analyze, error = 20",
		 "the update was refused: installed build 7000 is too old for a direct update: Please upgrade to VOS "
		 "6.0-7321 first.",
		 Boot::Old, Backup::Kept},
		{"system partition too small", "x86-raid", {}, nullptr, [](Appliance &a) { a.SetJson("/system/size_mb", "8"); },
		 {}, 16, "A:-16:", "System Partition is not sufficient. (8192 < ",
		 "the update was refused: the system partition holds 8192 KB, the unpacked update and its margin need ",
		 Boot::Old, Backup::Kept},
		{"network install without a known system partition", "network-install", {}, nullptr,
		 [](Appliance &a) { a.Set("/platform/supportraid", "no").Set("/platform/supportsas", "yes"); }, {}, 5,
		 "A:-5:", "fail to mount root partition at /tmpRoot",
		 "the update was refused: the system partition (no device known) cannot be mounted at /tmpRoot", Boot::Old,
		 Backup::Kept},
		{"same build as installed", "x86-raid", {}, nullptr, [](Appliance &a) { a.Set("/version/buildnumber", "25001"); }, {},
		 10, "A:-10:", "fail to analyze, error = 10",
		 "the update was refused: update build 25001 is not newer than installed build 25001", Boot::Old, Backup::Kept},
		{"other platform", "x86-raid", otherUnique, nullptr, nullptr, {}, 12, "A:-12:",
		 "Org Unique = [tavology_x86_heron8p], New Unique=[tavology_x86_other]",
		 "the update was refused: update is for platform tavology_x86_other, this appliance is tavology_x86_heron8p", Boot::Old, Backup::Kept},
		{"small update for another platform", "x86-raid", otherUnique, nullptr, nullptr, {"-r", "/volume1"}, 12, "A:-12:",
		 "fail to analyze smallupdate Unique",
		 "the small update was refused: update is for platform tavology_x86_other, this appliance is tavology_x86_heron8p", Boot::Old, Backup::Kept},
		{"cluster not healthy", "vm-cluster", {}, nullptr, cccPrepare(2), {}, 56, "A:-56:", "fail to analyze ccc, error = 56",
		 "the virtual-machine cluster is not healthy: its preparer answered 2",
		 Boot::Old, Backup::Kept},
		{"cluster guests running", "vm-cluster", {}, nullptr, cccPrepare(3), {}, 58, "A:-58:",
		 "fail to analyze ccc, error = 58",
		 "guests of the virtual-machine cluster are still running: its preparer answered 3", Boot::Old, Backup::Kept},
		{"cluster preparer failed", "vm-cluster", {}, nullptr, cccPrepare(5), {}, 57, "A:-57:",
		 "fail to analyze ccc, error = 57",
		 "the virtual-machine cluster could not be prepared for the update: its preparer answered 5", Boot::Old, Backup::Kept},
		{"no boot partition to clean", "x86-raid", {}, nullptr,
		 [](Appliance &a) { a.SetJson("/boot/tavoboot2/absent", "true"); }, {}, 21, "A:-21:",
		 "Failed to accomplish the update! (errno = 21)",
		 "the boot partition cannot be mounted to remove old tool archives: /dev/tavoboot2 cannot be mounted at /tmp/bootmnt: ", Boot::Absent, Backup::Kept},
		{"update without a kernel", "x86-raid", {}, [](const std::string &upd) { fs::remove(upd + "/zImage"); }, nullptr, {},
		 19, "P:-19:", "fail to initialize patch info",
		 "the update's boot files are incomplete: [zImage] is missing from the update", Boot::Old, Backup::Kept},
		{"boot partition cannot be mounted", "x86-raid", {},
		 [&](const std::string &upd) { fs::copy_file(blockMount, upd + "/uboot_do_upd.sh"); }, nullptr, {}, 21,
		 "P:-21:", "fail to unlock boot partition",
		 "the boot partition cannot be mounted: /tmp/bootmnt is not a directory of ours", Boot::Old, Backup::Kept},
		{"boot partition full", "x86-raid", bigKernel, nullptr,
		 [](Appliance &a) { a.SetJson("/boot/tavoboot2/size_mb", "4"); }, {}, 16, "P:-16:",
		 "failed to install images",
		 "the boot files cannot be written to the boot partition: [zImage] cannot be copied to the boot partition (", Boot::Old, Backup::Kept},
		{"group update that does not verify", "x86-raid", {}, [](const std::string &upd) { TamperChecksum(upd, "zImage"); },
		 nullptr, {"-g"}, 21, "P:-21:", "failed to verify images, retry 0",
		 "the boot files written do not verify: [zImage] CRC differs: checksum.tavo lists 12345, the file has ", Boot::New, Backup::Kept, 1},
		{"factory partition missing", "x86-raid", newGrub, nullptr,
		 [](Appliance &a) { a.SetJson("/boot/tavoboot1/absent", "true"); }, {}, 21, "P:-21:",
		 "fail to upgrade factory partition",
		 "the factory partition (GRUB) cannot be updated: /dev/tavoboot1 cannot be mounted at /tmp/bootmnt: ", Boot::Old, Backup::Removed, 1},
		{"BIOS flash fails", "x86-raid", bios, [](const std::string &upd) { WriteFile(upd + "/platform.ini", "[bios]\n"); },
		 [](Appliance &a) {
			 a.File("/lib/modules/phy_alloc_0810_x64.ko", "module");
			 a.Tool(kUpdateDir + "/H2OFFT-Lx64", 1);
		 },
		 {}, 21, "P:-21:", "fail to upgrade BIOS",
		 "the BIOS cannot be updated: the flash tool H2OFFT-Lx64 ended with status 1", Boot::Old, Backup::Removed},
		{"migration copy fails on a dual-head platform", "x86-raid", {},
		 [](const std::string &upd) { WriteFile(upd + "/unlisted.bin", "not in the checksum file"); },
		 [](Appliance &a) { a.Set("/platform/support_dual_head", "yes"); }, {}, 61, "C:-61:",
		 "Failed to backup image",
		 "the boot files cannot be copied for a later migration: [unlisted.bin] has no usable line in the update's checksum.tavo", Boot::Old, Backup::Removed},
		{"archive does not decompress", "x86-raid", {}, CorruptArchive, nullptr, {"-x"}, 26, "C:-26:",
		 "Fail to move/extract hda1 and packages!!",
		 "the system archive cannot be staged for the next boot: hda1.tgz cannot be decompressed to /volume1/TavoUpgrade.tar", Boot::Old, Backup::Removed},
		{"archive does not decompress, no flash update", "x86-raid", noFlash, CorruptArchive, nullptr, {"-x"}, 26, "C:-26:",
		 "==== Skip flash update ====",
		 "the system archive cannot be staged for the next boot: hda1.tgz cannot be decompressed to /volume1/TavoUpgrade.tar", Boot::Old, Backup::Removed, 0},
		// A stale directory where the kernel's copy goes: the copy of a
		// file the boot partition needs fails before anything is written.
		{"backup of the kernel fails", "x86-raid", {}, nullptr,
		 [](Appliance &a) { a.File("/volume1/tavob@ckup/zImage/stale", "in the way"); }, {}, 15, "P:-15:",
		 "fail to backup images. cp -f '/tmp/bootmnt/zImage' '/volume1/tavob@ckup'",
		 "the boot files cannot be backed up: [zImage] cannot be copied from the boot partition to /volume1/tavob@ckup", Boot::Old, Backup::Kept, 0,
		 "A:10: P:0: P:10: P:30: P:-15:", {"failed to backup images"}},
		{"backup directory cannot be made", "x86-raid", {}, nullptr,
		 [](Appliance &a) {
			 a.Merge(R"({"files": {"/volume1/tavob@ckup/marker": null,
			                       "/volume1/tavob@ckup": "a plain file"}})");
		 },
		 {}, 15, "P:-15:", "fail to create tavob@ckup.",
		 "the boot files cannot be backed up: the directory /volume1/tavob@ckup cannot be made", Boot::Old, Backup::Kept, 0,
		 "A:10: P:0: P:10: P:30: P:-15:", {"failed to backup images"}, "/volume1/tavob@ckup"},
		// The factory partition's refresh lacks "grub.conf": five attempts,
		// then 21 without rollback (a group update keeps no backup), and the
		// backup directory goes as after every failure that rolls back.
		{"group update whose factory refresh fails", "x86-raid", {},
		 [](const std::string &upd) { WriteFile(upd + "/.update_tavoboot1", ""); }, nullptr, {"-g"}, 21,
		 "P:-21:", "fail to specially upgrade factory partition",
		 "the factory partition's boot files (.update_tavoboot1) cannot be updated: [grub.conf] cannot be copied to the factory partition", Boot::New, Backup::Removed, 1,
		 "A:10: P:0: P:10: P:30: P:40: P:60: P:70: P:80: P:-21:",
		 {"failed to specially update factory partition, retry 4", "Failed to update grub.conf on tavoboot1"}},
		// The boot partition holds a file the update also brings (not a
		// required one): without its copy a rollback would delete it, so a
		// failed copy fails the backup before anything is written.
		{"backup of a file the boot partition holds fails", "x86-raid", {}, nullptr,
		 [](Appliance &a) {
			 a.DeviceFile("tavoboot2", "VERSION", "majorversion=\"7\"\n");
			 a.File("/volume1/tavob@ckup/VERSION/stale", "in the way");
		 },
		 {}, 15, "P:-15:", "fail to backup images. cp -f '/tmp/bootmnt/VERSION' '/volume1/tavob@ckup'",
		 "the boot files cannot be backed up: [VERSION] cannot be copied from the boot partition to /volume1/tavob@ckup", Boot::Old,
		 Backup::Kept, 0, "A:10: P:0: P:10: P:30: P:-15:"},
		// The BIOS tool fails after one backup copy became unusable: the
		// restore fails, so the backup, the only whole copy of the old boot
		// files, stays.
		{"rollback whose restore fails", "x86-raid", bios,
		 [](const std::string &upd) { WriteFile(upd + "/platform.ini", "[bios]\n"); },
		 [](Appliance &a) {
			 a.File("/lib/modules/phy_alloc_0810_x64.ko", "module");
			 a.File(kUpdateDir + "/H2OFFT-Lx64",
				"#!/bin/sh\nrm -f /volume1/tavob@ckup/rd.gz && mkdir /volume1/tavob@ckup/rd.gz\nexit 1\n", 0755);
		 },
		 {}, 21, "P:-21:", "fail to rollback flash (restore)",
		 "the BIOS cannot be updated: the flash tool H2OFFT-Lx64 ended with status 1", Boot::Damaged, Backup::Kept, 1, nullptr,
		 {"keeping /volume1/tavob@ckup: it holds the old boot files", "Restore [rd.gz] fail, remove it from tavoboot"}},
		// The ramdisk accepts the update, the system on the disk does not.
		{"network install over a newer system", "x86-raid", {}, nullptr,
		 [](Appliance &a) { NetworkInstallOverDisk(a, "25002"); }, {}, 10, "A:-10:",
		 "orgBuildNumber = 25002, newBuildNumber=25001",
		 "the update was refused: update build 25001 is older than build 25002 installed on the system partition", Boot::Old, Backup::Kept, 0, "A:-10:",
		 {"orgBuildNumber = 25000, newBuildNumber=25001", "fail to analyze, error = 10"}},
	};

	// The boot partition of each case's appliance before the update.
	std::vector<std::function<FileSet()>> before;
	for (const Case &c : cases)
		before.push_back([&c] {
			Appliance a(c.preset);
			if (c.setup)
				c.setup(a);
			return DeviceSet(a.Exec({"true"}));
		});
	const std::vector<FileSet> oldSets = RunAll(before);

	std::vector<std::function<RunResult()>> jobs;
	for (const Case &c : cases) {
		jobs.push_back([&c] {
			TempDir tmp;
			const std::string upd = BuildUpdate(tmp, c.contents);
			if (upd.empty())
				return RunResult();
			if (c.edit)
				c.edit(upd);
			Appliance a(c.preset);
			a.File(kMarker, "old backup");
			if (c.setup)
				c.setup(a);
			a.Put(upd, kUpdateDir);
			a.Export("/volume1/tavob@ckup").Export("/volume1/TavoUpgrade.tar");
			return RunUpdater(a, c.args);
		});
	}
	std::vector<RunResult> runs = RunAll(jobs);

	for (size_t i = 0; i < runs.size(); ++i) {
		const Case &c = cases[i];
		const RunResult &r = runs[i];
		SCOPED_TRACE(c.what);
		EXPECT_EQ(r.ExitStatus(), c.status) << r.Errors();
		const std::vector<std::string> trail = ProgressTrail(r);
		ASSERT_FALSE(trail.empty());
		EXPECT_EQ(trail.back(), c.last) << Join(trail);
		// Each record is written once: the failure's is the only negative one.
		for (size_t k = 0; k + 1 < trail.size(); ++k)
			EXPECT_EQ(trail[k].find('-'), std::string::npos) << Join(trail);
		// A failure before the programming stage shows only its record.
		if (c.last[0] == 'A') {
			EXPECT_EQ(trail.size(), 1u) << Join(trail);
		}
		if (c.trail) {
			EXPECT_EQ(Join(trail), c.trail);
		}
		EXPECT_TRUE(r.SyslogHas(c.logged)) << c.logged;
		for (const char *line : c.alsoLogged)
			EXPECT_TRUE(r.SyslogHas(line)) << line;
		// One line names the cause, in syslog and in the update log just
		// before the result line.
		const std::string cause =
			"Cause of the failure (errno = " + std::to_string(c.status) + "): " + c.cause;
		EXPECT_EQ(SyslogCount(r, "Cause of the failure"), 1u);
		EXPECT_TRUE(r.SyslogHas(cause)) << cause << "\n" << CauseLines(r);
		ASSERT_GE(r.UpdateLog().size(), 2u);
		EXPECT_NE(r.UpdateLog().end()[-2].find(cause), std::string::npos) << r.UpdateLog().end()[-2];
		ASSERT_FALSE(r.UpdateLog().empty());
		EXPECT_NE(r.UpdateLog().back().find("Failed to accomplish the update! (errno = " +
						    std::to_string(c.status) + ")"),
			  std::string::npos)
			<< r.UpdateLog().back();
		EXPECT_FALSE(r.UpdateLogHas("Congratulations"));

		const std::string kernel = r.DeviceFile("tavoboot2", "zImage").value_or("");
		if (c.boot == Boot::Old) {
			// The whole old set, byte for byte, verifying against its
			// checksum file.
			std::string why;
			EXPECT_TRUE(DeviceHoldsWholeSet(r, oldSets[i], &why)) << why;
		} else if (c.boot == Boot::Damaged) {
			std::string why;
			EXPECT_FALSE(DeviceHoldsWholeSet(r, oldSets[i], &why)) << "the restore was expected to fail";
		} else if (c.boot == Boot::New) {
			EXPECT_EQ(kernel, Bytes(c.contents.cbKernel, 7));
		}
		EXPECT_EQ(r.File(c.kept).has_value(), c.backup == Backup::Kept);
		if (c.installs >= 0) {
			EXPECT_EQ(SyslogCount(r, "file [zImage] is being copied"), static_cast<size_t>(c.installs));
		}
		// A run that reached copying without installing skipped the flash
		// update: it never entered programming.
		if (c.installs == 0 && c.last[0] == 'C') {
			EXPECT_EQ(Join(trail).find("P:"), std::string::npos) << Join(trail);
		}
		// Nothing staged stays behind a failure.
		EXPECT_FALSE(r.File("/volume1/TavoUpgrade.tar"));
		// The boot lock is released and the boot partition unmounted.
		EXPECT_EQ(r.InstallCount(), 0) << r.InstallHistory();
		EXPECT_EQ(r.Mounts().find(" /tmp/bootmnt ext2 "), std::string::npos) << r.Mounts();
		EXPECT_EQ(r.Mounts().find(" /tmpRoot "), std::string::npos);
	}
}

} // namespace
