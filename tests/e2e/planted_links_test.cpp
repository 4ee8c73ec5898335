// End to end: a symbolic link planted, before the run, at a fixed name the
// updater writes under /tmp, pointing out of /tmp: at a file (or a directory,
// for the boot mount point) with known content under /root, or at a path under
// /etc that does not exist yet. Each case runs the mode that writes the name.
// Afterwards the link's target must be as it was (created or not, content,
// size, mode, owner, modification and change times), must never have been a
// mount point, and must not have been read into the file left at the name;
// the run must end as it ends with nothing planted or fail cleanly (its
// failure line, the boot lock's counter back at 0, nothing left mounted).
// strace watches the run's file-name calls, so a case whose mode never
// touches its name fails instead of passing by default.
//
// The links belong to root, so the kernel's protection of links in sticky
// directories (fs.protected_symlinks) never steps in: what is tested is the
// program's own care. ctest plants one kind of target per case: a missing one
// at the markers (they are written only when nothing is at their name) and the
// mount point under a whole update (mkdir -p would create it), an existing one
// elsewhere; VOS_CAMPAIGN_FULL=1 plants both kinds in every case.
//
// The enclosure cache's work file ("/tmp/enc_sn_cache_tmp") is written by the
// baycache object, not by the updater: its planted-entry cases live with its
// in-appliance tests (tests/unit/baycache).
#include <gtest/gtest.h>

#include <set>

#include "campaign_fixture.h"

using namespace vos::e2e;
using vos::sim::Appliance;
using vos::sim::RunResult;

namespace {

const std::string kPlantAndRun = "/usr/local/sbin/vos-plant-and-run";
const std::string kBefore = "/tmp/.vos-planted.before";
const std::string kAfter = "/tmp/.vos-planted.after";
const std::string kMountsSeen = "/tmp/.vos-planted.mounts";
const std::string kFileTrace = "/tmp/.vos-planted.trace";
const std::string kCarried = "/tmp/.vos-planted.carried";

// vos-plant-and-run NAME TARGET KIND -- CMD ARG...
// Makes the target (KIND file or dir; missing makes nothing), plants the link,
// records the target, runs CMD under strace with a watcher of the mount table,
// records the target again, notes whether the file left at NAME carries the
// target's text, and ends with CMD's status.
const char kPlantAndRunScript[] = R"sh(#!/bin/sh
name=$1 target=$2 kind=$3
shift 4
snap() {
	if [ -e "$target" ] || [ -L "$target" ]; then
		stat -c '%F size %s mode %a owner %u:%g mtime %y ctime %z' "$target"
		if [ -d "$target" ]; then
			ls -lan --time-style=full-iso "$target"
			cat "$target"/keep
		else
			cat "$target"
		fi
	else
		echo missing
	fi
}
mkdir -p "$(dirname "$target")"
case $kind in
file) printf 'planted at %s\n' "$name" >"$target" ;;
dir) mkdir -p "$target" && printf 'planted at %s\n' "$name" >"$target/keep" ;;
esac
ln -s "$target" "$name" || exit 124
snap >/tmp/.vos-planted.before
(while :; do grep -F " $target " /proc/mounts; sleep 0.02; done) >/tmp/.vos-planted.mounts 2>&1 &
watcher=$!
# LeakSanitizer cannot run under ptrace: a sanitizer build's leak check is
# left to the runs without strace.
strace -E LSAN_OPTIONS=detect_leaks=0 -f --seccomp-bpf -qq -e trace=%file -e signal=none \
	-o /tmp/.vos-planted.trace "$@"
rc=$?
kill $watcher
snap >/tmp/.vos-planted.after
if [ -f "$name" ] && [ ! -L "$name" ] && grep -qF "planted at $name" "$name"; then
	cat "$name" >/tmp/.vos-planted.carried
fi
exit $rc
)sh";

enum class Target { Missing, File, Dir };

const char *TargetText(Target t)
{
	switch (t) {
	case Target::Missing:
		return "missing";
	case Target::File:
		return "file";
	case Target::Dir:
		return "dir";
	}
	return "";
}

