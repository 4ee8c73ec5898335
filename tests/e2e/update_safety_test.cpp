// End to end: whole updates that must hold up against what the upgrade
// service hands down (an ignored SIGCHLD, an umask of 0), against checksum
// files that list the vendor blob under either of its names, and that must
// have the staged files on disk before they report success.
#include <gtest/gtest.h>

#include "update_fixture.h"

using namespace vos::e2e;
using vos::sim::Appliance;
using vos::sim::RunResult;

namespace {

// Builds an update that carries the vendor blob ("vender" in the update).
std::string UpdateWithVendor(const TempDir &tmp)
{
	WriteFile(tmp.path() + "/boot/vender", Bytes(5000, 21));
	return BuildUpdate(tmp);
}

// Replaces the name field of one line of the update's checksum file.
void RenameListed(const std::string &upd, const std::string &from, const std::string &to)
{
	std::string sums = ReadFile(upd + "/checksum.tavo");
	const size_t at = sums.find(" " + from + " ");
	ASSERT_NE(at, std::string::npos) << sums;
	sums.replace(at + 1, from.size(), to);
	WriteFile(upd + "/checksum.tavo", sums);
}

TEST(UpdateSafety, VendorBlobListedUnderEitherName)
{
	const struct {
		const char *what;
		bool bootName; // the checksum file lists it as "vendor"
	} cases[] = {{"listed as vender", false}, {"listed as vendor", true}};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.what);
		TempDir tmp;
		const std::string upd = UpdateWithVendor(tmp);
		ASSERT_FALSE(upd.empty());
		if (c.bootName)
			RenameListed(upd, "vender", "vendor");
		Appliance a;
		a.Put(upd, kUpdateDir);
		RunResult r = RunUpdater(a);
		// Success means the written boot partition verified against the
		// checksum file the update built for it.
		EXPECT_EQ(r.ExitStatus(), 0) << r.Errors();
		EXPECT_EQ(r.DeviceFile("tavoboot2", "vendor").value_or("<missing>"), ReadFile(upd + "/vender"));
		EXPECT_FALSE(r.DeviceFile("tavoboot2", "vender"));
		const std::string sums = r.DeviceFile("tavoboot2", "checksum.tavo").value_or("");
		EXPECT_NE(sums.find(" vendor "), std::string::npos) << sums;
		EXPECT_EQ(sums.find("vender"), std::string::npos) << sums;
	}
}

// The upgrade service may start the program with SIGCHLD ignored (it
// survives exec) and an umask of 0. Neither may change the outcome: every
// child's status is still seen, and no file of root's is writable by others.
TEST(UpdateSafety, InheritedSigchldAndUmaskChangeNothing)
{
	TempDir tmp;
	const std::string upd = BuildUpdate(tmp);
	ASSERT_FALSE(upd.empty());
	WriteFile(upd + "/texts/enu/strings",
		  ReadFile((fs::path(vos::sim::UpdaterPath()).parent_path() / "texts" / "enu" / "strings").string()));
	const std::string hostile = "perl -e '$SIG{CHLD} = \"IGNORE\"; umask 0; exec @ARGV or exit 127' -- ";
	const std::string modes = "stat -c '%n %a' /tmp/update.progress /tmp/customized_reason /var/log/tavoupdate.log";

	// The pre-update checks on a high-availability pair ask the package tool
	// about every package that conflicts with it: with the statuses lost, a
	// failed query read as "installed".
	std::string verdicts[2];
	for (int hostileRun = 0; hostileRun < 2; ++hostileRun) {
		Appliance a("ha-active");
		a.Put(upd, kUpdateDir);
		RunResult r = a.Exec({"sh", "-c", (hostileRun ? hostile : std::string()) + kUpdater + " -p; echo $?; " + modes},
				     kUpdateDir);
		verdicts[hostileRun] = r.Output() + r.File("/tmp/customized_reason").value_or("<none>");
	}
	EXPECT_EQ(verdicts[1], verdicts[0])
		<< "with SIGCHLD ignored:\n" << verdicts[1] << "\nas started normally:\n" << verdicts[0];
	EXPECT_EQ(verdicts[1].find(" 666"), std::string::npos) << verdicts[1];

	// A whole update succeeds as it would otherwise.
	Appliance a;
	a.Put(upd, kUpdateDir);
	RunResult r = a.Exec({"sh", "-c", hostile + kUpdater + "; echo status $?; " + modes}, kUpdateDir);
	EXPECT_NE(r.Output().find("status 0"), std::string::npos) << r.Output() << r.Errors();
	EXPECT_EQ(r.Progress().substr(0, 5), "R:0: ");
	EXPECT_NE(r.Output().find("/tmp/update.progress 644"), std::string::npos) << r.Output();
	EXPECT_NE(r.Output().find("/var/log/tavoupdate.log 644"), std::string::npos) << r.Output();
}

// The staged archive and its checksum file must be on disk before the run
// says it succeeded: the archive synced, the checksum file written beside,
// synced and renamed into place, and the volume synced, all before the
// "R:0" record.
TEST(UpdateSafety, StagedFilesAreOnDiskBeforeSuccessIsReported)
{
	TempDir tmp;
	const std::string upd = BuildUpdate(tmp);
	ASSERT_FALSE(upd.empty());
	Appliance a;
	a.Put(upd, kUpdateDir);
	a.Export(kTrace).Export("/volume1/checksum.tavo");
	std::vector<std::string> argv = Strace({"-qq", "-f", "-e", "trace=fsync,fdatasync,syncfs,rename,renameat,renameat2,pwrite64",
					       "-e", "signal=none", "-y", "-s", "16", "-o", kTrace, kUpdater, "-x"});
	RunResult r = a.Exec(argv, kUpdateDir);
	ASSERT_EQ(r.ExitStatus(), 0) << r.Errors();
	std::istringstream trace(r.File(kTrace).value_or(""));
	std::vector<std::string> lines;
	for (std::string line; std::getline(trace, line);)
		lines.push_back(line);
	auto first = [&](const std::regex &re) {
		for (size_t i = 0; i < lines.size(); ++i)
			if (std::regex_search(lines[i], re))
				return static_cast<long>(i);
		return -1L;
	};
	const long archiveSynced = first(std::regex(R"(fsync\(\d+</volume1/TavoUpgrade\.tar>\)\s+= 0)"));
	const long sumRenamed = first(std::regex(R"(rename\("/volume1/checksum\.tavo\.\w+", "/volume1/checksum\.tavo"\)\s+= 0)"));
	const long volumeSynced = first(std::regex(R"(syncfs\(\d+</volume1>\)\s+= 0)"));
	const long ready = first(std::regex(R"(pwrite64\(\d+</tmp/update\.progress>, "R:0:)"));
	ASSERT_GE(ready, 0) << r.File(kTrace).value_or("");
	EXPECT_GE(archiveSynced, 0);
	EXPECT_GE(sumRenamed, 0);
	EXPECT_GE(volumeSynced, 0);
	EXPECT_LT(archiveSynced, sumRenamed);
	EXPECT_LT(sumRenamed, volumeSynced);
	EXPECT_LT(volumeSynced, ready);
	// What the next boot checks: the archive against its line.
	const std::string staged = r.File("/volume1/checksum.tavo").value_or("");
	EXPECT_NE(staged.find(" TavoUpgrade.tar "), std::string::npos) << staged;
}

} // namespace
