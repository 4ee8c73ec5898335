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
//     would;
//   - for each of those programs, its own work fails: the first creating
//     open, read or write of each of its processes (not of a library, a
//     system file or the test bed's records), failed by the reaper's write
//     watch (strace only records the waits), so that the program exits with
//     a failure status of its own; that status must reach the updater,
//     directly or through the shell that ran the program
//     (ChildFailureOutcome), unless the program absorbed the fault and
//     exited 0.
// After each run the promise of the kill points holds (PromiseBroken): exit
// 0 only with the whole new boot set and the staged files verifying;
// otherwise the old set whole on the boot partition or in "tavob@ckup"; the
// boot lock free, nothing mounted, the install counter back, no process left
// (the reaper waits for every one). And nothing was written outside the
// places an update may change (WritesOutside, from the write watch and the
// listing of a few trees before and after the run), the reference run
// included.
//
// ctest runs every tenth point; VOS_CAMPAIGN_FULL=1 (make faults) all.
#include <gtest/gtest.h>

#include <array>

#include "campaign_fixture.h"
#include "campaign_watch.h"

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

// What a program the updater starts fails at to make it exit with a
// failure status of its own: its first creating open, read or write of its
// own work (not of a library, a system file or the test bed's records).
const std::map<std::string, std::string> kChildErrorOf = {
	{"open", "ENOSPC"},
	{"read", "EIO"},
	{"write", "ENOSPC"},
};

// A failing call: in the updater itself, its kind's N-th; in the programs it
// starts, the first of its kind on path in each process; or, with program
// set, the first open, read or write of each process running that program
// (the write watch fails it; strace only records the waits).
struct FaultPoint {
	const Platform *platform;
	Point call;
	std::string path;    // empty: the updater's own call
	std::string program; // set: call.kind of this program ("cp", "xz", ...)
	bool ChildStatus() const { return !program.empty(); }
	std::string ChildFault() const
	{
		return ChildStatus() ? program + ":" + call.kind + ":" + kChildErrorOf.at(call.kind) : "";
	}
	std::string Name() const
	{
		if (ChildStatus())
			return program + " first " + call.kind + " " + kChildErrorOf.at(call.kind);
		return call.kind + (path.empty() ? "#" + std::to_string(call.nth) : " " + path) + " " +
		       kErrorOf.at(call.kind);
	}
};

// An execve that succeeded, whole or resumed (strace pads the result).
const std::regex kStarted(R"(\) *= 0$)");

