// The end-to-end path of the test bed: the update program built here runs
// from an update directory inside an appliance, and what it reports
// (syslog, update log) and starts (stand-in tools) comes back to the test.

#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "support/temp_dir.h"
#include "testbed.h"

namespace fs = std::filesystem;

TEST(ApplianceSmoke, UpdaterRunsFromItsUpdateDirectory)
{
	vos::test::TempDir tmp("vos-e2e-smoke");
	ASSERT_FALSE(tmp.path().empty());
	const std::string &upd = tmp.path();
	std::ofstream(upd + "/VERSION") << "unique=\"tavology_x86_heron8p\"\nmajorversion=\"7\"\nminorversion=\"1\"\n"
					  "buildphase=\"0\"\nbuildnumber=\"25100\"\n";
	vos::sim::Appliance a;
	a.PutUpdate(upd);
	vos::sim::RunResult r = a.Exec({"sh", "-c", "ls -l updater VERSION >/dev/null && exec ./updater -p"},
				       "/volume1/@autoupdate");
	// Whatever the mode answers, the program started inside the appliance.
	EXPECT_NE(r.LauncherStatus(), 125) << r.Errors();
	EXPECT_NE(r.ExitStatus(), 127) << r.Errors();
	EXPECT_TRUE(r.SyslogHas("Start of the updater...", "err")) << r.Errors();
	EXPECT_TRUE(r.UpdateLogHas("Start of the update..."));
}
