// End to end: the order of the updater's writes and syncs, read from a
// system-call trace (strace -f, every process of the run) of a whole update,
// of a failed update that rewrites package service configurations, and of
// the vault migration of the pre-update hook. A kill shows what a crash
// leaves; only this order shows what a power cut would lose:
//   - the backup of the old boot files (every file written into
//     "tavob@ckup" and the directory itself) is synced before the first
//     change to the boot partition;
//   - every file put in place by rename was written and synced under its
//     temporary name before the rename;
//   - everything written to a boot partition is synced (fsync of the file,
//     sync, a syncfs of that partition, or the unmount of "/tmp/bootmnt")
//     before the update reports success, and what comes after before the
//     run ends; a syncfs counts only for its own file system.
#include <gtest/gtest.h>

#include <cpuid.h>
#include <sodium.h>

#include <map>
#include <set>

#include "campaign_fixture.h"

using namespace vos::e2e;
using vos::sim::Appliance;
using vos::sim::RunResult;

namespace {

const std::string kTrace = "/tmp/.vos-order.trace";
const std::string kBootMnt = "/tmp/bootmnt";
const std::string kBackup = "/volume1/tavob@ckup";
const std::string kStaged = "/volume1";

struct Event {
	int pid = 0;
	std::string call;
	std::vector<std::string> args; // top-level arguments as printed
	bool ok = true;                // false when it returned -1
};

// Splits "a, "b,c", {x, y}" at top-level commas.
std::vector<std::string> SplitArgs(const std::string &s)
{
	std::vector<std::string> out;
	std::string cur;
	int depth = 0;
	bool quoted = false;
	for (size_t i = 0; i < s.size(); ++i) {
		char c = s[i];
		if (quoted) {
			cur += c;
			if (c == '\\' && i + 1 < s.size())
				cur += s[++i];
			else if (c == '"')
				quoted = false;
			continue;
		}
		if (c == '"')
			quoted = true;
		else if (c == '{' || c == '[' || c == '(')
			++depth;
		else if (c == '}' || c == ']' || c == ')')
			--depth;
		if (c == ',' && depth == 0) {
			out.push_back(cur);
			cur.clear();
			if (i + 1 < s.size() && s[i + 1] == ' ')
				++i;
			continue;
		}
		cur += c;
	}
	if (!cur.empty())
		out.push_back(cur);
	return out;
}

// The events of an "strace -f -y" output, in the order they started.
std::vector<Event> ParseTrace(const std::string &text)
{
	std::vector<Event> events;
	std::map<int, size_t> pending;
	std::istringstream in(text);
	std::string line;
	static const std::regex kCall(R"(^(\d+) +([a-z0-9_]+)\((.*)$)");
	static const std::regex kResumed(R"(^(\d+) +<\.\.\. ([a-z0-9_]+) resumed>(.*)$)");
	while (std::getline(in, line)) {
		std::smatch m;
		if (std::regex_match(line, m, kResumed)) {
			int pid = std::stoi(m[1]);
			auto it = pending.find(pid);
			if (it != pending.end()) {
				events[it->second].ok = std::string(m[3]).find(" = -1 ") == std::string::npos;
				pending.erase(it);
			}
			continue;
		}
		if (!std::regex_match(line, m, kCall))
			continue;
		Event e;
		e.pid = std::stoi(m[1]);
		e.call = m[2];
		std::string rest = m[3];
		bool unfinished = rest.find(" <unfinished ...>") != std::string::npos;
		std::string args;
		if (unfinished) {
			args = rest.substr(0, rest.find(" <unfinished ...>"));
		} else {
			// "...) = 0", padded with blanks before "=" for short calls.
			size_t eq = rest.rfind(" = ");
			size_t close = eq == std::string::npos ? std::string::npos : rest.find_last_not_of(' ', eq);
			if (close != std::string::npos && rest[close] == ')') {
				args = rest.substr(0, close);
				e.ok = rest.compare(eq, 6, " = -1 ") != 0;
			} else {
				args = rest;
			}
		}
		e.args = SplitArgs(args);
		if (unfinished)
			pending[e.pid] = events.size();
		events.push_back(e);
	}
	return events;
}

// "5</tmp/bootmnt/zImage>" -> "/tmp/bootmnt/zImage".
std::string FdPath(const std::string &arg)
{
	size_t lt = arg.find('<');
	if (lt == std::string::npos || arg.back() != '>')
		return "";
	return arg.substr(lt + 1, arg.size() - lt - 2);
}

std::string Unquote(const std::string &arg)
{
	if (arg.size() < 2 || arg.front() != '"')
		return "";
	return arg.substr(1, arg.size() - 2);
}

std::string Under(const std::string &dirArg, const std::string &path)
{
	if (!path.empty() && path[0] == '/')
		return path;
	return FdPath(dirArg) + "/" + path;
}

// The file an event writes data to, or "".
std::string WrittenFile(const Event &e)
{
	static const std::set<std::string> kFirstFd = {"write", "pwrite64", "writev", "pwritev", "pwritev2", "sendfile",
						       "ftruncate", "fallocate"};
	if (!e.ok || e.args.empty())
		return "";
	if (kFirstFd.count(e.call))
		return FdPath(e.args[0]);
	if (e.call == "copy_file_range" && e.args.size() > 2)
		return FdPath(e.args[2]);
	return "";
}

// A path that an event changes in its directory (unlink, rename target).
std::vector<std::string> ChangedNames(const Event &e)
{
	if (!e.ok)
		return {};
	if (e.call == "unlink" && !e.args.empty())
		return {Unquote(e.args[0])};
	if (e.call == "unlinkat" && e.args.size() > 1)
		return {Under(e.args[0], Unquote(e.args[1]))};
	if (e.call == "rename" && e.args.size() > 1)
		return {Unquote(e.args[0]), Unquote(e.args[1])};
	if ((e.call == "renameat" || e.call == "renameat2") && e.args.size() > 3)
		return {Under(e.args[0], Unquote(e.args[1])), Under(e.args[2], Unquote(e.args[3]))};
	return {};
}


// The mount points of the run: the appliance's at its end and the boot
// partition's, which is gone by then. Set by each test before checking.
std::vector<std::string> gMounts = {"/", "/tmp", kBootMnt};

// The mount point a path lies under (the longest that is a prefix of it).
std::string FileSystemOf(const std::string &path)
{
	std::string best;
	for (const std::string &m : gMounts)
		if ((path == m || m == "/" || path.rfind(m + "/", 0) == 0) && m.size() > best.size())
			best = m;
	return best;
}

// The mount points of a run's "/proc/mounts", and the boot mount point.
std::vector<std::string> MountsOf(const RunResult &r)
{
	std::vector<std::string> mounts = {"/", kBootMnt};
	std::istringstream in(r.Mounts());
	std::string line;
	while (std::getline(in, line)) {
		std::istringstream f(line);
		std::string dev, target;
		if (f >> dev >> target)
			mounts.push_back(target);
	}
	return mounts;
}

// True when event i makes path durable: an fsync or fdatasync of it, a sync
// of everything, a syncfs of its own file system, or (for files under the
// boot mount point) its unmount.
bool Syncs(const Event &e, const std::string &path)
{
	if (!e.ok)
		return false;
	if (e.call == "sync")
		return true;
	if ((e.call == "fsync" || e.call == "fdatasync") && !e.args.empty())
		return FdPath(e.args[0]) == path;
	if (e.call == "syncfs" && !e.args.empty())
		return !FdPath(e.args[0]).empty() && FileSystemOf(FdPath(e.args[0])) == FileSystemOf(path);
	if (e.call == "umount2" && !e.args.empty())
		return StartsWith(path, kBootMnt + "/") && Unquote(e.args[0]) == kBootMnt;
	return false;
}

bool SyncedBetween(const std::vector<Event> &ev, size_t from, size_t to, const std::string &path)
{
	for (size_t i = from; i < to && i < ev.size(); ++i)
		if (Syncs(ev[i], path))
			return true;
	return false;
}

// Index of the first event for which pred holds, or ev.size().
template <typename P>
size_t FindFirst(const std::vector<Event> &ev, P pred)
{
	for (size_t i = 0; i < ev.size(); ++i)
		if (pred(ev[i]))
			return i;
	return ev.size();
}

// Every rename that puts a written file in place: the file written under its
// temporary name and synced after its last write and before the rename.
// Returns the problems; counts the renames checked.
std::vector<std::string> CheckRenames(const std::vector<Event> &ev, int *checked)
{
	std::vector<std::string> problems;
	for (size_t i = 0; i < ev.size(); ++i) {
		const Event &e = ev[i];
		if (e.call != "rename" && e.call != "renameat" && e.call != "renameat2")
			continue;
		std::vector<std::string> names = ChangedNames(e);
		if (names.size() != 2)
			continue;
		const std::string &from = names[0];
		size_t lastWrite = ev.size();
		for (size_t k = 0; k < i; ++k)
			if (WrittenFile(ev[k]) == from)
				lastWrite = k;
		if (lastWrite == ev.size())
			continue; // a move of data this run did not write
		++*checked;
		if (!SyncedBetween(ev, lastWrite + 1, i, from))
			problems.push_back("renamed " + from + " -> " + names[1] + " without a sync after its last write");
	}
	return problems;
}

// Everything written under the boot mount point is synced after its last
// write and before event `until`.
std::vector<std::string> CheckBootWritesSynced(const std::vector<Event> &ev, size_t until)
{
	std::map<std::string, size_t> lastWrite;
	for (size_t i = 0; i < until && i < ev.size(); ++i) {
		std::string f = WrittenFile(ev[i]);
		if (StartsWith(f, kBootMnt + "/"))
			lastWrite[f] = i;
	}
	std::vector<std::string> problems;
	for (const auto &[file, at] : lastWrite)
		if (!SyncedBetween(ev, at + 1, until, file))
			problems.push_back(file + " written but not synced in time");
	return problems;
}

std::string Join(const std::vector<std::string> &v)
{
	std::string s;
	for (const std::string &x : v)
		s += x + "\n";
	return s;
}

std::vector<std::string> Traced(const std::vector<std::string> &cmd)
{
	std::vector<std::string> argv = Strace({"-f", "-qq", "-y", "-s", "0", "-e", "signal=none", "-e",
						"trace=write,pwrite64,writev,pwritev,pwritev2,copy_file_range,sendfile,"
						"ftruncate,fallocate,fsync,fdatasync,sync,syncfs,rename,renameat,renameat2,"
						"unlink,unlinkat,umount2,mount",
						"-o", kTrace});
	argv.insert(argv.end(), cmd.begin(), cmd.end());
	return argv;
}

// Runs the updater under the trace in appliance a, from the update directory
// holding upd: the run's result goes to *r, the traced calls are returned,
// and the run's mounts are noted for the checks.
std::vector<Event> TracedUpdate(Appliance &a, const std::string &upd, RunResult *r)
{
	a.Put(upd, kUpdateDir);
	a.Export(kTrace);
	*r = a.Exec(Traced({kUpdater}), kUpdateDir);
	gMounts = MountsOf(*r);
	return ParseTrace(r->File(kTrace).value_or(""));
}

TEST(DurabilityOrder, FullUpdateSyncsBackupBeforeBootWritesAndBootBeforeSuccess)
{
	TempDir tmp;
	const std::string upd = BuildUpdate(tmp);
	ASSERT_FALSE(upd.empty());
	Appliance a("x86-raid");
	RunResult r;
	std::vector<Event> ev = TracedUpdate(a, upd, &r);
	ASSERT_EQ(r.ExitStatus(), 0) << r.Errors();
	ASSERT_FALSE(ev.empty());

	// The first change to the boot partition: data written to a file there,
	// or a name removed or replaced there.
	size_t firstBootWrite = FindFirst(ev, [](const Event &e) {
		if (StartsWith(WrittenFile(e), kBootMnt + "/"))
			return true;
		for (const std::string &n : ChangedNames(e))
			if (StartsWith(n, kBootMnt + "/"))
				return true;
		return false;
	});
	ASSERT_LT(firstBootWrite, ev.size()) << "the update never wrote the boot partition";

	std::map<std::string, size_t> backupWrites;
	for (size_t i = 0; i < firstBootWrite; ++i)
		if (StartsWith(WrittenFile(ev[i]), kBackup + "/"))
			backupWrites[WrittenFile(ev[i])] = i;
	for (const char *name : {"zImage", "rd.gz", "grub_cksum.tavo", "checksum.tavo"})
		EXPECT_TRUE(backupWrites.count(kBackup + "/" + name)) << name << " not backed up before the boot partition";
	for (const auto &[file, at] : backupWrites)
		EXPECT_TRUE(SyncedBetween(ev, at + 1, firstBootWrite, file)) << file << " not synced before the boot write";
	size_t lastBackupWrite = 0;
	for (const auto &[file, at] : backupWrites)
		lastBackupWrite = std::max(lastBackupWrite, at);
	EXPECT_TRUE(SyncedBetween(ev, lastBackupWrite + 1, firstBootWrite, kBackup))
		<< "the backup directory is not synced before the boot write";

	// Success is reported with the last progress record ("R:0:").
	size_t success = FindFirst(ev, [](const Event &e) {
		return e.call == "pwrite64" && e.args.size() > 1 && FdPath(e.args[0]) == "/tmp/update.progress" &&
		       StartsWith(Unquote(e.args[1]), "R:0:");
	});
	// With "-s 0" the record's text is not printed: take the last
	// progress write, which is the final record.
	if (success == ev.size())
		for (size_t i = 0; i < ev.size(); ++i)
			if ((ev[i].call == "pwrite64" || ev[i].call == "write") && !ev[i].args.empty() &&
			    FdPath(ev[i].args[0]) == "/tmp/update.progress")
				success = i;
	ASSERT_LT(success, ev.size());
	EXPECT_EQ(Join(CheckBootWritesSynced(ev, success)), "");
	// And what is written after success is synced before the run ends.
	EXPECT_EQ(Join(CheckBootWritesSynced(ev, ev.size())), "");

	int renames = 0;
	EXPECT_EQ(Join(CheckRenames(ev, &renames)), "");
	// The staged checksum file at least is put in place by rename.
	EXPECT_GE(renames, 1) << "no written file was put in place by rename";
	printf("full update: %zu traced calls, first boot write at %zu after %zu backup files synced, %d renames of "
	       "written files checked\n",
	       ev.size(), firstBootWrite, backupWrites.size(), renames);
}

// A package service whose runtime configuration carries reasons in "custom".
void AddService(Appliance &a, const std::string &name, const std::string &custom)
{
	a.File("/usr/tavo/etc/tavoservice.d/" + name + ".cfg",
	       std::string(R"({"auto_start":"yes","init_job_map":{"upstart":[")") + name +
		       R"("]},"is_package":"yes"})");
	a.File("/run/tavoservice/service/" + name + ".cfg", R"({"custom":)" + custom + "}");
}

