// End to end: a whole update with one failing system call at each point,
// one appliance per point, on two platforms (an x86 RAID appliance and an
// eMMC-boot one), with an update that also brings a newer GRUB configuration
// for the factory partition and a BIOS image. strace makes the call fail
// with the error a failing disk or system gives (ENOSPC for writes and
// creates, EIO for syncs and reads of the boot partition, EBUSY for an
// unmount, EINTR for waits and semaphore operations, ENOENT for starting a
// program); the program runs unchanged.
//
// The points come from a reference run traced with its children:
//   - every call of those kinds the updater makes itself (the N-th of its
//     kind; file opens only where they create or truncate, reads only of the
//     boot partition), each failed alone;
//   - for the programs it starts (the copies, xz, cksum, grep, the shells),
//     every file they create or write, every boot file they read and every
//     program started: the first such call of each process on that path
//     fails, in every process that makes one, as a disk failing at that file
//     would.
// After each run the promise of the kill points holds (PromiseBroken): exit
// 0 only with the whole new boot set and the staged files verifying;
// otherwise the old set whole on the boot partition or in "tavob@ckup"; the
// boot lock free, nothing mounted, the install counter back, no process left
// (the reaper waits for every one).
//
// ctest runs every tenth point; VOS_CAMPAIGN_FULL=1 (make faults) all.
#include <gtest/gtest.h>

#include "campaign_fixture.h"

using namespace vos::e2e;
using vos::sim::Appliance;
using vos::sim::RunResult;

