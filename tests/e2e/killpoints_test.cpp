// End to end: a whole update ended by SIGKILL at many points, one appliance
// per point. strace counts the updater's own system calls and delivers
// SIGKILL on entry to the n-th call of one kind (a wait for a cp, cksum, xz
// or sh child, an fsync, a mount, an unmount, a semaphore operation, an
// unlink, a progress write); the program runs unchanged. A reaper waits for
// everything the killed program left running before anything is checked.
//
// After each kill, as the next boot would find it:
//   - the boot partition verifies against its own checksum file, or the
//     backup directory "tavob@ckup" on the target volume holds the complete
//     old boot file set, byte for byte, and that set verifies;
//   - the boot lock's semaphore is free;
//   - the install counter is back where it started: the kernel takes the
//     semaphore back through its undo record, and the counter's guard
//     process lowers the counter of a hold the kill interrupted.
//
// The points are every call of those kinds in a reference run; ctest runs
// every eighth, VOS_CAMPAIGN_FULL=1 (make killpoints) all of them.
#include <gtest/gtest.h>

#include <map>
#include <set>

#include "campaign_fixture.h"

using namespace vos::e2e;
using vos::sim::Appliance;
using vos::sim::RunResult;

namespace {

const std::vector<std::string> kKinds = {"wait4", "fsync", "mount", "umount2", "semtimedop", "unlink", "pwrite64"};
const std::vector<std::string> kBootSet = {"zImage", "rd.gz", "grub_cksum.tavo"};
const std::string kBackup = "/volume1/tavob@ckup";
const std::string kRefTrace = "/tmp/.vos-ref.trace";

std::string KindList()
{
	std::string s;
	for (const std::string &k : kKinds)
		s += (s.empty() ? "" : ",") + k;
	return s;
}

struct Point {
	std::string kind;
	int nth;
	std::string Name() const { return kind + "#" + std::to_string(nth); }
};

Appliance Machine(const std::string &upd)
{
	Appliance a("x86-raid");
	a.Put(upd, kUpdateDir);
	a.Export(kBackup).Export(kReapOut);
	return a;
}

// The calls of the kinds watched, in the order the updater made them.
std::vector<Point> PointsOf(const std::string &trace)
{
	std::vector<Point> points;
	std::map<std::string, int> seen;
	std::istringstream in(trace);
	std::string line;
	while (std::getline(in, line)) {
		size_t paren = line.find('(');
		if (paren == std::string::npos)
			continue;
		std::string kind = line.substr(0, paren);
		if (std::find(kKinds.begin(), kKinds.end(), kind) == kKinds.end())
			continue;
		points.push_back({kind, ++seen[kind]});
	}
	return points;
}

TEST(KillPoints, BootFilesLockAndCounterSurviveSigkillAnywhere)
{
	TempDir tmp;
	const std::string upd = BuildUpdate(tmp);
	ASSERT_FALSE(upd.empty());

	// The boot partition as the appliance has it before any update.
	RunResult before = Appliance("x86-raid").Exec({"true"});
	ASSERT_EQ(before.ExitStatus(), 0) << before.Errors();
	std::map<std::string, std::string> oldSet;
	for (const std::string &rel : before.DeviceFiles("tavoboot2"))
		if (rel.rfind("lost+found", 0) != 0)
			oldSet[rel] = before.DeviceFile("tavoboot2", rel).value_or("");
	ASSERT_TRUE(oldSet.count("zImage"));
	std::string why;
	ASSERT_TRUE(VerifiesAgainstChecksumFile(
		[&](const std::string &n) -> std::optional<std::string> {
			auto it = oldSet.find(n);
			return it == oldSet.end() ? std::nullopt : std::optional<std::string>(it->second);
		},
		kBootSet, &why))
		<< why;

	// Reference run: the calls to stop at.
	Appliance refMachine = Machine(upd);
	refMachine.Export(kRefTrace);
	RunResult ref = refMachine.Exec(
		Reaped(Strace({"-qq", "-o", kRefTrace, "-e", "trace=" + KindList(), "-e", "signal=none", kUpdater})),
		kUpdateDir);
	ASSERT_EQ(ReadReap(ref).status, 0) << ref.Errors();
	std::vector<Point> all = PointsOf(ref.File(kRefTrace).value_or(""));
	ASSERT_GE(all.size(), 30u) << "the update makes too few calls to place the points";

	std::vector<Point> points;
	for (size_t i = 0; i < all.size(); ++i)
		if (CampaignFull() || i % 8 == 3)
			points.push_back(all[i]);

	std::vector<std::function<RunResult()>> jobs;
	for (const Point &p : points)
		jobs.push_back([&upd, p] {
			return Machine(upd).Exec(Reaped(Strace({"-qq", "-o", "/dev/null", "-e", "trace=" + p.kind, "-e",
								 "inject=" + p.kind + ":signal=KILL:when=" + std::to_string(p.nth),
								 kUpdater})),
						 kUpdateDir);
		});
	std::vector<RunResult> runs = RunAll(jobs);

	int killed = 0, violations = 0, counterRaised = 0, fromBackup = 0;
	std::set<std::string> phases;
	for (size_t i = 0; i < runs.size(); ++i) {
		const RunResult &r = runs[i];
		const Point &p = points[i];
		SCOPED_TRACE(p.Name());
		ReapRecord rec = ReadReap(r);
		ASSERT_TRUE(rec.valid) << r.Errors();
		// The reference run reached every point, so every run must.
		EXPECT_TRUE(rec.KilledBySigkill()) << "status " << rec.status;
		killed += rec.KilledBySigkill();
		std::string progress = r.Progress();
		progress.erase(progress.find_last_not_of(' ') + 1);
		phases.insert(progress.substr(0, progress.find(':')));

		bool ok = true;
		std::string bootWhy, backupWhy;
		bool bootOk = VerifiesAgainstChecksumFile(
			[&](const std::string &n) { return r.DeviceFile("tavoboot2", n); }, kBootSet, &bootWhy);
		if (!bootOk) {
			// The old set must be there, complete and unchanged.
			bool complete = true;
			for (const auto &[name, data] : oldSet)
				if (r.File(kBackup + "/" + name) != data) {
					complete = false;
					backupWhy = name + " missing or changed in the backup";
				}
			bool verifies = complete && VerifiesAgainstChecksumFile(
							    [&](const std::string &n) { return r.File(kBackup + "/" + n); },
							    kBootSet, &backupWhy);
			EXPECT_TRUE(verifies) << "boot partition: " << bootWhy << "; backup: " << backupWhy;
			ok = ok && verifies;
			fromBackup += verifies;
		}
		EXPECT_TRUE(rec.LockFree()) << "semaphore " << rec.sem;
		ok = ok && rec.LockFree();
		// Back where it started: a hold the kill interrupted is lowered by
		// the counter's guard.
		long count = r.InstallCount();
		EXPECT_EQ(count, 0) << r.InstallHistory();
		if (count != 0) {
			ok = false;
			++counterRaised;
		}
		violations += !ok;
		printf("kill point %-14s progress %-8s killed %d boot %s sem %d counter %ld\n", p.Name().c_str(),
		       progress.c_str(), rec.KilledBySigkill() ? 1 : 0, bootOk ? "verifies" : "backup", rec.sem,
		       count);
	}
	std::string phaseList;
	for (const std::string &ph : phases)
		phaseList += ph.empty() ? "(none) " : ph + " ";
	printf("kill points: %zu tried, %d killed, %d violations of the boot files or the lock, %d with a boot "
	       "partition that did not verify but the old set complete in the backup, %d left the install counter off its start; stages reached: %s\n",
	       points.size(), killed, violations, fromBackup, counterRaised, phaseList.c_str());
	if (CampaignFull()) {
		EXPECT_GE(killed, 30);
	}
}

} // namespace