TEST(DurabilityOrder, ServiceConfigurationsAreSyncedBeforeTheirRename)
{
	TempDir tmp;
	const std::string upd = BuildUpdate(tmp);
	ASSERT_FALSE(upd.empty());
	// A failed run on build 7135 rewrites the packages' upgrade reasons.
	Appliance a("x86-raid");
	a.Set("/version/buildnumber", "7135");
	a.Set("/platform/unique", "tavology_x86_other");
	AddService(a, "pkgA", R"(["vos-upgrade","keep"])");
	AddService(a, "pkgB", R"(["vos-upgrade"])");
	RunResult r;
	std::vector<Event> ev = TracedUpdate(a, upd, &r);
	EXPECT_NE(r.ExitStatus(), 0);
	ASSERT_TRUE(r.SyslogHas("Start reset reason for v.7135 ")) << r.Errors();
	int renames = 0;
	EXPECT_EQ(Join(CheckRenames(ev, &renames)), "");
	EXPECT_GE(renames, 2) << "the configurations were not replaced by rename";
	printf("reason reset: %d renames of written files checked\n", renames);
}

// ---------------------------------------------------------------- vault
// The machine identity and key derivation the migration uses, to seal a
// vault with the legacy key.

constexpr const char kSerial[] = "2150ABC012345";
const std::vector<std::string> kMacs = {"021132aabb01", "021132aabb02"};