// Follows the programs the processes of a trace taken with "-f" start: fed
// every call in order, it returns the program a call started (the base name
// of the path it was started by, at most 15 characters, as the write watch
// names it) when the call is an execve that succeeded, whole or resumed, and
// an empty name otherwise.
class ProgramStarts {
public:
	std::string Started(int pid, const std::string &rest)
	{
		static const std::regex kExec(R"re(^execve\("([^"]*)")re");
		std::smatch m;
		std::string path;
		if (std::regex_search(rest, m, kExec))
			path = m[1];
		else if (StartsWith(rest, "<... execve resumed>") && m_pending.count(pid))
			path = m_pending[pid];
		else
			return "";
		if (rest.find("<unfinished ...>") != std::string::npos) {
			m_pending[pid] = path;
			return "";
		}
		if (!std::regex_search(rest, kStarted))
			return "";
		return fs::path(path).filename().string().substr(0, 15);
	}

private:
	std::map<int, std::string> m_pending;
};

// The program each process of a trace taken with "-f" ran last, for every
// process that started one; the updater's copies that start none are not
// listed.
std::map<int, std::string> ProgramsOf(const std::string &trace)
{
	std::map<int, std::string> programs;
	ProgramStarts starts;
	ForEachTraceCall(trace, [&](int pid, const std::string &rest, int) {
		std::string program = starts.Started(pid, rest);
		if (!program.empty())
			programs[pid] = program;
	});
	return programs;
}

// The calls that move data from one descriptor to another without a read
// or a write (cp copies with copy_file_range): the reference run traces
// them too, and the write watch fails them as a read or a write.
const std::set<std::string> kCopyCalls = {"copy_file_range", "sendfile", "splice"};

// For each program the updater starts (in a reference trace taken with "-f
// -y"), each of open, read and write that it makes on its own work: one
// point each (ProgramStarts and FaultSkipped say which processes and calls).
std::vector<std::pair<std::string, std::string>> ChildStatusPoints(const std::string &trace)
{
	std::set<std::pair<std::string, std::string>> seen;
	std::vector<std::pair<std::string, std::string>> out;
	// The program each process runs at the call: a shell that takes the
	// program's place ("exec") makes its calls before that as the shell, and
	// the watch fails them as the shell's.
	std::map<int, std::string> running;
	ProgramStarts starts;
	ForEachTraceCall(trace, [&](int pid, const std::string &rest, int first) {
		if (pid == first)
			return;
		std::string started = starts.Started(pid, rest);
		if (!started.empty()) {
			running[pid] = started;
			return;
		}
		if (!running.count(pid) || StartsWith(rest, "execve(") || StartsWith(rest, "<... execve resumed>"))
			return;
		const std::string &program = running.at(pid);
		const size_t paren = rest.find('(');
		if (paren == std::string::npos)
			return;
		const std::string call = rest.substr(0, paren);
		std::vector<std::pair<std::string, std::string>> found; // (kind, path)
		if (call == "openat" && Failable(call, rest))
			found.push_back({"open", PathOf(call, rest)});
		else if (call == "read" || call == "write")
			found.push_back({call, PathOf(call, rest)});
		else if (kCopyCalls.count(call)) {
			// Both ends are the program's: "<in>" first, "<out>" after.
			static const std::regex kFds(R"(\d+<([^>]*)>)");
			std::vector<std::string> fds;
			for (std::sregex_iterator it(rest.begin(), rest.end(), kFds), end; it != end; ++it)
				fds.push_back((*it)[1]);
			if (fds.size() == 2)
				found = {{"read", fds[call == "sendfile" ? 1 : 0]}, {"write", fds[call == "sendfile" ? 0 : 1]}};
		}
		for (const auto &[kind, path] : found) {
			if (path.empty() || vos::campaign::FaultSkipped(path))
				continue;
			if (seen.insert({program, kind}).second)
				out.push_back({program, kind});
		}
	});
	return out;
}

// What became of the failure of the processes a point's write watch failed
// a call of, from the point's trace (-f, waits and starts).
enum class ChildOutcome {
	kReachedUpdater, // a failure status (an exit status or a signal) reached the updater
	kAbsorbed,       // every failed process still exited with 0
	kLost,           // a failure status never reached the updater
};

// A failure status reaches the updater when a wait of the updater (or of a
// copy of it that started no program) returns it, or when the process that
// waited for it runs a program whose own failure status reaches the updater
// the same way (a shell that passes the status on).
ChildOutcome ChildFailureOutcome(const std::string &trace, const std::vector<int> &failed)
{
	// An exit status, or a signal (a failure all the same, 128 + the
	// signal as shells give it; which signal does not matter here).
	static const std::regex kWait(R"((WEXITSTATUS\(s\) == (\d+)|WIFSIGNALED\(s\))[^\]]*\].*\) *= (\d+)$)");
	const std::map<int, std::string> programs = ProgramsOf(trace);
	std::map<int, std::pair<int, int>> exitOf; // process -> (the process that waited, exit status)
	const int first = ForEachTraceCall(trace, [&](int pid, const std::string &rest, int) {
		std::smatch m;
		if ((StartsWith(rest, "wait4(") || StartsWith(rest, "<... wait4 resumed>")) &&
		    std::regex_search(rest, m, kWait))
			exitOf[std::stoi(m[3])] = {pid, m[2].matched ? std::stoi(m[2]) : 128};
	});
	bool allAbsorbed = !failed.empty();
	for (int p : failed) {
		allAbsorbed = allAbsorbed && exitOf.count(p) && exitOf.at(p).second == 0;
		for (int depth = 0; depth < 8 && exitOf.count(p) && exitOf.at(p).second != 0; ++depth) {
			const int waiter = exitOf.at(p).first;
			if (waiter == first || !programs.count(waiter))
				return ChildOutcome::kReachedUpdater;
			p = waiter;
		}
	}
	return allAbsorbed ? ChildOutcome::kAbsorbed : ChildOutcome::kLost;
}

// The processes a point's write watch failed a call of.
std::vector<int> InjectedProcesses(const std::optional<std::string> &records)
{
	std::vector<int> out;
	for (const WatchRecord &r : WatchRecords(records.value_or("")))
		if (r.what == "injected")
			out.push_back(r.pid);
	return out;
}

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
	if (p.ChildStatus())
		return {"-f", "-qq", "-o", kPointTrace, "-e", "trace=wait4,execve", "-e", "signal=none"};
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
					.Exec(Watched(CampaignCommand({"-f", "-qq", "-y", "-o", kRefTrace, "-e",
								       "trace=" + KindList(Kinds()) +
									       ",copy_file_range,sendfile,splice",
								       "-e", "signal=none"},
								      {})),
					      kUpdateDir);
		ReapRecord rec = ReadReap(ref);
		ASSERT_EQ(rec.status, 0) << ref.Errors();
		ASSERT_EQ(PromiseBroken(ref, rec, run.oldSet, run.newSet), "");
		// The watch saw the updater and the programs it starts, and
		// everything they changed is in its place.
		const std::optional<std::string> writes = ref.File(kWrites);
		EXPECT_EQ(WritesOutside(writes), "");
		for (const char *expected : {"/tmp/update.progress", "/tmp/bootmnt/zImage", "/volume1/TavoUpgrade.tar"})
			EXPECT_NE(writes.value_or("").find(std::string(" ") + expected + "\n"), std::string::npos)
				<< expected << " not recorded";
		const std::string trace = ref.File(kRefTrace).value_or("");
		size_t before = all.size();
		// The updater's own execve is its start, not a call it makes.
		for (const Point &c : PointsOf(trace, Kinds(), Failable, true))
			if (c.kind != "execve")
				all.push_back({&p, c, "", ""});
		for (const auto &[kind, path] : ChildPaths(trace, Kinds()))
			all.push_back({&p, {kind, 1, ""}, path, ""});
		size_t children = 0;
		std::string childList;
		for (const auto &[program, kind] : ChildStatusPoints(trace)) {
			all.push_back({&p, {kind, 1, ""}, "", program});
			++children;
			childList += " " + program + ":" + kind;
		}
		printf("%s: %zu points, %zu of them failing a started program's own work:%s\n", p.name,
		       all.size() - before, children, childList.c_str());
	}
	ASSERT_GE(all.size(), 300u);