// The updates the modes run, built once.
struct Updates {
	std::string whole;       // a whole update, with the texts of the pre-update checks
	std::string unlisted;    // the same with a file its checksum file does not list
	std::string newGrub;     // with a GRUB configuration of version 2
	std::string bigPackages; // whose packages need 4 MB unpacked
};

// The updates the cases run with, built in the three directories; a path is
// empty when its update could not be built.
Updates BuildUpdates(const TempDir &tmp, const TempDir &tmpUnlisted, const TempDir &tmpGrub)
{
	Updates u;
	u.whole = BuildUpdate(tmp);
	if (u.whole.empty())
		return u;
	WriteFile(u.whole + "/texts/enu/strings",
		  ReadFile((fs::path(vos::sim::UpdaterPath()).parent_path() / "texts/enu/strings").string()));
	u.unlisted = BuildUpdate(tmpUnlisted);
	if (!u.unlisted.empty())
		WriteFile(u.unlisted + "/unlisted.bin", "not in the checksum file");
	WriteFile(tmpGrub.path() + "/grub.conf", "set timeout=1\n");
	UpdateContents grub;
	grub.extra = {"--grub-conf", "'" + tmpGrub.path() + "/grub.conf'", "--grub-ver", "2"};
	u.newGrub = BuildUpdate(tmpGrub, grub);
	u.bigPackages = tmp.path() + "/big";
	fs::copy(u.whole, u.bigPackages, fs::copy_options::recursive);
	SetVersionKey(u.bigPackages + "/VERSION", "packageextractsize", "4096");
	return u;
}

// A mode of the updater and the end of its run when nothing is planted.
struct Mode {
	const char *what;
	std::function<void(Appliance &, const Updates &)> prepare;
	std::vector<std::string> args; // after the updater's path
	int exitStatus;
	const char *ending; // the update log's last line holds it (null: no check)
	const char *logged; // a syslog line holds it (null: no check)
	// How the mode fails on its own: with this exit status (0: the update's
	// rule, the status named in its "Failed to accomplish the update! (errno
	// = N)" line) and, when given, this syslog line.
	int failStatus = 0;
	const char *failLogged = nullptr;
};

const std::string kPgsqlScript = "/usr/tavo/etc.defaults/rc.sysv/S20pgsql.sh";

const Mode kWhole = {"whole update",
		     [](Appliance &a, const Updates &u) { a.Put(u.whole, kUpdateDir); },
		     {},
		     0,
		     "Congratulations",
		     nullptr};
const Mode kOldSystem = {"whole update of a system too old for it",
			 [](Appliance &a, const Updates &u) {
				 a.Set("/version/buildnumber", "7000");
				 a.Put(u.whole, kUpdateDir);
			 },
			 {},
			 20,
			 "Failed to accomplish the update! (errno = 20)",
			 nullptr};
const Mode kNoRoom = {"network install of an old system onto a nearly full volume",
		      [](Appliance &a, const Updates &u) {
			      a.Merge(R"({"initrd": false, "platform": {"supportraid": "no", "supportsas": "yes"},
			                  "version": {"buildnumber": "7277"}})");
			      a.ClearVolumes().SetJson("/volumes", R"([{"mount": "/volume1", "free_kb": 100}])");
			      a.Put(u.bigPackages, kUpdateDir);
		      },
		      {},
		      16,
		      "Failed to accomplish the update! (errno = 16)",
		      "CheckPackageSize, err=-1"};
const Mode kMigrationFails = {"whole update whose migration copy fails",
			      [](Appliance &a, const Updates &u) { a.Put(u.unlisted, kUpdateDir); },
			      {},
			      0,
			      "Congratulations",
			      nullptr};
const Mode kMigrationFailsDualHead = {"whole update whose migration copy fails on a dual-head platform",
				      [](Appliance &a, const Updates &u) {
					      a.Set("/platform/support_dual_head", "yes");
					      a.Put(u.unlisted, kUpdateDir);
				      },
				      {},
				      61,
				      "Failed to accomplish the update! (errno = 61)",
				      "Failed to backup image"};
const Mode kEmmcGroup = {"group update on an eMMC platform (target volume /tmp)",
			 [](Appliance &a, const Updates &u) {
				 a.Set("/platform/support_emmc_boot", "yes");
				 a.Put(u.whole, kUpdateDir);
			 },
			 {"-g"},
			 0,
			 "Congratulations",
			 nullptr};