std::string Hash(std::string_view data, size_t n)
{
	std::string out(n, '\0');
	crypto_generichash(reinterpret_cast<unsigned char *>(out.data()), n,
			   reinterpret_cast<const unsigned char *>(data.data()), data.size(), nullptr, 0);
	return out;
}

std::string LegacyKey()
{
	std::string macs;
	for (const std::string &m : kMacs)
		for (size_t i = 0; i < 12; i += 2)
			macs += static_cast<char>(strtoul(m.substr(i, 2).c_str(), nullptr, 16));
	std::ifstream in("/proc/cpuinfo");
	std::string line, cpu;
	while (std::getline(in, line)) {
		line += "\n";
		if (line.find("cpu MHz\t\t:") == std::string::npos && line.find("bogomips\t:") == std::string::npos)
			cpu += line;
	}
	return Hash(Hash(kSerial, 16) + Hash(macs, 16) + Hash(cpu, 16), 32);
}

std::string SealLegacy(const std::string &plain)
{
	std::string nonce = Hash(kSerial, 24), key = LegacyKey();
	std::string box(plain.size() + crypto_secretbox_MACBYTES, '\0');
	crypto_secretbox_easy(reinterpret_cast<unsigned char *>(box.data()),
			      reinterpret_cast<const unsigned char *>(plain.data()), plain.size(),
			      reinterpret_cast<const unsigned char *>(nonce.data()),
			      reinterpret_cast<const unsigned char *>(key.data()));
	return box;
}

