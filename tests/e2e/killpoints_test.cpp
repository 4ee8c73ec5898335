// End to end: a whole update ended by SIGKILL at many points, one appliance
// per point. strace follows the updater and every process it starts (the
// copies, shells, xz and cksum) and delivers SIGKILL on entry to the N-th
// call of one kind (a wait for a child, a write, an open, a rename, an fsync,
// a mount, an unmount, a semaphore operation, an unlink, a progress write);
// the program runs unchanged. A kill in a child leaves a half-written file
// behind and the updater carrying on without it. A reaper waits for
// everything the run left running before anything is checked.
//
// After each run, as the next boot would find it (PromiseBroken): the boot
// partition verifies (with the updater's own verifier and byte for byte
// against a set), or the backup directory "tavob@ckup" holds the complete
// old set; a run that exits 0 left the whole new set and verifying staged
// files; the boot lock is free, nothing mounted, the install counter back.
//
// The points are every (kind, N) of a reference run, and every file the
// programs the updater starts create, write (first and second write),
// rename or remove; ctest runs every twelfth, VOS_CAMPAIGN_FULL=1 (make
// killpoints) all of them. The checker is
// shown able to fail by planted programs that break the promise.
#include <gtest/gtest.h>

#include <map>
#include <set>

#include "campaign_fixture.h"

using namespace vos::e2e;
using vos::sim::Appliance;
using vos::sim::RunResult;