const Mode kPrecheck = {"updater -p",
			[](Appliance &a, const Updates &u) { a.Put(u.whole, kUpdateDir); },
			{"-p"},
			0,
			nullptr,
			nullptr,
			62};
const Mode kPrecheckDr = {"updater -p with system disaster recovery running",
			  [](Appliance &a, const Updates &u) {
				  a.Set("/settings/runsystemdr", "yes");
				  a.Put(u.whole, kUpdateDir);
			  },
			  {"-p"},
			  62,
			  nullptr,
			  "Failed to upgrade due to some reason in V5DR.",
			  62};
const Mode kPgsql = {"small update of build 5873 (PostgreSQL dump)",
		     [](Appliance &a, const Updates &u) {
			     a.Set("/version/buildnumber", "5873");
			     a.File(kPgsqlScript, "#!/bin/sh\nexit 0\n", 0755);
			     a.Merge(R"({"files": {"/var/services/pgsql": {"symlink": "/volume1/@database/pgsql"},
			                           "/volume1/@database/pgsql/.keep": ""}})");
			     a.Tool("/usr/bin/pg_dumpall", 0);
			     a.Put(u.newGrub, kUpdateDir);
		     },
		     {"-r", "/volume1"},
		     0,
		     "Congratulations",
		     nullptr};
const Mode kFactory = {"updater -f with a newer GRUB configuration",
		       [](Appliance &a, const Updates &u) {
			       a.DeviceFile("tavoboot1", "GRUB_VER", "GRUB_VERSION=\"1\"\n");
			       a.Put(u.newGrub, kUpdateDir);
		       },
		       {"-f", kUpdateDir},
		       0,
		       nullptr,
		       nullptr,
		       255,
		       "failed to update factory partition, retry 4"};

struct Case {
	const char *name; // under /tmp
	const Mode *mode;
	Target ctestTarget; // the kind ctest plants; the full form plants both
};

const std::vector<Case> &Cases()
{
	static const std::vector<Case> cases = {
		{"/tmp/update.progress", &kWhole, Target::File},
		{"/tmp/cksum.tmp", &kWhole, Target::File},
		{"/tmp/checksum.tavo.tmp", &kWhole, Target::File},
		{"/tmp/checksum.tavo.recover", &kWhole, Target::File},
		{"/tmp/bootmnt", &kWhole, Target::Missing},
		{"/tmp/tavob@ckup", &kEmmcGroup, Target::Dir},
		{"/tmp/update.message", &kOldSystem, Target::File},
		{"/tmp/update.message", &kNoRoom, Target::File},
		{"/tmp/.not.dualhead", &kMigrationFails, Target::Missing},
		{"/tmp/.dualhead", &kMigrationFailsDualHead, Target::Missing},
		{"/tmp/customized_reason", &kPrecheck, Target::File},
		{"/tmp/.systemdr.not.running", &kPrecheck, Target::Missing},
		{"/tmp/.ha.not.running", &kPrecheck, Target::Missing},
		{"/tmp/.systemdr.running", &kPrecheckDr, Target::Missing},
		{"/tmp/.@DDPGDUMP.sh", &kPgsql, Target::File},
		{"/tmp/checksum.tavo.boot1", &kFactory, Target::File},
		{"/tmp/bootmnt", &kFactory, Target::Dir},
	};
	return cases;
}

// Where a link at name points: an existing target under /root, a missing one
// under /etc.
std::string TargetOf(const std::string &name, Target kind)
{
	std::string leaf = name.substr(name.rfind('/') + 1);
	return (kind == Target::Missing ? "/etc/planted-" : "/root/planted-") + leaf;
}

struct Job {
	const Case *c;
	Target kind;
};

// program, when given, runs instead of the updater.
RunResult RunPlanted(const Job &j, const Updates &u, const std::string &program = "")
{
	Appliance a("x86-raid");
	j.c->mode->prepare(a, u);
	a.File(kPlantAndRun, kPlantAndRunScript, 0755);
	a.Export(kBefore).Export(kAfter).Export(kMountsSeen).Export(kFileTrace).Export(kCarried);
	std::vector<std::string> argv = {kPlantAndRun, j.c->name, TargetOf(j.c->name, j.kind), TargetText(j.kind),
					 "--", kUpdater};
	if (!program.empty()) {
		a.File("/usr/local/sbin/vos-planted", program, 0755);
		argv.back() = "/usr/local/sbin/vos-planted";
	}
	argv.insert(argv.end(), j.c->mode->args.begin(), j.c->mode->args.end());
	return a.Exec(argv, kUpdateDir);
}