	// VOS_FAULT_POINTS, a regular expression, picks points by name to run
	// again (with their platform: "eMMC boot: cksum first read").
	const char *only = getenv("VOS_FAULT_POINTS");
	std::vector<FaultPoint> points;
	for (size_t i = 0; i < all.size(); ++i)
		if (only ? std::regex_search(std::string(all[i].platform->name) + ": " + all[i].Name(), std::regex(only))
			 : CampaignFull() || i % 10 == 4)
			points.push_back(all[i]);
	std::vector<std::function<RunResult()>> jobs;
	for (const FaultPoint &p : points)
		jobs.push_back([&run, p] {
			return MachineFor(*p.platform, run.upd)
				.Exec(Watched(CampaignCommand(PointOptions(p), {}), p.ChildFault()), kUpdateDir);
		});
	std::vector<RunResult> runs = RunAll(jobs);

	int violations = 0, succeeded = 0, failed = 0, notReached = 0, outside = 0;
	std::map<int, int> statuses;
	// Per platform: points failing a started program's own work, reached,
	// with the failure status seen by the updater, absorbed by the program,
	// violations among them.
	std::map<std::string, std::array<int, 5>> childFigures;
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
		const std::vector<int> failedChildren = InjectedProcesses(r.File(kWrites));
		const bool injected = p.ChildStatus()
					      ? !failedChildren.empty()
					      : r.File(kPointTrace).value_or("").find("(INJECTED)") != std::string::npos;
		notReached += !injected;
		const bool exited = WIFEXITED(rec.status);
		EXPECT_TRUE(exited) << "ended by a signal: " << rec.status;
		const int status = exited ? WEXITSTATUS(rec.status) : -1;
		++statuses[status];
		succeeded += status == 0;
		failed += status != 0;
		std::string broken = PromiseBroken(r, rec, run.oldSet, run.newSet);
		const std::string writtenOutside = WritesOutside(r.File(kWrites));
		if (!writtenOutside.empty()) {
			broken += (broken.empty() ? "" : "; ") + ("written outside its places: " + writtenOutside);
			++outside;
		}
		EXPECT_EQ(broken, "");
		violations += !broken.empty();
		// A program failed at its own work must hand the updater a
		// failure status; one that does not was not failed by this point.
		std::string childNote;
		if (p.ChildStatus()) {
			std::array<int, 5> &fig = childFigures[p.platform->name];
			++fig[0];
			fig[1] += injected;
			// The reference run made this call as this program: a point
			// the watch never fails names the wrong program.
			EXPECT_TRUE(injected) << "the point's call was never failed";
			fig[4] += !broken.empty();
			if (injected) {
				for (const WatchRecord &w : WatchRecords(r.File(kWrites).value_or("")))
					if (w.what == "injected" && childNote.empty())
						childNote = " (" + w.call + " " + w.path + ")";
				switch (ChildFailureOutcome(r.File(kPointTrace).value_or(""), failedChildren)) {
				case ChildOutcome::kReachedUpdater:
					++fig[2];
					childNote += " failure status seen by the updater";
					break;
				case ChildOutcome::kAbsorbed:
					++fig[3];
					childNote += " absorbed: exited 0";
					break;
				case ChildOutcome::kLost:
					ADD_FAILURE() << "a failure status of " << p.program << " never reached the updater; "
						      << "the waits and starts:\n"
						      << r.File(kPointTrace).value_or("(no trace)");
					childNote += " FAILURE STATUS LOST";
					break;
				}
			}
		}
		printf("fault %-44s %-40s exit %3d boot %d backup %d%s%s%s\n", p.platform->name, p.Name().c_str(), status,
		       rec.bootVerify, rec.backupVerify, injected ? "" : " NOT REACHED", childNote.c_str(),
		       broken.empty() ? "" : (" VIOLATION: " + broken).c_str());
	}
	for (const auto &[platform, fig] : childFigures)
		printf("%s: %d runs failing a started program's own work, %d reached, %d with the failure status seen by "
		       "the updater, %d absorbed by the program (it exited 0), %d violations\n",
		       platform.c_str(), fig[0], fig[1], fig[2], fig[3], fig[4]);
	std::string statusList;
	for (const auto &[st, n] : statuses)
		statusList += " " + std::to_string(st) + ":" + std::to_string(n);
	if (!only) {
		EXPECT_LE(notReached, std::max(3, static_cast<int>(points.size()) / 10)) << "too many points not reached";
	}
	printf("fault points: %zu of %zu run, %d succeeded, %d failed (exit status:count%s), %d not reached, %d "
	       "violations (%d with writes outside their places)\n",
	       points.size(), all.size(), succeeded, failed, statusList.c_str(), notReached, violations, outside);
}