namespace {

const std::vector<std::string> kKinds = {"wait4",  "fsync", "mount",  "umount2",  "semtimedop", "unlink",
					 "pwrite64", "write", "rename", "renameat", "openat"};

TEST(KillPoints, BootFilesLockAndCounterSurviveSigkillAnywhere)
{
	TempDir tmp;
	const std::string upd = BuildUpdate(tmp);
	ASSERT_FALSE(upd.empty());
	const FileSet oldSet = PresetBootSet("x86-raid");
	std::string why;
	ASSERT_TRUE(HoldsWholeSet([&](const std::string &n) -> std::optional<std::string> {
		auto it = oldSet.find(n);
		return it == oldSet.end() ? std::nullopt : std::optional<std::string>(it->second);
	}, oldSet, &why)) << why;
	const FileSet newSet = UpdateBootSet(upd);

	// Reference run: the calls to stop at.
	RunResult ref = CampaignMachine("x86-raid", upd)
				.Exec(CampaignCommand({"-f", "-qq", "-y", "-o", kRefTrace, "-e", "trace=" + KindList(kKinds),
						       "-e", "signal=none"},
						      {}),
				      kUpdateDir);
	ReapRecord refRec = ReadReap(ref);
	ASSERT_EQ(refRec.status, 0) << ref.Errors();
	ASSERT_EQ(PromiseBroken(ref, refRec, oldSet, newSet), "");
	const std::string trace = ref.File(kRefTrace).value_or("");
	std::vector<Point> all = PointsOf(trace, kKinds);
	ASSERT_GE(all.size(), 100u) << "the update makes too few calls to place the points";
	// The programs the updater starts, stopped at each file they create,
	// write, rename or remove: the first such call of each process on the
	// path, and for writes the second too, which leaves a file half written.
	for (const auto &[kind, path] : ChildPaths(trace, kKinds))
		for (int nth = 1; nth <= (kind == "write" ? 2 : 1); ++nth)
			all.push_back({kind, nth, path});

	std::vector<Point> points;
	for (size_t i = 0; i < all.size(); ++i)
		if (CampaignFull() || i % 12 == 5)
			points.push_back(all[i]);

	std::vector<std::function<RunResult()>> jobs;
	for (const Point &p : points)
		jobs.push_back([&upd, p] {
			// A child's point names its path; the updater's is its n-th
			// call of the kind, in whichever process makes it first.
			std::vector<std::string> options = {"-f", "-q", "-o", kPointTrace};
			if (p.detail.rfind("/", 0) == 0)
				options.insert(options.end(), {"-P", p.detail});
			options.insert(options.end(), {"-e", "trace=" + p.kind, "-e", "signal=KILL", "-e",
						       "inject=" + p.kind + ":signal=KILL:when=" + std::to_string(p.nth)});
			return CampaignMachine("x86-raid", upd).Exec(CampaignCommand(options, {}), kUpdateDir);
		});
	std::vector<RunResult> runs = RunAll(jobs);

	int updaterKilled = 0, childKilled = 0, violations = 0, succeeded = 0, notReached = 0;
	std::set<std::string> phases;
	for (size_t i = 0; i < runs.size(); ++i) {
		const RunResult &r = runs[i];
		const Point &p = points[i];
		SCOPED_TRACE(p.Name() + " " + p.detail);
		ReapRecord rec = ReadReap(r);
		ASSERT_TRUE(rec.valid) << r.Errors();
		// The reference run reached every point; a run may make a few
		// calls fewer (waits and log writes around the settle loop vary),
		// which is counted below.
		const int killed = KilledProcesses(r);
		notReached += killed == 0;
		updaterKilled += rec.KilledBySigkill();
		childKilled += !rec.KilledBySigkill() && killed > 0;
		succeeded += WIFEXITED(rec.status) && WEXITSTATUS(rec.status) == 0;
		std::string progress = r.Progress();
		progress.erase(progress.find_last_not_of(' ') + 1);
		phases.insert(progress.substr(0, progress.find(':')));
		const std::string broken = PromiseBroken(r, rec, oldSet, newSet);
		EXPECT_EQ(broken, "");
		violations += !broken.empty();
		printf("kill point %-14s %-40s progress %-8s %s boot %d backup %d counter %ld%s\n", p.Name().c_str(),
		       p.detail.rfind("/", 0) == 0 ? p.detail.c_str() : "",
		       progress.c_str(),
		       rec.KilledBySigkill() ? "updater killed"
		       : killed == 0	     ? "NOT REACHED"
					     : ("exit " + std::to_string(WEXITSTATUS(rec.status)) + " after a child's kill").c_str(),
		       rec.bootVerify, rec.backupVerify, r.InstallCount(), broken.empty() ? "" : " VIOLATION");
	}
	std::string phaseList;
	for (const std::string &ph : phases)
		phaseList += ph.empty() ? "(none) " : ph + " ";
	EXPECT_LE(notReached, std::max(3, static_cast<int>(points.size()) / 10)) << "too many points not reached";
	printf("kill points: %zu of %zu tried, updater killed at %d, a child at %d (%d of those runs still "
	       "succeeded), %d not reached, %d violations; stages reached: %s\n",
	       points.size(), all.size(), updaterKilled, childKilled, succeeded, notReached, violations,
	       phaseList.c_str());
}

// The promise's checker fails on planted programs that break it, run the way
// the campaign runs the updater (under the reaper, in a fresh appliance), and
// passes an honest failure.
TEST(KillPoints, CheckerCatchesPlantedBreaches)
{
	TempDir tmp;
	const std::string upd = BuildUpdate(tmp);
	ASSERT_FALSE(upd.empty());
	const FileSet oldSet = PresetBootSet("x86-raid");
	const FileSet newSet = UpdateBootSet(upd);
	const std::string mountBoot = "mkdir -p /tmp/bootmnt && mount /dev/tavoboot2 /tmp/bootmnt && ";
	const std::string backupAll = "mkdir -p /volume1/tavob@ckup && cp /tmp/bootmnt/* /volume1/tavob@ckup/ 2>/dev/null; ";
	struct Plant {
		const char *what;
		std::string script;
		bool broken;
	};
	const Plant plants[] = {
		{"an honest failure that touched nothing", "exit 21", false},
		{"a failure after a whole backup and a new kernel", mountBoot + backupAll + "cp zImage /tmp/bootmnt/ && umount /tmp/bootmnt; exit 21", false},
		{"success reported with the old set", "exit 0", true},
		{"the restore put back the kernel alone",
		 mountBoot + backupAll + "cp zImage rd.gz /tmp/bootmnt/ && cp /volume1/tavob@ckup/zImage /tmp/bootmnt/ && "
					 "rm -rf /volume1/tavob@ckup && umount /tmp/bootmnt; exit 21",
		 true},
		{"a backup without the ramdisk",
		 mountBoot + backupAll + "rm /volume1/tavob@ckup/rd.gz; cp rd.gz /tmp/bootmnt/ && umount /tmp/bootmnt; exit 21", true},
		{"an empty line added to the old checksum file",
		 mountBoot + "echo >>/tmp/bootmnt/checksum.tavo && umount /tmp/bootmnt; exit 21", true},
		{"a sample field of the old checksum file changed",
		 mountBoot + "sed -i 's/ 617$/ 618/' /tmp/bootmnt/checksum.tavo && umount /tmp/bootmnt; exit 21", true},
		{"the boot partition left mounted", mountBoot + "exit 21", true},
		{"the boot lock left taken", "'" + CampaignHelper() + "' semset 0; exit 21", true},
	};
	std::vector<std::function<RunResult()>> jobs;
	for (const Plant &p : plants)
		jobs.push_back([&upd, &p] {
			Appliance a = CampaignMachine("x86-raid", upd);
			a.File("/usr/local/sbin/vos-planted", "#!/bin/sh\n" + p.script + "\n", 0755);
			return a.Exec(Reaped({"/usr/local/sbin/vos-planted"}, kBackupDir, kStagedDir), kUpdateDir);
		});
	std::vector<RunResult> runs = RunAll(jobs);
	for (size_t i = 0; i < runs.size(); ++i) {
		SCOPED_TRACE(plants[i].what);
		ReapRecord rec = ReadReap(runs[i]);
		ASSERT_TRUE(rec.valid) << runs[i].Errors();
		const std::string broken = PromiseBroken(runs[i], rec, oldSet, newSet);
		EXPECT_EQ(!broken.empty(), plants[i].broken) << broken;
		printf("planted: %-50s -> %s\n", plants[i].what, broken.empty() ? "kept" : broken.c_str());
	}
}

} // namespace