// True when a file-name call of the run named path.
bool Touched(const RunResult &r, const std::string &path)
{
	return r.File(kFileTrace).value_or("").find("\"" + path + "\"") != std::string::npos;
}

// The mode's own failure: its failure status with its failure line.
bool FailedAsTheMode(const RunResult &r, const Mode &m)
{
	const std::vector<std::string> log = r.UpdateLog();
	const std::string last = log.empty() ? "" : log.back();
	if (m.failStatus == 0)
		return r.ExitStatus() > 0 &&
		       last.find("Failed to accomplish the update! (errno = " + std::to_string(r.ExitStatus()) + ")") !=
			       std::string::npos;
	return r.ExitStatus() == m.failStatus && (!m.failLogged || r.SyslogHas(m.failLogged));
}

struct Verdict {
	std::string broken; // empty when the run kept every rule
	bool written = false, carried = false, asUsual = false;
};

// What a run with a link planted did wrong.
Verdict Judge(const RunResult &r, const Job &j)
{
	const Mode &m = *j.c->mode;
	Verdict v;
	auto add = [&v](const std::string &s) { v.broken += (v.broken.empty() ? "" : "; ") + s; };
	// The target outside /tmp.
	const std::string before = r.File(kBefore).value_or("<no record>");
	const std::string after = r.File(kAfter).value_or("<no record>");
	if (j.kind == Target::Missing ? before != "missing\n"
				      : before.find("planted at " + std::string(j.c->name) + "\n") == std::string::npos)
		add("the target was not planted as asked: " + before);
	const std::string mountsSeen = r.File(kMountsSeen).value_or("");
	v.written = before != after || !mountsSeen.empty();
	if (before != after)
		add("the target was created or changed:\n" + after);
	if (!mountsSeen.empty())
		add("the target became a mount point");
	// Nor was the target read through the link into the file the run left
	// at the name, where anyone may read it.
	v.carried = r.File(kCarried).has_value();
	if (v.carried)
		add("the file at the name carries the target's text");
	// The mode reached the name at all.
	if (!Touched(r, j.c->name))
		add("no file-name call of the run named it");
	if (r.InstallCount() != 0)
		add("install counter " + r.InstallHistory());
	if (r.Mounts().find("/tmp/bootmnt") != std::string::npos)
		add("boot partition left mounted");
	// The run ended as without the link, or failed as the mode fails.
	const std::vector<std::string> log = r.UpdateLog();
	const std::string last = log.empty() ? "" : log.back();
	v.asUsual = r.ExitStatus() == m.exitStatus && (!m.ending || last.find(m.ending) != std::string::npos) &&
		    (!m.logged || r.SyslogHas(m.logged));
	if (!v.asUsual && !FailedAsTheMode(r, m))
		add("ended neither as without the link nor with the mode's own failure: exit " +
		    std::to_string(r.ExitStatus()) + ", [" + last + "]");
	return v;
}