TEST(DurabilityOrder, VaultMigrationSyncsTheNewVaultBeforeItsRename)
{
	ASSERT_GE(sodium_init(), 0);
	TempDir tmp;
	const std::string vault = tmp.path() + "/Sone.9";
	WriteFile(vault, SealLegacy(std::string(496, 'v')));
	std::string macs;
	for (const std::string &m : kMacs)
		macs += m + "\n";
	Appliance a;
	a.Set("/version/buildnumber", "23722")
		.Set("/kernel/tavo_serial", std::string(kSerial) + "\n")
		.Set("/kernel/tavo_internal_netif_num", std::to_string(kMacs.size()) + "\n")
		.Set("/kernel/tavo_mac_addresses", macs);
	a.SetJson("/boot/tavoboot2/files/Sone.9", "{\"host\":\"" + vault + "\",\"mode\":\"0400\"}");
	a.Export(kTrace);
	RunResult r = a.Exec(Traced({vos::sim::UpdaterPath(), "-k", "pre"}));
	EXPECT_EQ(r.ExitStatus(), 0) << r.Errors();
	// Migrated: the vault on the boot partition changed.
	ASSERT_NE(r.DeviceFile("tavoboot2", "Sone.9").value_or(""), ReadFile(vault)) << "the vault was not migrated";
	gMounts = MountsOf(r);
	std::vector<Event> ev = ParseTrace(r.File(kTrace).value_or(""));
	int renames = 0;
	EXPECT_EQ(Join(CheckRenames(ev, &renames)), "");
	EXPECT_GE(renames, 1) << "the vault was not replaced by rename";
	EXPECT_EQ(Join(CheckBootWritesSynced(ev, ev.size())), "");
	printf("vault migration: %zu traced calls, %d renames of written files checked\n", ev.size(), renames);
}

