// End to end: whole updates that succeed, in throwaway appliances. The
// progress trail, the update log, the new boot partition, the migration copy
// and the staged archive are checked after each run.
#include <gtest/gtest.h>

#include "update_fixture.h"

using namespace vos::e2e;
using vos::sim::Appliance;
using vos::sim::RunResult;

namespace {

const std::vector<std::string> kFullTrail = {"A:10:", "P:0:",   "P:10:", "P:30:", "P:40:", "P:60:", "P:70:",
					     "P:80:", "P:100:", "C:0:",  "C:70:", "C:100:"};

// An appliance whose volume has too little room to unpack the archive, so
// it is moved as it is (no decompression ticks in the trail).
Appliance TightVolume(const std::string &upd)
{
	Appliance a("x86-raid");
	a.VolumeSet(0, R"({"free_kb": 6000})");
	a.Put(upd, kUpdateDir);
	a.Export("/volume1/TavoUpgrade.tar.gz").Export("/volume1/TavoUpgrade.tar").Export("/volume1/checksum.tavo");
	a.Export("/volume1/tavob@ckup");
	return a;
}

TEST(UpdateSuccess, ReportsEveryStepAndEndsReady)
{
	TempDir tmp;
	const std::string upd = BuildUpdate(tmp);
	ASSERT_FALSE(upd.empty());
	const std::string kernel = ReadFile(upd + "/zImage");
	const std::string archive = ReadFile(upd + "/hda1.tgz");

	struct Case {
		std::vector<std::string> args;
		std::string ready;
	} const cases[] = {{{}, "R:0:"}, {{"-s"}, "S:0:"}};
	std::vector<std::function<RunResult()>> jobs;
	for (const Case &c : cases)
		jobs.push_back([&upd, c] {
			Appliance a = TightVolume(upd);
			return RunUpdater(a, c.args);
		});
	std::vector<RunResult> runs = RunAll(jobs);

	for (size_t i = 0; i < runs.size(); ++i) {
		const RunResult &r = runs[i];
		SCOPED_TRACE(cases[i].ready);
		ASSERT_EQ(r.ExitStatus(), 0) << r.Errors();
		// A successful run writes nothing to standard error.
		EXPECT_EQ(r.Errors(), "");
		std::vector<std::string> want = kFullTrail;
		// The last record is written when the run is over and again as
		// the run's end.
		want.push_back(cases[i].ready);
		want.push_back(cases[i].ready);
		EXPECT_EQ(Join(ProgressTrail(r)), Join(want));
		// Records overwrite the start of the file: the longest one before
		// ("P:100:      ") leaves its tail behind the final record.
		EXPECT_EQ(r.Progress(), cases[i].ready + std::string(8, ' '));
		ASSERT_FALSE(r.UpdateLog().empty());
		EXPECT_NE(r.UpdateLog().back().find(
				  "\tCongratulations!! The update has been completed!! Do configupdate when next bootup."),
			  std::string::npos);
		EXPECT_TRUE(r.SyslogHas("Congratulations!! The update has been completed!!", "err"));
		EXPECT_FALSE(r.UpdateLogHas("Failed to accomplish the update!"));

		// The new kernel is on the boot partition, listed in its checksum file.
		EXPECT_EQ(r.DeviceFile("tavoboot2", "zImage").value_or(""), kernel);
		EXPECT_NE(r.DeviceFile("tavoboot2", "checksum.tavo").value_or("").find(" zImage "), std::string::npos);
		// The migration copy of the boot files lies on the system partition.
		EXPECT_EQ(r.DeviceFile("md0", ".tavo/patch/zImage").value_or(""), kernel);
		// The archive is staged as it came, with its checksum line.
		EXPECT_EQ(r.File("/volume1/TavoUpgrade.tar.gz").value_or(""), archive);
		EXPECT_FALSE(r.File("/volume1/TavoUpgrade.tar"));
		EXPECT_NE(r.File("/volume1/checksum.tavo").value_or("").find(" TavoUpgrade.tar.gz "), std::string::npos);
		// The backup of the old boot files is gone, the boot lock released.
		EXPECT_FALSE(r.File("/volume1/tavob@ckup/zImage"));
		EXPECT_EQ(r.InstallCount(), 0);
		EXPECT_EQ(r.Mounts().find("/tmp/bootmnt"), std::string::npos);
	}
}

} // namespace