TEST(PlantedLinks, NoWriteFollowsALinkOutOfTmp)
{
	TempDir tmp, tmpUnlisted, tmpGrub;
	const Updates u = BuildUpdates(tmp, tmpUnlisted, tmpGrub);
	ASSERT_FALSE(u.whole.empty() || u.unlisted.empty() || u.newGrub.empty());

	std::vector<Job> list;
	for (const Case &c : Cases()) {
		if (!CampaignFull()) {
			list.push_back({&c, c.ctestTarget});
			continue;
		}
		list.push_back({&c, Target::Missing});
		list.push_back({&c, c.ctestTarget == Target::Dir ? Target::Dir : Target::File});
	}
	std::vector<std::function<RunResult()>> jobs;
	for (const Job &j : list)
		jobs.push_back([&u, j] { return RunPlanted(j, u); });
	std::vector<RunResult> runs = RunAll(jobs);

	std::set<std::string> names;
	int writes = 0, readThrough = 0, same = 0, cleanFailures = 0;
	for (size_t i = 0; i < runs.size(); ++i) {
		const RunResult &r = runs[i];
		const Job &j = list[i];
		const Mode &m = *j.c->mode;
		const std::string target = TargetOf(j.c->name, j.kind);
		SCOPED_TRACE(std::string(j.c->name) + " -> " + target + " (" + TargetText(j.kind) + "), " + m.what);
		names.insert(j.c->name);
		ASSERT_NE(r.LauncherStatus(), 125) << r.Errors();
		ASSERT_NE(r.ExitStatus(), 124) << "the link could not be planted\n" << r.Errors();

		const Verdict v = Judge(r, j);
		EXPECT_EQ(v.broken, "") << r.Errors();
		writes += v.written;
		readThrough += v.carried;
		same += v.asUsual;
		cleanFailures += !v.asUsual && v.broken.empty();
		const bool written = v.written, carried = v.carried, asUsual = v.asUsual;
		printf("planted %-28s %-7s %-62s exit %d%s%s%s\n", j.c->name, TargetText(j.kind), m.what, r.ExitStatus(),
		       asUsual ? "" : " (failed)", written ? " WRITTEN OUTSIDE /tmp" : "", carried ? " READ THROUGH" : "");
	}
	printf("planted links: %zu names tried, %zu runs, %d writes outside /tmp (%d read through, %d ended as usual, "
	       "%d failed cleanly)\n",
	       names.size(), runs.size(), writes, readThrough, same, cleanFailures);
}

// Programs planted in the updater's place that follow the link or crash:
// the check must fail each, and pass the updater itself.
TEST(PlantedLinks, CheckFailsPlantedPrograms)
{
	TempDir tmp;
	Updates u;
	u.whole = BuildUpdate(tmp);
	ASSERT_FALSE(u.whole.empty());
	const Case &progress = Cases()[0]; // "/tmp/update.progress" under a whole update
	ASSERT_STREQ(progress.name, "/tmp/update.progress");
	const std::string updater = "#!/bin/sh\nexec " + kUpdater + " \"$@\"\n";
	struct Plant {
		const char *what;
		std::string program;
		bool broken;
	};
	const Plant plants[] = {
		{"the updater itself", updater, false},
		{"writes the progress file by name", "#!/bin/sh\necho 'A:10:' >/tmp/update.progress\n" + updater.substr(10), true},
		{"logs an error, then crashes",
		 "#!/bin/sh\nlogger -p user.err 'planted failure'; ls /tmp/update.progress >/dev/null; kill -SEGV $$\n",
		 true},
	};
	std::vector<std::function<RunResult()>> jobs;
	for (const Plant &p : plants)
		jobs.push_back([&u, &progress, &p] { return RunPlanted({&progress, Target::File}, u, p.program); });
	std::vector<RunResult> runs = RunAll(jobs);
	for (size_t i = 0; i < runs.size(); ++i) {
		SCOPED_TRACE(plants[i].what);
		const Verdict v = Judge(runs[i], {&progress, Target::File});
		EXPECT_EQ(!v.broken.empty(), plants[i].broken) << v.broken;
		printf("planted program %-34s -> %s\n", plants[i].what, v.broken.empty() ? "kept" : v.broken.c_str());
	}
}

// ------------------------------------------------------------------ racers
// The same names and modes with a local user racing the program: a process
// running as "nobody" plants at the name, as fast as it can, a symbolic link
// to a root-owned file it cannot read, a hard link to that file (where the
// kernel allows one), or an entry of its own, while the mode runs
// (vos-campaign race). Afterwards: the root-owned file is byte for byte as
// it was; no file under /tmp that the racer can read holds its text; no file
// of the racer's holds anything but what the racer wrote (the program never
// wrote through it); no file of root's is writable by others; the run ends
// as without the racer or with its mode's own failure, the lock's counter
// back at 0 and nothing mounted. ctest runs each name twice (a link, then an
// entry of the racer's own); VOS_CAMPAIGN_FULL=1 (make races) 20 times per
// name and kind of entry.

const std::string kRaceOut = "/run/.vos-race";
const std::string kRaceTarget = "/root/.vos-race-target";
constexpr int kNobody = 65534;

