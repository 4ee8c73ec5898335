// Shared pieces of the fault, order, concurrency and hostile-input tests:
// the helper program started inside appliances, the check of a file set
// against its checksum file, and the switch between the short form run by
// ctest and the full campaign (VOS_CAMPAIGN_FULL=1, see the Makefile).
#pragma once

#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <zlib.h>

#include <functional>
#include <map>
#include <optional>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "update_fixture.h"

namespace vos::e2e {

inline bool CampaignFull()
{
	const char *v = getenv("VOS_CAMPAIGN_FULL");
	return v != nullptr && v[0] == '1';
}

inline std::string CampaignHelper() { return Sibling("vos-campaign"); }

// What "vos-campaign reap" wrote after everything of the command was gone.
struct ReapRecord {
	bool valid = false;
	int status = -1; // raw wait status of the command
	int sem = -2;    // boot lock semaphore value, -1 when there is no set
	bool mounted = false;
	int bootVerify = -1002;   // the updater's verifier on the boot partition: 0 verifies
	int backupVerify = -1002; // and on the backup directory, when asked for
	int stagedVerify = -1002; // and on the staged files' directory, when asked for
	bool KilledBySigkill() const { return valid && WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL; }
	bool LockFree() const { return sem == 1 || sem == -1; }
};

inline const std::string kReapOut = "/tmp/.vos-reap";

// cmd run under the reaper; backup, when given, is verified at the end too.
inline std::vector<std::string> Reaped(const std::vector<std::string> &cmd, const std::string &backup = "",
				       const std::string &staged = "")
{
	std::vector<std::string> argv = {CampaignHelper(), "reap", kReapOut};
	if (!backup.empty())
		argv.insert(argv.end(), {"-b", backup});
	if (!staged.empty())
		argv.insert(argv.end(), {"-s", staged});
	argv.push_back("--");
	argv.insert(argv.end(), cmd.begin(), cmd.end());
	return argv;
}

inline ReapRecord ReadReap(const vos::sim::RunResult &r)
{
	ReapRecord rec;
	std::optional<std::string> text = r.File(kReapOut);
	if (!text)
		return rec;
	std::istringstream in(*text);
	std::string key;
	int value = 0;
	int seen = 0;
	while (in >> key >> value) {
		if (key == "status")
			rec.status = value, ++seen;
		else if (key == "sem")
			rec.sem = value, ++seen;
		else if (key == "mounted")
			rec.mounted = value != 0, ++seen;
		else if (key == "bootverify")
			rec.bootVerify = value, ++seen;
		else if (key == "backupverify")
			rec.backupVerify = value, ++seen;
		else if (key == "stagedverify")
			rec.stagedVerify = value, ++seen;
	}
	rec.valid = seen == 6;
	return rec;
}

// A set of files read by name ("zImage"); nullopt when missing.
using FileReader = std::function<std::optional<std::string>(const std::string &)>;

// True when the set's "checksum.tavo" lists at least the names in required
// and every listed file has the CRC-32 and size of its line. The lines are
// read as the updater's verifier reads them: an empty line fails the file,
// a line starting with "#" ends the entries, and an entry has five fields
// (the last two, the sample, are the verifier's to check). why says what did
// not match.
inline bool VerifiesAgainstChecksumFile(const FileReader &read, const std::vector<std::string> &required,
					std::string *why)
{
	std::optional<std::string> sums = read("checksum.tavo");
	if (!sums) {
		*why = "no checksum.tavo";
		return false;
	}
	std::istringstream in(*sums);
	std::string line;
	std::map<std::string, bool> listed;
	while (std::getline(in, line)) {
		if (line.empty()) {
			*why = "empty line in checksum.tavo";
			return false;
		}
		if (line[0] == '#')
			break;
		std::istringstream f(line);
		unsigned long long crc = 0, size = 0;
		long long field = 0, sample = 0;
		std::string name;
		if (!(f >> crc >> size >> name >> field >> sample)) {
			*why = "bad line [" + line + "]";
			return false;
		}
		std::optional<std::string> data = read(name);
		if (!data) {
			*why = name + " listed but missing";
			return false;
		}
		unsigned long got = crc32(0L, reinterpret_cast<const Bytef *>(data->data()), static_cast<uInt>(data->size()));
		if (got != crc || data->size() != size) {
			*why = name + " does not match its line";
			return false;
		}
		listed[name] = true;
	}
	if (listed.empty()) {
		*why = "checksum.tavo lists nothing";
		return false;
	}
	for (const std::string &n : required)
		if (!listed.count(n)) {
			*why = n + " not listed";
			return false;
		}
	return true;
}

// The boot files every set must hold.
inline const std::vector<std::string> kBootSet = {"zImage", "rd.gz", "grub_cksum.tavo"};

// A set of files by name with their bytes.
using FileSet = std::map<std::string, std::string>;

// The files of a boot partition after a run, lost+found aside.
inline FileSet DeviceSet(const vos::sim::RunResult &r, const std::string &device = "tavoboot2")
{
	FileSet set;
	for (const std::string &rel : r.DeviceFiles(device))
		if (rel.rfind("lost+found", 0) != 0)
			set[rel] = r.DeviceFile(device, rel).value_or("");
	return set;
}

// The boot partition of a preset's appliance before any update.
inline FileSet PresetBootSet(const std::string &preset)
{
	return DeviceSet(vos::sim::Appliance(preset).Exec({"true"}));
}

// True when read gives every file of old byte for byte and they verify
// against their checksum file; why says what is missing or changed.
inline bool HoldsWholeSet(const FileReader &read, const FileSet &old, std::string *why)
{
	if (old.empty()) {
		*why = "no old set to compare with";
		return false;
	}
	for (const auto &[name, data] : old)
		if (read(name) != data) {
			*why = name + " missing or changed";
			return false;
		}
	return VerifiesAgainstChecksumFile(read, kBootSet, why);
}

// The same for the files a run left on a boot partition.
inline bool DeviceHoldsWholeSet(const vos::sim::RunResult &r, const FileSet &old, std::string *why,
				const std::string &device = "tavoboot2")
{
	return HoldsWholeSet([&](const std::string &n) { return r.DeviceFile(device, n); }, old, why);
}


// ------------------------------------------------------------ the driver
// One campaign: a reference run of a whole update traced for the calls of
// some kinds, then one appliance per point, each with one of those calls
// changed by strace's fault injection (a SIGKILL or an error), and the same
// promise checked after every run.

inline const std::string kBackupDir = "/volume1/tavob@ckup";
inline const std::string kStagedDir = "/volume1";
inline const std::string kRefTrace = "/tmp/.vos-ref.trace";
inline const std::string kPointTrace = "/tmp/.vos-point.trace";
// The write watch's record of a run ("vos-campaign reap -w").
inline const std::string kWrites = "/tmp/.vos-writes";

// The n-th call of a kind in one process.
struct Point {
	std::string kind;
	int nth = 0;
	std::string detail; // the reference call, for the report
	std::string Name() const { return kind + "#" + std::to_string(nth); }
};

inline std::string KindList(const std::vector<std::string> &kinds)
{
	std::string s;
	for (const std::string &k : kinds)
		s += (s.empty() ? "" : ",") + k;
	return s;
}

inline bool StartsWith(const std::string &s, const std::string &p) { return s.rfind(p, 0) == 0; }

// The path a traced call acts on ("-y" shows a descriptor's path), or "".
inline std::string PathOf(const std::string &kind, const std::string &rest)
{
	static const std::regex kFd(R"(^[a-z0-9_]+\(\d+<([^>]*)>)");
	static const std::regex kQuoted(R"re("([^"]*)")re");
	std::smatch m;
	if (kind == "write" || kind == "pwrite64" || kind == "read" || kind == "fsync" || kind == "fdatasync")
		return std::regex_search(rest, m, kFd) ? std::string(m[1]) : "";
	if (std::regex_search(rest, m, kQuoted))
		return m[1];
	return "";
}

// The calls worth failing: file opens that create or truncate, reads of
// the boot partition, everything else of the kinds.
inline bool Failable(const std::string &kind, const std::string &rest)
{
	if (kind == "openat")
		return std::regex_search(rest, std::regex("O_CREAT|O_TRUNC|O_WRONLY|O_RDWR"));
	if (kind == "read") {
		const std::string path = PathOf(kind, rest);
		return StartsWith(path, "/tmp/bootmnt/") || StartsWith(path, "/dev/tavoboot");
	}
	return true;
}

// Calls fn(pid, call, firstPid) for every line of an "strace -f" trace that
// starts with a process id: call is the rest of the line, firstPid the process
// the trace starts with (the updater). Returns firstPid (0 for no such line).
template <typename F>
inline int ForEachTraceCall(const std::string &trace, F fn)
{
	std::istringstream in(trace);
	std::string line;
	int first = 0;
	while (std::getline(in, line)) {
		std::istringstream f(line);
		int pid = 0;
		std::string rest;
		if (!(f >> pid) || !std::getline(f >> std::ws, rest))
			continue;
		if (first == 0)
			first = pid;
		fn(pid, static_cast<const std::string &>(rest), first);
	}
	return first;
}

// Each (kind, absolute path) the programs the updater starts act on, in a
// reference trace taken with "-f -y" (the updater is the process the trace
// starts with), leaving out the appliance's own records, kernel files, the
// launcher's output files, pipes and devices. Failing or stopping the first
// such call of each process ("-P PATH", "when=1") reaches them.
inline std::vector<std::pair<std::string, std::string>> ChildPaths(const std::string &trace,
								     const std::vector<std::string> &kinds)
{
	std::vector<std::pair<std::string, std::string>> out;
	std::set<std::pair<std::string, std::string>> seen;
	ForEachTraceCall(trace, [&](int pid, const std::string &rest, int first) {
		size_t paren = rest.find('(');
		if (pid == first || paren == std::string::npos)
			return;
		const std::string kind = rest.substr(0, paren);
		if (std::find(kinds.begin(), kinds.end(), kind) == kinds.end() || !Failable(kind, rest))
			return;
		const std::string path = PathOf(kind, rest);
		if (path.empty() || path[0] != '/' || StartsWith(path, "/proc/") || StartsWith(path, "/.vos-sim") ||
		    StartsWith(path, "/dev/null") || StartsWith(path, "/dev/pts") || StartsWith(path, "/tmp/vos-testbed."))
			return;
		if (seen.insert({kind, path}).second)
			out.push_back({kind, path});
	});
	return out;
}


// The points of a reference trace (strace -f: each line starts with the
// pid). strace counts a kind's calls per process, so "when=N" acts on the
// N-th call of the kind of every process that makes that many: each distinct
// (kind, N) is one point, and the first call with it, in the order of the
// trace, is where it acts first. keep, when given, says which of those calls
// are points.
// With onlyFirstProcess, only the calls of the process the trace starts
// with (the updater) count.
inline std::vector<Point> PointsOf(const std::string &trace, const std::vector<std::string> &kinds,
				   const std::function<bool(const std::string &kind, const std::string &line)> &keep = {},
				   bool onlyFirstProcess = false)
{
	std::vector<Point> points;
	std::map<std::pair<int, std::string>, int> perProcess;
	std::set<std::pair<std::string, int>> seen;
	ForEachTraceCall(trace, [&](int pid, const std::string &rest, int first) {
		if (onlyFirstProcess && pid != first)
			return;
		if (rest.rfind("<... ", 0) == 0)
			return;
		size_t paren = rest.find('(');
		if (paren == std::string::npos)
			return;
		std::string kind = rest.substr(0, paren);
		if (std::find(kinds.begin(), kinds.end(), kind) == kinds.end())
			return;
		int nth = ++perProcess[{pid, kind}];
		if (!seen.insert({kind, nth}).second)
			return;
		if (keep && !keep(kind, rest))
			return;
		points.push_back({kind, nth, rest.substr(0, 120)});
	});
	return points;
}

// An appliance of the preset with the update in place and the records the
// promise needs exported.
inline vos::sim::Appliance CampaignMachine(const std::string &preset, const std::string &upd)
{
	vos::sim::Appliance a(preset);
	a.Put(upd, kUpdateDir);
	a.Export(kBackupDir).Export(kReapOut).Export(kRefTrace).Export(kPointTrace).Export(kWrites);
	return a;
}

// The trees listed before and after each run besides the watch: where the
// program's fixed names lie and what a stray write would most likely hit
// (the whole root would take seconds a run).
inline const std::vector<std::string> kListedTrees = {"/tmp", "/run", "/etc", "/etc.defaults", "/var", "/dev"};

// The updater with args under strace with options, under the reaper;
// program, when given, runs in the updater's place (the checkers' tests).
inline std::vector<std::string> CampaignCommand(const std::vector<std::string> &straceOptions,
						const std::vector<std::string> &args,
						const std::string &program = kUpdater)
{
	std::vector<std::string> cmd = Strace(straceOptions);
	cmd.push_back(program);
	cmd.insert(cmd.end(), args.begin(), args.end());
	return Reaped(cmd, kBackupDir, kStagedDir);
}

// A reaped command (Reaped, CampaignCommand) with every write of the command
// and its children recorded in kWrites, and kListedTrees listed before and
// after it; childFault, when given ("PROGRAM:CALL:ERRNO"), fails the first
// such call of each process running PROGRAM (vos-campaign reap -w, -t, -x).
inline std::vector<std::string> Watched(std::vector<std::string> reaped, const std::string &childFault = "")
{
	std::vector<std::string> watch = {"-w", kWrites};
	if (!childFault.empty())
		watch.insert(watch.end(), {"-x", childFault});
	for (const std::string &tree : kListedTrees)
		watch.insert(watch.end(), {"-t", tree});
	// After "vos-campaign reap OUT".
	reaped.insert(reaped.begin() + 3, watch.begin(), watch.end());
	return reaped;
}

// ------------------------------------------------- writes outside their places
// Where an update may change anything: the target volume (which holds the
// update directory, the staged files and "tavob@ckup"), the boot partitions
// and the system partition (their devices and mount points), and the files
// the program documents (updater(8), FILES, Written): its reporting files,
// its work files under /tmp, the install counter; the markers in /tmp that
// cache platform answers across processes (sysinfo.h), the memory device
// node the BIOS flash needs (bios_update.cpp) and the table the mount tool
// keeps of what it mounted. Besides them, the test
// bed's own records and the campaign's traces. A place ending in "/" is a
// tree (itself included).
struct WritePlace {
	const char *path;
	const char *what;
};

inline const WritePlace kWritePlaces[] = {
	{"/volume1/", "target volume, update directory, staged files, tavob@ckup"},
	{"/dev/tavoboot1", "factory partition"},
	{"/dev/tavoboot2", "boot partition"},
	{"/tmp/bootmnt/", "mount point of the boot partitions"},
	{"/dev/md0", "system partition (RAID)"},
	{"/dev/sda1", "system partition"},
	{"/tmpRoot/", "mount point of the system partition"},
	{"/var/log/tavoupdate.log", "update log"},
	{"/tmp/update.progress", "progress file"},
	{"/tmp/update.message", "message file"},
	{"/tmp/customized_reason", "verdict of the pre-update checks"},
	{"/tmp/cksum.tmp", "work file"},
	{"/tmp/checksum.tavo.tmp", "work file"},
	{"/tmp/checksum.tavo.recover", "work file"},
	{"/tmp/checksum.tavo.boot1", "work file"},
	{"/tmp/.@DDPGDUMP.sh", "work file"},
	{"/tmp/ha/handle_ais.sh", "high-availability event script (-k pre)"},
	{"/run/tavoservice/service/", "package service configurations (a failed update on build 7135)"},
	{"/proc/sys/kernel/tavo_install_flag", "install counter"},
	{"/tmp/.dualhead", "platform marker"},
	{"/tmp/.not.dualhead", "platform marker"},
	{"/tmp/.systemdr.running", "platform marker"},
	{"/tmp/.systemdr.not.running", "platform marker"},
	{"/tmp/.ha.running", "platform marker"},
	{"/tmp/.ha.not.running", "platform marker"},
	{"/dev/mem", "memory device node for the BIOS flash tool"},
	{"/run/mount/", "the mount tool's own table of mounts"},
	{"/dev/null", "nothing is kept"},
	{"/.vos-sim/", "the test bed's records (stand-in calls, syslog)"},
	{"/tmp/.vos-ref.trace", "the campaign's trace"},
	{"/tmp/.vos-point.trace", "the campaign's trace"},
	{"/tmp/.vos-writes", "the write watch's record"},
};


inline bool InWritePlace(const std::string &path)
{
	for (const WritePlace &p : kWritePlaces) {
		const std::string place = p.path;
		if (place.back() == '/' ? (path == place.substr(0, place.size() - 1) || StartsWith(path, place))
					: path == place)
			return true;
	}
	return false;
}

// One line of the write watch's record.
struct WatchRecord {
	std::string what; // "write", "injected", or from the listing "new", "gone", "changed"
	int pid = 0;
	std::string program, call, path;
};

inline std::vector<WatchRecord> WatchRecords(const std::string &text)
{
	std::vector<WatchRecord> out;
	std::istringstream in(text);
	std::string line;
	while (std::getline(in, line)) {
		std::istringstream f(line);
		WatchRecord r;
		if (f >> r.what && (r.what == "new" || r.what == "gone" || r.what == "changed")) {
			r.program = "listing";
			r.call = r.what;
			if (!std::getline(f >> std::ws, r.path))
				r = {"unreadable", 0, "?", "?", line};
		} else if (r.what.empty() || !(f >> r.pid >> r.program >> r.call) || !std::getline(f >> std::ws, r.path)) {
			r = {"unreadable", 0, "?", "?", line};
		}
		out.push_back(r);
	}
	return out;
}

// When this test program started; the host's own changes after it are not the
// appliance's.
inline const time_t kTestProgramStart = time(nullptr);

// Whether a change the listing saw was made by the host rather than in the
// appliance. The appliance's root is an overlay over the host's, so the host's
// own activity under the listed trees (another build's logs in /var/tmp, say)
// shows through; what the appliance writes stays in its upper layer and never
// reaches the host. So a name new in the appliance that the host also has, a
// name gone that the host lacks too, or a name changed that the host changed
// since this program started, is the host's.
inline bool MadeByTheHost(const WatchRecord &r)
{
	if (r.program != "listing")
		return false;
	struct stat st;
	const bool onHost = lstat(r.path.c_str(), &st) == 0;
	if (r.what == "new")
		return onHost;
	if (r.what == "gone")
		return !onHost;
	return onHost && st.st_ctim.tv_sec >= kTestProgramStart;
}

// Every recorded write outside the places, as "PROGRAM CALL PATH" ("listing
// new PATH" from the listing of kListedTrees), "; " between them; a record
// that cannot be read counts. "no write record" when the
// watch left none (records is nullopt).
inline std::string WritesOutside(const std::optional<std::string> &records)
{
	if (!records)
		return "no write record";
	std::string out;
	for (const WatchRecord &r : WatchRecords(*records))
		if (r.what != "injected" && !MadeByTheHost(r) &&
		    (r.what == "unreadable" || r.path.empty() || r.path[0] != '/' || !InWritePlace(r.path)))
			out += (out.empty() ? "" : "; ") + r.program + " " + r.call + " " + r.path;
	return out;
}

// How many processes of a point's run strace saw killed by SIGKILL.
inline int KilledProcesses(const vos::sim::RunResult &r)
{
	std::istringstream in(r.File(kPointTrace).value_or(""));
	std::string line;
	int n = 0;
	while (std::getline(in, line))
		n += line.find("+++ killed by SIGKILL +++") != std::string::npos;
	return n;
}

// The promise after any run, as the next program and the next boot find
// the appliance: exit 0 only with the whole new boot set on the partition
// and the staged files verifying; otherwise the partition holds the old set
// whole, or "tavob@ckup" does (after a kill the partition may instead hold
// any set that verifies: the run never got to report); the boot lock free,
// the boot partition unmounted unless the updater was killed outright, the
// install counter back at 0. Empty when
// kept; otherwise what was broken.
inline std::string PromiseBroken(const vos::sim::RunResult &r, const ReapRecord &rec, const FileSet &oldSet,
				 const FileSet &newSet)
{
	if (!rec.valid)
		return "no record of the run's end: " + r.Errors();
	std::string broken, why;
	auto add = [&broken](const std::string &s) { broken += (broken.empty() ? "" : "; ") + s; };
	if (!rec.LockFree())
		add("boot lock taken (semaphore " + std::to_string(rec.sem) + ")");
	// A program killed outright cannot unmount; a reboot does.
	if (rec.mounted && !rec.KilledBySigkill())
		add("boot partition left mounted");
	if (r.InstallCount() != 0)
		add("install counter " + std::to_string(r.InstallCount()) + " (" + r.InstallHistory() + ")");
	const bool exited = WIFEXITED(rec.status);
	if (exited && WEXITSTATUS(rec.status) == 0) {
		if (!DeviceHoldsWholeSet(r, newSet, &why) || rec.bootVerify != 0)
			add("success reported, but the boot partition does not hold the new set: " + why +
			    " (verifier " + std::to_string(rec.bootVerify) + ")");
		if (rec.stagedVerify != 0)
			add("success reported, but the staged files do not verify (" + std::to_string(rec.stagedVerify) + ")");
		return broken;
	}
	std::string bootWhy, backupWhy;
	bool bootOk = DeviceHoldsWholeSet(r, oldSet, &bootWhy) && rec.bootVerify == 0;
	if (!exited && !bootOk)
		bootOk = rec.bootVerify == 0 &&
			 VerifiesAgainstChecksumFile([&](const std::string &n) { return r.DeviceFile("tavoboot2", n); },
						     kBootSet, &bootWhy);
	const bool backupOk =
		HoldsWholeSet([&](const std::string &n) { return r.File(kBackupDir + "/" + n); }, oldSet, &backupWhy) &&
		rec.backupVerify == 0;
	if (!bootOk && !backupOk)
		add("neither the boot partition (" + bootWhy + ", verifier " + std::to_string(rec.bootVerify) +
		    ") nor the backup (" + backupWhy + ", verifier " + std::to_string(rec.backupVerify) +
		    ") holds the old set");
	return broken;
}

// The boot files an update carries, as the partition must hold them after it.
inline FileSet UpdateBootSet(const std::string &upd)
{
	FileSet set;
	for (const std::string &n : kBootSet)
		set[n] = ReadFile(upd + "/" + n);
	return set;
}

} // namespace vos::e2e
