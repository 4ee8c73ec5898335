// End to end: whether the update fits. The system partition's capacity on
// RAID platforms (the device's size) and on others (sfdisk's partition
// table, with the partition 1 layouts that can grow in place), and the free
// space of the volumes for old installed systems.
//
// Each scenario is arranged so that passing the space check runs into a
// later, cheap refusal with a code of its own; 16 means the space check
// refused.
#include <gtest/gtest.h>

#include "update_fixture.h"

using namespace vos::e2e;
using vos::sim::Appliance;
using vos::sim::RunResult;

namespace {

constexpr int kNoSpace = 16;
// The update is for another platform: after the system partition check the
// identity check refuses it with 12.
constexpr int kPassedToUnique = 12;
// A network install on a platform without a known system partition device:
// after the volume check, mounting the root partition fails with 5.
constexpr int kPassedToRootMount = 5;

const std::string kPartitionMessage =
	"extramsg=\"System volume is insufficient to extract upgrade patch, please backup all files and restore to "
	"factory default.\"\n";

struct PartitionCase {
	const char *what;
	const char *preset;
	const char *scenario; // JSON merged over the preset
	long long extract;    // the update's extractsize, KB
	int status;
	const char *logged; // or null
};

TEST(SpaceCheck, SystemPartitionMustHoldTheUnpackedUpdateAndTenMegabytes)
{
	const char *kSmallP1 = R"({"sfdisk":{"/dev/sda":{"1":{"size":530082},"3":{"start":1333332}}}})";
	const char *kSmallP1Fixed = R"({"sfdisk":{"/dev/sda":{"1":{"size":530082},"3":{"start":1333331}}}})";
	const PartitionCase cases[] = {
		// RAID: the capacity is the size of /dev/md0, 64 MiB = 65536 KB.
		{"raid, exactly enough", "x86-raid", R"({"system":{"size_mb":64}})", 65536 - 10240, kPassedToUnique,
		 nullptr},
		{"raid, one KB short", "x86-raid", R"({"system":{"size_mb":64}})", 65536 - 10240 + 1, kNoSpace,
		 "System Partition is not sufficient. (65536 < 65537)"},
		// A growable partition 1 counts as 361431 KB.
		{"small partition 1 that can grow, exactly enough", "x86-nonraid", kSmallP1, 361431 - 10240,
		 kPassedToUnique, nullptr},
		{"small partition 1 that can grow, one KB short", "x86-nonraid", kSmallP1, 361431 - 10240 + 1, kNoSpace,
		 "System Partition is not sufficient. (361431 < 361432)"},
		{"the other small size grows too", "x86-nonraid",
		 R"({"sfdisk":{"/dev/sda":{"1":{"size":273042},"3":{"start":9437184}}}})", 361431 - 10240,
		 kPassedToUnique, nullptr},
		// Partition 3 right behind it: half the sectors.
		{"small partition 1 that cannot grow", "x86-nonraid", kSmallP1Fixed, 265041 - 10240, kPassedToUnique,
		 "System Partition is not resizeable. (1333331)"},
		{"small partition 1 that cannot grow, one KB short", "x86-nonraid", kSmallP1Fixed, 265041 - 10240 + 1,
		 kNoSpace, "System Partition is not sufficient. (265041 < 265042)"},
		{"any other size is half its sectors", "x86-nonraid",
		 R"({"sfdisk":{"/dev/sda":{"1":{"size":600001},"3":{"start":9437184}}}})", 300000 - 10240,
		 kPassedToUnique, nullptr},
		{"any other size, one KB short", "x86-nonraid",
		 R"({"sfdisk":{"/dev/sda":{"1":{"size":600001},"3":{"start":9437184}}}})", 300000 - 10240 + 1, kNoSpace,
		 nullptr},
		// Without partition 3 the small layout does not count as growable.
		{"partition 3 unreadable", "x86-nonraid",
		 R"({"sfdisk":{"/dev/sda":{"1":{"size":530082},"3":null}}})", 265041 - 10240, kPassedToUnique,
		 "RCPartitionConfigs(/dev/sda3) failed"},
		{"partition 1 unreadable", "x86-nonraid", R"({"sfdisk":{"/dev/sda":{"1":null}}})", 100, kNoSpace,
		 "RCPartitionConfigs(/dev/sda1) failed"},
	};
	TempDir tmp;
	UpdateContents contents;
	contents.unique = "tavology_x86_other";
	const std::string built = BuildUpdate(tmp, contents);
	ASSERT_FALSE(built.empty());

	std::vector<std::function<RunResult()>> jobs;
	for (const PartitionCase &c : cases)
		jobs.push_back([&tmp, &built, c] {
			// Each run gets its own copy of the update with its size.
			const std::string upd = tmp.path() + "/" + c.what;
			fs::copy(built, upd);
			SetVersionKey(upd + "/VERSION", "extractsize", std::to_string(c.extract));
			Appliance a(c.preset);
			a.Merge(c.scenario);
			a.Put(upd, kUpdateDir);
			return RunUpdater(a);
		});
	std::vector<RunResult> runs = RunAll(jobs);

	for (size_t i = 0; i < runs.size(); ++i) {
		const PartitionCase &c = cases[i];
		const RunResult &r = runs[i];
		SCOPED_TRACE(c.what);
		EXPECT_EQ(r.ExitStatus(), c.status) << r.Errors();
		if (c.logged) {
			EXPECT_TRUE(r.SyslogHas(c.logged)) << c.logged;
		}
		EXPECT_EQ(r.File("/tmp/update.message").value_or(""), c.status == kNoSpace ? kPartitionMessage : "");
		EXPECT_EQ(Join(ProgressTrail(r)), "A:-" + std::to_string(c.status) + ":");
		// Non-RAID platforms ask sfdisk for partition 1 of the first disk.
		const std::vector<vos::sim::ToolCall> calls = r.Calls("/sbin/sfdisk");
		if (std::string(c.preset) == "x86-raid") {
			EXPECT_TRUE(calls.empty());
		} else {
			ASSERT_FALSE(calls.empty());
			EXPECT_EQ(calls[0].argv, (std::vector<std::string>{"/sbin/sfdisk", "-l", "-uS", "-N1", "/dev/sda"}));
		}
	}
}

struct VolumeCase {
	const char *what;
	const char *volumes; // JSON array replacing the preset's volumes
	long long package;   // the update's packageextractsize, KB
	const char *build;   // installed build
	int status;
	const char *logged;
	const char *message; // "extramsg" text, or null for none
};

TEST(SpaceCheck, OldSystemsNeedAnInternalVolumeWithTwiceThePackagesFree)
{
	// The update lies on /volume1 in every scenario; a read-only /volume1
	// still holds it.
	const VolumeCase cases[] = {
		{"internal volume with exactly twice the packages", R"([{"mount":"/volume1","free_kb":2000}])", 1000,
		 "7277", kNoSpace, "[CheckPackageSize] Find [1] internal volume, external volume count= [0]",
		 "Insufficient capacity for update. Please make sure the volume has at least 2.00 MB available."},
		{"internal volume with one KB more", R"([{"mount":"/volume1","free_kb":2001}])", 1000, "7277",
		 kPassedToRootMount, "CheckPackageSize, err=0", nullptr},
		{"message rounds the need up to whole MB", R"([{"mount":"/volume1","free_kb":100}])", 4096, "7277",
		 kNoSpace, "CheckPackageSize, err=-1",
		 "Insufficient capacity for update. Please make sure the volume has at least 9.00 MB available."},
		{"only USB and SATA volumes",
		 R"([{"mount":"/volume1","readonly":true},
		     {"mount":"/volumeUSB1","free_kb":100,"location":"loc-usb"},
		     {"mount":"/volumeSATA1","free_kb":100,"location":"loc-usb"}])",
		 1000, "7277", kPassedToRootMount, "CheckPackageSize, err=0", nullptr},
		{"only a read-only internal volume", R"([{"mount":"/volume1","readonly":true}])", 1000, "7277",
		 kPassedToRootMount, "CheckPackageSize, err=0", nullptr},
		{"room on USB does not count",
		 R"([{"mount":"/volume1","free_kb":100},{"mount":"/volumeUSB1","size_mb":64,"location":"loc-usb"}])",
		 1000, "7277", kNoSpace, "[CheckPackageSize] Find [2] internal volume, external volume count= [1]",
		 "Insufficient capacity for update. Please make sure the volume has at least 2.00 MB available."},
		{"a second internal volume with room", R"([{"mount":"/volume1","free_kb":100},{"mount":"/volume2"}])",
		 1000, "7277", kPassedToRootMount, "[CheckPackageSize] Find [2] internal volume, external volume count= [0]",
		 nullptr},
		{"newer systems are not checked", R"([{"mount":"/volume1","free_kb":100}])", 1000, "7278",
		 kPassedToRootMount, nullptr, nullptr},
	};
	TempDir tmp;
	const std::string built = BuildUpdate(tmp);
	ASSERT_FALSE(built.empty());

	std::vector<std::function<RunResult()>> jobs;
	for (const VolumeCase &c : cases)
		jobs.push_back([&tmp, &built, c] {
			const std::string upd = tmp.path() + "/" + c.what;
			fs::copy(built, upd);
			SetVersionKey(upd + "/VERSION", "packageextractsize", std::to_string(c.package));
			// A network install skips the rules that keep such old
			// systems from a normal update.
			Appliance a("network-install");
			a.Set("/version/buildnumber", c.build).Set("/platform/supportraid", "no").Set("/platform/supportsas", "yes");
			a.ClearVolumes();
			a.SetJson("/volumes", c.volumes);
			a.Put(upd, kUpdateDir);
			return RunUpdater(a);
		});
	std::vector<RunResult> runs = RunAll(jobs);

	for (size_t i = 0; i < runs.size(); ++i) {
		const VolumeCase &c = cases[i];
		const RunResult &r = runs[i];
		SCOPED_TRACE(c.what);
		EXPECT_EQ(r.ExitStatus(), c.status) << r.Errors();
		if (c.logged) {
			EXPECT_TRUE(r.SyslogHas(c.logged)) << c.logged;
		} else {
			EXPECT_FALSE(r.SyslogHas("CheckPackageSize, err="));
		}
		EXPECT_EQ(r.File("/tmp/update.message").value_or(""),
			  c.message ? "extramsg=\"" + std::string(c.message) + "\"\n" : "");
		// Whatever the verdict, the root partition is not left mounted.
		EXPECT_EQ(r.Mounts().find(" /tmpRoot "), std::string::npos);
	}
}

} // namespace