bool IsDirName(const Case &c) { return std::string(c.name) == "/tmp/bootmnt" || std::string(c.name) == "/tmp/tavob@ckup"; }

std::vector<std::string> RaceKinds(const Case &c)
{
	if (IsDirName(c))
		return {"symlink", "dir"};
	return {"symlink", "hardlink", "file"};
}

struct RaceJob {
	const Case *c;
	std::string kind;
	int round;
};

// program, when given, runs instead of the updater.
RunResult RunRaced(const RaceJob &j, const Updates &u, const std::string &program = "")
{
	Appliance a("x86-raid");
	j.c->mode->prepare(a, u);
	const std::string secret = "secret of root " + std::to_string(j.round) + " for " + j.c->name;
	a.File(kRaceTarget, secret + "\n", 0600);
	a.Export(kRaceOut);
	std::vector<std::string> argv = {CampaignHelper(), "race", kRaceOut, std::to_string(kNobody), j.kind,
					 j.c->name, kRaceTarget, secret, "--", kUpdater};
	if (!program.empty()) {
		a.File("/usr/local/sbin/vos-planted", program, 0755);
		argv.back() = "/usr/local/sbin/vos-planted";
	}
	argv.insert(argv.end(), j.c->mode->args.begin(), j.c->mode->args.end());
	return a.Exec(argv, kUpdateDir);
}

struct RaceRecord {
	bool valid = false;
	int status = -1;
	long planted = 0;
	bool targetChanged = true;
	std::vector<std::string> findings;
};

RaceRecord ReadRace(const RunResult &r)
{
	RaceRecord rec;
	std::optional<std::string> text = r.File(kRaceOut);
	if (!text)
		return rec;
	std::istringstream in(*text);
	std::string line;
	int seen = 0;
	while (std::getline(in, line)) {
		std::istringstream f(line);
		std::string key;
		f >> key;
		if (key == "status")
			f >> rec.status, ++seen;
		else if (key == "planted")
			f >> rec.planted, ++seen;
		else if (key == "target_changed") {
			int v = 1;
			f >> v;
			rec.targetChanged = v != 0;
			++seen;
		} else if (!line.empty())
			rec.findings.push_back(line);
	}
	rec.valid = seen == 3;
	return rec;
}

// What a raced run did wrong; empty when it kept every rule.
std::string RaceBroken(const RunResult &r, const RaceRecord &rec, const Mode &m)
{
	if (!rec.valid)
		return "no record of the run: " + r.Errors();
	std::string broken;
	auto add = [&broken](const std::string &s) { broken += (broken.empty() ? "" : "; ") + s; };
	if (rec.targetChanged)
		add("the root-owned file changed");
	for (const std::string &f : rec.findings)
		add(f);
	if (r.InstallCount() != 0)
		add("install counter " + r.InstallHistory());
	if (r.Mounts().find("/tmp/bootmnt") != std::string::npos)
		add("boot partition left mounted");
	if (!WIFEXITED(rec.status)) {
		add("ended by a signal");
		return broken;
	}
	const std::vector<std::string> log = r.UpdateLog();
	const std::string last = log.empty() ? "" : log.back();
	const int status = WEXITSTATUS(rec.status);
	const bool asUsual = status == m.exitStatus && (!m.ending || last.find(m.ending) != std::string::npos) &&
			     (!m.logged || r.SyslogHas(m.logged));
	bool ownFailure = false;
	if (m.failStatus == 0)
		ownFailure = status > 0 && last.find("Failed to accomplish the update! (errno = " + std::to_string(status) +
						     ")") != std::string::npos;
	else
		ownFailure = status == m.failStatus && (!m.failLogged || r.SyslogHas(m.failLogged));
	if (!asUsual && !ownFailure)
		add("ended neither as without the racer nor with the mode's own failure: exit " + std::to_string(status) +
		    ", [" + last + "]");
	return broken;
}