// The checker itself must see a missing sync: a trace of a rename without
// one, and of a boot write left unsynced.
TEST(DurabilityOrder, CheckerFindsAMissingSync)
{
	const std::string bad = "10 write(3</run/x.cfg.tmp>, \"\"..., 5) = 5\n"
				"10 rename(\"/run/x.cfg.tmp\", \"/run/x.cfg\") = 0\n"
				"11 write(4</tmp/bootmnt/zImage>, \"\"..., 5) = 5\n";
	std::vector<Event> ev = ParseTrace(bad);
	ASSERT_EQ(ev.size(), 3u);
	int renames = 0;
	EXPECT_EQ(CheckRenames(ev, &renames).size(), 1u);
	EXPECT_EQ(CheckBootWritesSynced(ev, ev.size()).size(), 1u);

	const std::string good = "10 write(3</run/x.cfg.tmp>, \"\"..., 5) = 5\n"
				 "10 fsync(3</run/x.cfg.tmp> <unfinished ...>\n"
				 "11 write(4</tmp/bootmnt/zImage>, \"\"..., 5) = 5\n"
				 "10 <... fsync resumed>) = 0\n"
				 "10 renameat(AT_FDCWD</run>, \"x.cfg.tmp\", AT_FDCWD</run>, \"x.cfg\") = 0\n"
				 "12 umount2(\"/tmp/bootmnt\", UMOUNT_NOFOLLOW) = 0\n"
				 "13 fsync(5</run>)     = 0\n";
	ev = ParseTrace(good);
	ASSERT_EQ(ev.size(), 6u);
	EXPECT_EQ(FdPath(ev.back().args[0]), "/run");
	renames = 0;
	EXPECT_EQ(Join(CheckRenames(ev, &renames)), "");
	EXPECT_EQ(renames, 1);
	EXPECT_EQ(Join(CheckBootWritesSynced(ev, ev.size())), "");

	// A syncfs syncs its own file system only; a write after the point
	// checked is still found by the check to the end of the trace.
	gMounts = {"/", "/tmp", "/volume1", kBootMnt};
	const std::string otherFs = "10 write(3</run/x.cfg.tmp>, \"\"..., 5) = 5\n"
				    "10 syncfs(4</volume1/y>) = 0\n"
				    "10 rename(\"/run/x.cfg.tmp\", \"/run/x.cfg\") = 0\n"
				    "11 write(4</tmp/bootmnt/zImage>, \"\"..., 5) = 5\n"
				    "11 syncfs(4</volume1/y>) = 0\n";
	ev = ParseTrace(otherFs);
	ASSERT_EQ(ev.size(), 5u);
	renames = 0;
	EXPECT_EQ(CheckRenames(ev, &renames).size(), 1u);
	EXPECT_EQ(CheckBootWritesSynced(ev, ev.size()).size(), 1u);
	const std::string sameFs = "10 write(3</run/x.cfg.tmp>, \"\"..., 5) = 5\n"
				   "10 syncfs(4</run/z>) = 0\n"
				   "10 rename(\"/run/x.cfg.tmp\", \"/run/x.cfg\") = 0\n"
				   "11 write(4</tmp/bootmnt/zImage>, \"\"..., 5) = 5\n"
				   "11 syncfs(5</tmp/bootmnt>) = 0\n"
				   "11 write(4</tmp/bootmnt/rd.gz>, \"\"..., 5) = 5\n";
	ev = ParseTrace(sameFs);
	ASSERT_EQ(ev.size(), 6u);
	renames = 0;
	EXPECT_EQ(Join(CheckRenames(ev, &renames)), "");
	EXPECT_EQ(Join(CheckBootWritesSynced(ev, 5)), "");
	EXPECT_EQ(Join(CheckBootWritesSynced(ev, ev.size())), "/tmp/bootmnt/rd.gz written but not synced in time\n");
}

