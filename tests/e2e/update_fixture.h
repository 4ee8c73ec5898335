// Shared pieces of the end-to-end tests of a whole update: an update built
// with mkupdate, the real updater run inside a throwaway appliance from the
// update's directory, and the trail of progress records it wrote.
//
// The progress file is overwritten in place, so after a run it shows only the
// last record. The trail comes from strace watching the updater's writes to
// that file: every record in order, as the user interface could have read
// them. strace only observes; the program runs unchanged.
#pragma once

#include <limits.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "support/temp_dir.h"
#include "testbed.h"

namespace vos::e2e {

namespace fs = std::filesystem;

// Where the update lies in the appliance, as the upgrade service unpacks it.
inline const std::string kUpdateDir = "/volume1/@autoupdate";
inline const std::string kUpdater = kUpdateDir + "/updater";
inline const std::string kTrace = "/tmp/progress.trace";
// The platform identity of the presets' appliances.
inline const std::string kUniqueRaid = "tavology_x86_heron8p";
inline const std::string kUniqueNonRaid = "tavology_x86_wren2p";

// A program built next to this test.
inline std::string Sibling(const std::string &name)
{
	char self[PATH_MAX] = {};
	ssize_t n = readlink("/proc/self/exe", self, sizeof(self) - 1);
	if (n <= 0)
		return name;
	return (fs::path(std::string(self, static_cast<size_t>(n))).parent_path() / name).string();
}

// A host directory removed when the test ends.
using vos::test::TempDir;

inline void WriteFile(const std::string &path, const std::string &content, fs::perms mode = fs::perms(0644))
{
	fs::create_directories(fs::path(path).parent_path());
	std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
	fs::permissions(path, mode);
}

inline std::string ReadFile(const std::string &path)
{
	std::ifstream in(path, std::ios::binary);
	std::ostringstream s;
	s << in.rdbuf();
	return s.str();
}

// Deterministic bytes that do not compress.
inline std::string Bytes(size_t n, unsigned seed)
{
	std::string s(n, '\0');
	unsigned x = seed * 2654435761u + 1;
	for (size_t i = 0; i < n; ++i) {
		x ^= x << 13;
		x ^= x >> 17;
		x ^= x << 5;
		s[i] = static_cast<char>(x >> 24);
	}
	return s;
}

// What the update carries besides its boot files and a small system root.
struct UpdateContents {
	std::string unique = kUniqueRaid;
	std::string build = "25001";
	size_t cbKernel = 300000;
	std::vector<std::string> extra; // more mkupdate arguments
	bool withRoot = true;           // carries hda1.tgz
};

// Builds the update in <tmp>/upd with mkupdate; the updater built here goes
// in as "updater", listed in the checksum file like every other file.
// Empty on failure (the test fails on it).
inline std::string BuildUpdate(const TempDir &tmp, const UpdateContents &contents = {})
{
	const std::string boot = tmp.path() + "/boot", root = tmp.path() + "/root", out = tmp.path() + "/upd";
	WriteFile(boot + "/zImage", Bytes(contents.cbKernel, 7));
	WriteFile(boot + "/rd.gz", Bytes(120000, 8));
	WriteFile(boot + "/grub_cksum.tavo", "3581447226 2048 grub.cfg\n");
	WriteFile(root + "/etc/motd", "VOS " + contents.build + "\n");
	WriteFile(root + "/usr/lib/data.bin", Bytes(200000, 9));
	std::string cmd = "'" + Sibling("mkupdate") + "' -o '" + out + "' -B '" + boot + "' -u '" + contents.unique +
			  "' -M 7 -m 2 -n " + contents.build + " -V 7.2 --seed 5 --updater '" + vos::sim::UpdaterPath() + "'";
	if (contents.withRoot)
		cmd += " -r '" + root + "'";
	for (const std::string &a : contents.extra)
		cmd += " " + a;
	cmd += " >/dev/null";
	if (system(cmd.c_str()) != 0)
		return "";
	return out;
}

// Replaces a key's line in a VERSION file (the sizes the checks read).
inline void SetVersionKey(const std::string &versionPath, const std::string &key, const std::string &value)
{
	std::istringstream in(ReadFile(versionPath));
	std::string line, out;
	bool found = false;
	while (std::getline(in, line)) {
		if (line.rfind(key + "=", 0) == 0) {
			line = key + "=\"" + value + "\"";
			found = true;
		}
		out += line + "\n";
	}
	if (!found)
		out += key + "=\"" + value + "\"\n";
	WriteFile(versionPath, out);
}

// Makes the appliance an installer's ramdisk (no "/initrd") over a disk whose
// system partition holds the given build, so that a network install also
// compares the update with the system on the disk.
inline void NetworkInstallOverDisk(vos::sim::Appliance &a, const std::string &build)
{
	a.SetJson("/initrd", "false").SetJson("/system/installed_version", "false");
	a.DeviceFile("system", "etc.defaults/tavoinfo.conf", "unique=\"" + kUniqueRaid + "\"\n");
	a.DeviceFile("system", "etc.defaults/VERSION",
		     "majorversion=\"7\"\nminorversion=\"2\"\nproductversion=\"7.2\"\nbuildphase=\"0\"\n"
		     "buildnumber=\"" + build + "\"\n");
}

// strace with its options, ready for the command to follow. LeakSanitizer
// cannot run under ptrace: in a sanitizer build the traced program's leak
// check is turned off here and left to the runs without strace.
inline std::vector<std::string> Strace(const std::vector<std::string> &options)
{
	std::vector<std::string> argv = {"/usr/bin/strace", "-E", "LSAN_OPTIONS=detect_leaks=0"};
	argv.insert(argv.end(), options.begin(), options.end());
	return argv;
}

// Runs the updater of the update at kUpdateDir with args, under strace.
inline vos::sim::RunResult RunUpdater(vos::sim::Appliance &a, const std::vector<std::string> &args = {})
{
	a.Export(kTrace);
	std::vector<std::string> argv =
		Strace({"-qq", "-e", "trace=pwrite64", "-e", "signal=none", "-y", "-s", "64", "-o", kTrace, kUpdater});
	argv.insert(argv.end(), args.begin(), args.end());
	return a.Exec(argv, kUpdateDir);
}

// The progress records written, in order, without their trailing blanks.
inline std::vector<std::string> ProgressTrail(const vos::sim::RunResult &r)
{
	std::vector<std::string> trail;
	std::istringstream in(r.File(kTrace).value_or(""));
	static const std::regex kWrite(R"re(^pwrite64\(\d+</tmp/update\.progress>, "([^"]*)")re");
	std::string line;
	while (std::getline(in, line)) {
		std::smatch m;
		if (std::regex_search(line, m, kWrite)) {
			std::string rec = m[1];
			rec.erase(rec.find_last_not_of(' ') + 1);
			trail.push_back(rec);
		}
	}
	return trail;
}

inline std::string Join(const std::vector<std::string> &v)
{
	std::string s;
	for (const std::string &x : v)
		s += (s.empty() ? "" : " ") + x;
	return s;
}

// How many captured syslog messages contain text.
inline size_t SyslogCount(const vos::sim::RunResult &r, const std::string &text)
{
	size_t n = 0;
	for (const vos::sim::SyslogLine &l : r.Syslog())
		n += l.text.find(text) != std::string::npos;
	return n;
}

// Runs independent scenarios at the same time: most of an update's time is
// the appliance's set-up and the verify loop's settle wait, not work.
// At most kParallel appliances exist at once.
constexpr size_t kParallel = 6;

template <typename T>
std::vector<T> RunAll(const std::vector<std::function<T()>> &jobs)
{
	std::vector<T> results;
	for (size_t first = 0; first < jobs.size(); first += kParallel) {
		std::vector<std::future<T>> futures;
		for (size_t i = first; i < jobs.size() && i < first + kParallel; ++i)
			futures.push_back(std::async(std::launch::async, jobs[i]));
		for (auto &f : futures)
			results.push_back(f.get());
	}
	return results;
}

} // namespace vos::e2e