// A started program's points name the program the process runs at the call,
// as the watch that fails it does: a shell that creates the staged file and
// then becomes xz ("exec") creates it as the shell.
TEST(Faults, ChildPointsNameTheProgramRunningAtTheCall)
{
	const std::string trace =
		"100   execve(\"./updater\", [\"./updater\"], 0x1 /* 1 var */) = 0\n"
		"101   execve(\"/bin/sh\", [\"sh\", \"-c\", \"exec /usr/bin/xz -cd a > b\"], 0x1 /* 1 var */) = 0\n"
		"101   openat(AT_FDCWD, \"/volume1/TavoUpgrade.tar\", O_WRONLY|O_CREAT|O_TRUNC, 0666) = 3</volume1/TavoUpgrade.tar>\n"
		"101   execve(\"/usr/bin/xz\", [\"/usr/bin/xz\", \"-cd\", \"a\"], 0x1 /* 1 var */ <unfinished ...>\n"
		"100   wait4(101,  <unfinished ...>\n"
		"101   <... execve resumed>) = 0\n"
		"101   read(3</volume1/@autoupdate/hda1.tgz>, \"\\375\", 8192) = 8192\n"
		"101   write(1</volume1/TavoUpgrade.tar>, \"\\0\", 8192) = 8192\n";
	const std::vector<std::pair<std::string, std::string>> expected = {{"sh", "open"}, {"xz", "read"}, {"xz", "write"}};
	EXPECT_EQ(ChildStatusPoints(trace), expected);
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
	const FaultPoint point = {&kPlatforms[0], {"write", 1, ""}, "/tmp/bootmnt/zImage", ""};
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

// A planted program in the updater's place, run as the campaign runs the
// updater: under strace with options and the write watch (childFault as
// for Watched), under the reaper.
RunResult RunPlanted(const std::string &upd, const std::string &script, const std::vector<std::string> &options,
		     const std::string &childFault = "")
{
	Appliance a = CampaignMachine("x86-raid", upd);
	a.File("/usr/local/sbin/vos-planted", "#!/bin/sh\n" + script + "\n", 0755);
	return a.Exec(Watched(CampaignCommand(options, {}, "/usr/local/sbin/vos-planted"), childFault), kUpdateDir);
}

// The write check flags what lands outside the places, however it is
// named: records as the watch writes them, and planted programs whose
// writes (their own and their children's, by absolute and relative names,
// through ".." and by rename) are recorded by the real watch.
TEST(Faults, WriteCheckCatchesWritesOutsideTheirPlaces)
{
	struct Records {
		std::string text;
		bool outside;
	};
	// A file the host makes while this program runs, under a listed tree.
	TempDir hostDir;
	const std::string hostMade = hostDir.path() + "/host-made";
	ASSERT_TRUE(std::ofstream(hostMade) << "x");
	const Records records[] = {
		{"write 10 updater openat /tmp/update.progress\nwrite 11 cp openat /tmp/bootmnt/zImage\n", false},
		{"write 10 updater mkdir /tmp/bootmnt\nwrite 12 dash openat /volume1/TavoUpgrade.tar\n", false},
		{"injected 11 cp write /etc/passwd\n", false},
		{"write 11 touch openat /etc/planted\n", true},
		{"write 11 mv rename /etc/hostname\n", true},
		{"write 11 cp openat /tmp/bootmntx/zImage\n", true},
		{"write 11 cp openat /volume10/zImage\n", true},
		{"write 11 cp openat /tmp/update.progress.new\n", true},
		{"write 11 cp openat ?unreadable\n", true},
		{"garbage\n", true},
		{"new /etc/planted\n", true},
		{"gone /etc/hostname\n", true},
		{"changed /tmp/update.progress\nnew /tmp/bootmnt\n", false},
		// The host's own changes show through the appliance's overlay root:
		// a file the host made or changed meanwhile is not the appliance's,
		// one it has had all along is.
		{"changed /etc/hostname\n", true},
		{"new " + hostMade + "\n", false},
		{"changed " + hostMade + "\n", false},
		{"gone " + hostMade + ".gone\n", false},
	};
	for (const Records &r : records)
		EXPECT_EQ(!WritesOutside(r.text).empty(), r.outside) << r.text;
	EXPECT_EQ(WritesOutside(std::nullopt), "no write record");

	TempDir tmp;
	const std::string upd = BuildUpdate(tmp);
	ASSERT_FALSE(upd.empty());
	struct Plant {
		const char *what;
		std::string script;
		std::vector<std::string> caught; // what the check must name, empty: nothing
	};
	const std::string honest = "cd /tmp && echo 1 > update.progress && mkdir -p bootmnt && "
				   "cp /volume1/@autoupdate/zImage /volume1/copy && mv /volume1/copy /volume1/copy2; ";
	const Plant plants[] = {
		{"writes only in its places", honest + "exit 0", {}},
		{"has a child touch a file in /etc", honest + "touch /etc/planted; exit 0",
		 {"touch openat /etc/planted", "listing new /etc/planted"}},
		{"makes a directory by a relative name", honest + "cd /etc && mkdir planted.d; exit 0",
		 {"mkdir mkdir /etc/planted.d", "listing new /etc/planted.d"}},
		{"writes through \"..\" out of an allowed tree", honest + "echo x > /tmp/bootmnt/../planted; exit 0",
		 {" openat /tmp/planted", "listing new /tmp/planted"}},
		{"moves a file into /var", honest + "touch /volume1/a && mv /volume1/a /var/planted; exit 0",
		 {" /var/planted", "listing new /var/planted"}},
		{"removes a file of /etc", honest + "rm -f /etc/hostname; exit 0",
		 {"rm unlinkat /etc/hostname", "listing gone /etc/hostname"}},
	};
	std::vector<std::function<RunResult()>> jobs;
	for (const Plant &p : plants)
		jobs.push_back([&upd, &p] { return RunPlanted(upd, p.script, {"-qq", "-e", "trace=none"}); });
	std::vector<RunResult> runs = RunAll(jobs);
	for (size_t i = 0; i < runs.size(); ++i) {
		SCOPED_TRACE(plants[i].what);
		const std::optional<std::string> writes = runs[i].File(kWrites);
		ASSERT_TRUE(writes) << runs[i].Errors();
		// The honest writes are all seen, wherever the plant goes.
		for (const char *seen : {"/tmp/update.progress", "/volume1/copy", "/volume1/copy2"})
			EXPECT_NE(writes->find(std::string(" ") + seen + "\n"), std::string::npos) << seen << " not recorded";
		const std::string outside = WritesOutside(writes);
		if (plants[i].caught.empty()) {
			EXPECT_EQ(outside, "");
		}
		for (const std::string &c : plants[i].caught)
			EXPECT_NE(outside.find(c), std::string::npos) << c << " not in: " << outside;
		printf("planted program that %-44s -> %s\n", plants[i].what, outside.empty() ? "kept" : outside.c_str());
	}
}

// The check of a program's failure status: the failed copy's status must
// reach the program in the updater's place, itself or through the shell
// that ran the copy; a shell that drops it fails the check.
TEST(Faults, ChildStatusCheckCatchesADroppedStatus)
{
	TempDir tmp;
	const std::string upd = BuildUpdate(tmp);
	ASSERT_FALSE(upd.empty());
	const std::string copy = "cp /volume1/@autoupdate/zImage /volume1/copy";
	struct Plant {
		const char *what;
		std::string script;
		ChildOutcome outcome;
	};
	const Plant plants[] = {
		{"runs the copy itself", copy + "; exit $?", ChildOutcome::kReachedUpdater},
		{"runs the copy through a shell", "sh -c '" + copy + "'; exit $?", ChildOutcome::kReachedUpdater},
		{"runs the copy through a shell that drops its status", "sh -c '" + copy + "; true'; exit $?",
		 ChildOutcome::kLost},
	};
	const FaultPoint point = {&kPlatforms[0], {"write", 1, ""}, "", "cp"};
	std::vector<std::function<RunResult()>> jobs;
	for (const Plant &p : plants)
		jobs.push_back([&upd, &p, &point] { return RunPlanted(upd, p.script, PointOptions(point), point.ChildFault()); });
	std::vector<RunResult> runs = RunAll(jobs);
	for (size_t i = 0; i < runs.size(); ++i) {
		SCOPED_TRACE(plants[i].what);
		const std::vector<int> failed = InjectedProcesses(runs[i].File(kWrites));
		ASSERT_EQ(failed.size(), 1u) << runs[i].File(kWrites).value_or("no write record");
		const ChildOutcome outcome = ChildFailureOutcome(runs[i].File(kPointTrace).value_or(""), failed);
		EXPECT_EQ(outcome, plants[i].outcome);
		const bool reaches = outcome == ChildOutcome::kReachedUpdater;
		printf("planted program that %-52s -> %s\n", plants[i].what,
		       reaches ? "failure status seen" : "failure status lost");
	}
}

} // namespace