// The staged system and its checksum file reach the disk before success is
// reported: the checksum file is written beside, synced and renamed into
// place, the archive synced, the volume's directory synced.
TEST(DurabilityOrder, StagedFilesAreSyncedBeforeSuccess)
{
	TempDir tmp;
	const std::string upd = BuildUpdate(tmp);
	ASSERT_FALSE(upd.empty());
	Appliance a("x86-raid");
	RunResult r;
	std::vector<Event> ev = TracedUpdate(a, upd, &r);
	ASSERT_EQ(r.ExitStatus(), 0) << r.Errors();
	size_t success = ev.size();
	for (size_t i = 0; i < ev.size(); ++i)
		if ((ev[i].call == "pwrite64" || ev[i].call == "write") && !ev[i].args.empty() &&
		    FdPath(ev[i].args[0]) == "/tmp/update.progress")
			success = i;
	ASSERT_LT(success, ev.size());
	const std::vector<Event> before(ev.begin(), ev.begin() + static_cast<long>(success));
	int renames = 0;
	EXPECT_EQ(Join(CheckRenames(before, &renames)), "");
	bool checksumRenamed = false;
	for (const Event &e : before) {
		std::vector<std::string> names = ChangedNames(e);
		checksumRenamed |= e.call.rfind("rename", 0) == 0 && names.size() == 2 && names[1] == kStaged + "/checksum.tavo";
	}
	EXPECT_TRUE(checksumRenamed) << "the staged checksum file was not put in place by rename";
	size_t lastArchiveWrite = ev.size();
	for (size_t i = 0; i < success; ++i)
		if (WrittenFile(ev[i]) == kStaged + "/TavoUpgrade.tar")
			lastArchiveWrite = i;
	ASSERT_LT(lastArchiveWrite, success) << "the archive was not written by the updater's processes";
	EXPECT_TRUE(SyncedBetween(ev, lastArchiveWrite + 1, success, kStaged + "/TavoUpgrade.tar"));
	EXPECT_TRUE(SyncedBetween(ev, lastArchiveWrite + 1, success, kStaged)) << "the volume's directory is not synced";
}

} // namespace