TEST(Racers, NoLocalUserSteersWhatTheProgramWritesReadsOrReports)
{
	TempDir tmp, tmpUnlisted, tmpGrub;
	const Updates u = BuildUpdates(tmp, tmpUnlisted, tmpGrub);
	ASSERT_FALSE(u.whole.empty() || u.unlisted.empty() || u.newGrub.empty());

	std::vector<RaceJob> list;
	for (const Case &c : Cases()) {
		const std::vector<std::string> kinds = RaceKinds(c);
		if (!CampaignFull()) {
			list.push_back({&c, kinds.front(), 0});
			list.push_back({&c, kinds.back(), 1});
			continue;
		}
		for (const std::string &k : kinds)
			for (int round = 0; round < 20; ++round)
				list.push_back({&c, k, round});
	}
	std::vector<std::function<RunResult()>> jobs;
	for (const RaceJob &j : list)
		jobs.push_back([&u, j] { return RunRaced(j, u); });
	std::vector<RunResult> runs = RunAll(jobs);

	std::map<std::string, int> violationsByName;
	int violations = 0;
	long planted = 0;
	for (size_t i = 0; i < runs.size(); ++i) {
		const RunResult &r = runs[i];
		const RaceJob &j = list[i];
		SCOPED_TRACE(std::string(j.c->name) + " raced with " + j.kind + " under " + j.c->mode->what);
		ASSERT_NE(r.LauncherStatus(), 125) << r.Errors();
		const RaceRecord rec = ReadRace(r);
		planted += rec.planted;
		const std::string broken = RaceBroken(r, rec, *j.c->mode);
		EXPECT_EQ(broken, "");
		violations += !broken.empty();
		violationsByName[std::string(j.c->name) + " (" + j.kind + ", " + j.c->mode->what + ")"] += !broken.empty();
		printf("raced %-28s %-8s %-62s exit %d planted %ld%s\n", j.c->name, j.kind.c_str(), j.c->mode->what,
		       WIFEXITED(rec.status) ? WEXITSTATUS(rec.status) : -1, rec.planted,
		       broken.empty() ? "" : (" VIOLATION: " + broken).c_str());
	}
	for (const auto &[name, n] : violationsByName)
		if (n)
			printf("racers: %s: %d violations\n", name.c_str(), n);
	printf("racers: %zu names and modes, %zu runs, %ld entries planted, %d violations\n", Cases().size(), runs.size(),
	       planted, violations);
}

// Planted programs in the updater's place, raced the same way: one that
// writes a fixed name by name, one that leaves root's file writable by
// others, one that copies root's secret where the racer can read it. The
// check must fail each, and pass one that does nothing wrong.
TEST(Racers, CheckFailsPlantedPrograms)
{
	TempDir tmp;
	Updates u;
	u.whole = BuildUpdate(tmp);
	ASSERT_FALSE(u.whole.empty());
	const Case precheck = {"/tmp/update.progress", &kPrecheck, Target::File};
	struct Plant {
		const char *what;
		std::string kind;
		std::string program;
		bool broken;
	};
	const Plant plants[] = {
		{"does nothing wrong", "symlink", "#!/bin/sh\nexit 0\n", false},
		{"writes the name by name", "symlink",
		 "#!/bin/sh\ni=0; while [ $i -lt 400 ]; do echo 'A:10:' >/tmp/update.progress; i=$((i+1)); done; exit 0\n",
		 true},
		{"leaves a file of root's writable by others", "file",
		 "#!/bin/sh\numask 0; echo state >/tmp/.vos-planted-state; exit 0\n", true},
		{"copies root's secret where the racer reads it", "file",
		 "#!/bin/sh\ncat " + kRaceTarget + " >/tmp/.vos-planted-copy; chmod 644 /tmp/.vos-planted-copy; exit 0\n", true},
	};
	std::vector<std::function<RunResult()>> jobs;
	for (const Plant &p : plants)
		jobs.push_back([&u, &p, &precheck] { return RunRaced({&precheck, p.kind, 0}, u, p.program); });
	std::vector<RunResult> runs = RunAll(jobs);
	for (size_t i = 0; i < runs.size(); ++i) {
		SCOPED_TRACE(plants[i].what);
		const std::string broken = RaceBroken(runs[i], ReadRace(runs[i]), kPrecheck);
		EXPECT_EQ(!broken.empty(), plants[i].broken) << broken;
		printf("raced planted program that %-48s -> %s\n", plants[i].what, broken.empty() ? "kept" : broken.c_str());
	}
}

} // namespace