namespace {

const std::map<std::string, std::string> kErrorOf = {
	{"openat", "ENOSPC"}, {"write", "ENOSPC"},    {"pwrite64", "ENOSPC"}, {"mkdir", "ENOSPC"},
	{"rename", "ENOSPC"}, {"renameat", "ENOSPC"}, {"fsync", "EIO"},       {"fdatasync", "EIO"},
	{"sync", "EIO"},      {"read", "EIO"},        {"unlink", "EIO"},      {"mount", "EIO"},
	{"umount2", "EBUSY"}, {"wait4", "EINTR"},     {"semop", "EINTR"},     {"semtimedop", "EINTR"},
	{"execve", "ENOENT"},
};

std::vector<std::string> Kinds()
{
	std::vector<std::string> kinds;
	for (const auto &[kind, error] : kErrorOf)
		kinds.push_back(kind);
	return kinds;
}

const std::string kBiosTool = kUpdateDir + "/H2OFFT-Lx64";

struct Platform {
	const char *name;
	std::function<void(Appliance &)> setup;
};

// What the BIOS flash needs besides the update's image.
void BiosTools(Appliance &a)
{
	a.File("/lib/modules/phy_alloc_0810_x64.ko", "module");
	a.Tool(kBiosTool, 0);
}

const Platform kPlatforms[] = {
	{"x86 RAID", BiosTools},
	{"eMMC boot",
	 [](Appliance &a) {
		 BiosTools(a);
		 a.Set("/platform/support_emmc_boot", "yes");
	 }},
};

// A failing call: in the updater itself, its kind's N-th; in the programs it
// starts, the first of its kind on path in each process.
struct FaultPoint {
	const Platform *platform;
	Point call;
	std::string path; // empty: the updater's own call
	std::string Name() const
	{
		return call.kind + (path.empty() ? "#" + std::to_string(call.nth) : " " + path) + " " +
		       kErrorOf.at(call.kind);
	}
};

struct PlatformRun {
	std::string upd;
	FileSet oldSet, newSet;
};

Appliance MachineFor(const Platform &p, const std::string &upd)
{
	Appliance a = CampaignMachine("x86-raid", upd);
	p.setup(a);
	// A run that leaves a process waiting for ever ends here, not after
	// the default five minutes.
	a.Timeout(150);
	return a;
}

std::vector<std::string> PointOptions(const FaultPoint &p)
{
	const std::string inject =
		"inject=" + p.call.kind + ":error=" + kErrorOf.at(p.call.kind) + ":when=" +
		std::to_string(p.path.empty() ? p.call.nth : 1);
	if (p.path.empty())
		return {"-qq", "-o", kPointTrace, "-e", "trace=" + p.call.kind, "-e", "signal=none", "-e", inject};
	return {"-f", "-qq", "-o", kPointTrace, "-P", p.path, "-e", "trace=" + p.call.kind, "-e", "signal=none", "-e",
		inject};
}

TEST(Faults, EveryFailingCallEndsInTheNewSetOrTheOld)
{
	TempDir tmp;
	WriteFile(tmp.path() + "/grub.conf", "set timeout=1\n");
	WriteFile(tmp.path() + "/bios.rom", "rom image\n");
	UpdateContents withGrub;
	withGrub.extra = {"--grub-conf", "'" + tmp.path() + "/grub.conf'", "--grub-ver", "99", "--bios",
		      "'" + tmp.path() + "/bios.rom'"};
	PlatformRun run;
	run.upd = BuildUpdate(tmp, withGrub);
	ASSERT_FALSE(run.upd.empty());
	WriteFile(run.upd + "/platform.ini", "[bios]\n");
	run.oldSet = PresetBootSet("x86-raid");
	run.newSet = UpdateBootSet(run.upd);

	std::vector<FaultPoint> all;
	for (const Platform &p : kPlatforms) {
		SCOPED_TRACE(p.name);
		RunResult ref = MachineFor(p, run.upd)
					.Exec(CampaignCommand({"-f", "-qq", "-y", "-o", kRefTrace, "-e",
							       "trace=" + KindList(Kinds()), "-e", "signal=none"},
							      {}),
					      kUpdateDir);
		ReapRecord rec = ReadReap(ref);
		ASSERT_EQ(rec.status, 0) << ref.Errors();
		ASSERT_EQ(PromiseBroken(ref, rec, run.oldSet, run.newSet), "");
		const std::string trace = ref.File(kRefTrace).value_or("");
		size_t before = all.size();
		// The updater's own execve is its start, not a call it makes.
		for (const Point &c : PointsOf(trace, Kinds(), Failable, true))
			if (c.kind != "execve")
				all.push_back({&p, c, ""});
		for (const auto &[kind, path] : ChildPaths(trace, Kinds()))
			all.push_back({&p, {kind, 1, ""}, path});
		printf("%s: %zu points\n", p.name, all.size() - before);
	}
	ASSERT_GE(all.size(), 300u);

	std::vector<FaultPoint> points;
	for (size_t i = 0; i < all.size(); ++i)
		if (CampaignFull() || i % 10 == 4)
			points.push_back(all[i]);
	std::vector<std::function<RunResult()>> jobs;
	for (const FaultPoint &p : points)
		jobs.push_back([&run, p] {
			return MachineFor(*p.platform, run.upd).Exec(CampaignCommand(PointOptions(p), {}), kUpdateDir);
		});
	std::vector<RunResult> runs = RunAll(jobs);

	int violations = 0, succeeded = 0, failed = 0, notReached = 0;
	std::map<int, int> statuses;
	for (size_t i = 0; i < runs.size(); ++i) {
		const RunResult &r = runs[i];
		const FaultPoint &p = points[i];
		SCOPED_TRACE(std::string(p.platform->name) + ": " + p.Name());
		ReapRecord rec = ReadReap(r);
		ASSERT_TRUE(rec.valid) << r.Errors();
		// A run may make a few calls fewer than the reference run (the
		// number of waits and log writes around the settle loop varies
		// from run to run): such a point is counted, not failed, unless
		// there are many.
		const bool injected = r.File(kPointTrace).value_or("").find("(INJECTED)") != std::string::npos;
		notReached += !injected;
		const bool exited = WIFEXITED(rec.status);
		EXPECT_TRUE(exited) << "ended by a signal: " << rec.status;
		const int status = exited ? WEXITSTATUS(rec.status) : -1;
		++statuses[status];
		succeeded += status == 0;
		failed += status != 0;
		const std::string broken = PromiseBroken(r, rec, run.oldSet, run.newSet);
		EXPECT_EQ(broken, "");
		violations += !broken.empty();
		printf("fault %-44s %-40s exit %3d boot %d backup %d%s%s\n", p.platform->name, p.Name().c_str(), status,
		       rec.bootVerify, rec.backupVerify, injected ? "" : " NOT REACHED",
		       broken.empty() ? "" : (" VIOLATION: " + broken).c_str());
	}
	std::string statusList;
	for (const auto &[st, n] : statuses)
		statusList += " " + std::to_string(st) + ":" + std::to_string(n);
	EXPECT_LE(notReached, std::max(3, static_cast<int>(points.size()) / 10)) << "too many points not reached";
	printf("fault points: %zu of %zu run, %d succeeded, %d failed (exit status:count%s), %d not reached, %d "
	       "violations\n",
	       points.size(), all.size(), succeeded, failed, statusList.c_str(), notReached, violations);
}

// The campaign's pipeline catches a planted program that ignores a failed
// write and reports success: the same injection and checker, with the
// program in the updater's place. One that reports the failure passes.
TEST(Faults, CheckerCatchesAFailureReportedAsSuccess)
{
	TempDir tmp;
	const std::string upd = BuildUpdate(tmp);
	ASSERT_FALSE(upd.empty());
	const FileSet oldSet = PresetBootSet("x86-raid");
	const FileSet newSet = UpdateBootSet(upd);
	const std::string write = "mkdir -p /tmp/bootmnt && mount /dev/tavoboot2 /tmp/bootmnt && "
				  "cp zImage rd.gz grub_cksum.tavo /tmp/bootmnt/; rc=$?; umount /tmp/bootmnt; ";
	const FaultPoint point = {&kPlatforms[0], {"write", 1, ""}, "/tmp/bootmnt/zImage"};
	struct Plant {
		const char *what;
		std::string script;
		bool broken;
	};
	const Plant plants[] = {
		{"ignores the failed copy", write + "exit 0", true},
		{"reports the failed copy", write + "[ $rc = 0 ] || exit 16; exit 0", true},
		{"reports the failed copy, old set kept aside",
		 "mkdir -p /tmp/bootmnt /volume1/tavob@ckup && mount /dev/tavoboot2 /tmp/bootmnt && "
		 "cp /tmp/bootmnt/* /volume1/tavob@ckup/ 2>/dev/null; umount /tmp/bootmnt; " + write +
			 "[ $rc = 0 ] || exit 16; exit 0",
		 false},
	};
	std::vector<std::function<RunResult()>> jobs;
	for (const Plant &p : plants)
		jobs.push_back([&upd, &p, &point] {
			Appliance a = CampaignMachine("x86-raid", upd);
			a.File("/usr/local/sbin/vos-planted", "#!/bin/sh\n" + p.script + "\n", 0755);
			std::vector<std::string> cmd = Strace(PointOptions(point));
			cmd.push_back("/usr/local/sbin/vos-planted");
			return a.Exec(Reaped(cmd, kBackupDir, kStagedDir), kUpdateDir);
		});
	std::vector<RunResult> runs = RunAll(jobs);
	for (size_t i = 0; i < runs.size(); ++i) {
		SCOPED_TRACE(plants[i].what);
		ReapRecord rec = ReadReap(runs[i]);
		ASSERT_TRUE(rec.valid) << runs[i].Errors();
		EXPECT_NE(runs[i].File(kPointTrace).value_or("").find("(INJECTED)"), std::string::npos);
		const std::string broken = PromiseBroken(runs[i], rec, oldSet, newSet);
		EXPECT_EQ(!broken.empty(), plants[i].broken) << broken;
		printf("planted program that %-44s -> %s\n", plants[i].what, broken.empty() ? "kept" : broken.c_str());
	}
}

} // namespace
