// The records of a run (appliance_export.h).
#include "appliance_export.h"

#include <sys/mount.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>

#include "appliance_fs.h"
#include "scenario.h"

namespace fs = std::filesystem;
using vos::sim::GetArray;

namespace vos::launcher {
namespace {

// Copies the contents of a boot or system device into dst: from where it is
// mounted when the command left it mounted, else from a read-only mount.
void ExportDevice(const BlockDev &d, const std::string &dst)
{
	// The device is first given a fresh read-only mount on one scratch directory under kSimDir.
	// That mount is detached right after the copy, so the next exported device can reuse the same
	// directory.
	std::string mnt = std::string(kSimDir) + "/mnt";
	MkdirP(mnt, 0700);
	if (mount(d.name.c_str(), mnt.c_str(), d.fs.c_str(), MS_RDONLY, nullptr) == 0) {
		CopyTree(mnt, dst);
		umount2(mnt.c_str(), MNT_DETACH);
		return;
	}
	// In the fallback, /proc/self/mounts lines read "source mountpoint type ...". For the line
	// "/dev/tavoboot2 /boot ext4 rw 0 0" and name "/dev/tavoboot2", the copy starts at index 15
	// and runs to the next space at 20, which gives "/boot".
	std::string mounts;
	vos::sim::ReadFile("/proc/self/mounts", &mounts);
	size_t pos = 0;
	while (pos < mounts.size()) {
		size_t eol = mounts.find('\n', pos);
		std::string line = mounts.substr(pos, eol - pos);
		// A last line without a newline has eol == npos, so substr takes the rest of the text and
		// pos jumps to the end, which ends the loop.
		pos = eol == std::string::npos ? mounts.size() : eol + 1;
		if (line.rfind(d.name + " ", 0) == 0) {
			size_t sp = line.find(' ', d.name.size() + 1);
			CopyTree(line.substr(d.name.size() + 1, sp - d.name.size() - 1), dst);
			return;
		}
	}
	// This is reported but not fatal, so the remaining devices and records are still exported.
	fprintf(stderr, "vos-appliance: cannot read %s after the run: %s\n", d.name.c_str(), strerror(errno));
}


} // namespace

void ExportRecords(const std::string &outdir, int status, bool timed_out, const InstallCounter &counter,
		   json_object *scn, const std::vector<std::string> &extra_exports, const std::vector<BlockDev> &devs)
{
	// For example, an exit with code 3 gives "exit 3", and a kill by the time limit gives "signal
	// 9 timeout".
	std::string status_text = WIFEXITED(status) ? "exit " + std::to_string(WEXITSTATUS(status))
						    : "signal " + std::to_string(WTERMSIG(status));
	if (timed_out)
		status_text += " timeout";
	WriteFile(outdir + "/status", status_text + "\n");
	// The first line holds the final count and the second holds every byte written, in order.
	WriteFile(outdir + "/install_flag", std::to_string(counter.count) + "\n" + counter.history + "\n");
	std::string mounts;
	vos::sim::ReadFile("/proc/self/mounts", &mounts);
	WriteFile(outdir + "/mounts", mounts);
	// CopyTree's false result is ignored, so a missing syslog or calls file simply leaves no
	// record.
	CopyTree(std::string(kSimDir) + "/out/syslog", outdir + "/syslog");
	CopyTree(std::string(kSimDir) + "/calls.jsonl", outdir + "/calls.jsonl");

	// These four files are always exported. The scenario's "export" list and extra_exports are
	// appended after them, and a repeated path is just copied again over itself.
	std::vector<std::string> exports = {"/tmp/update.progress", "/tmp/update.message", "/var/log/tavoupdate.log",
					    "/tmp/customized_reason"};
	if (json_object *ex = GetArray(scn, "export"))
		for (size_t i = 0; i < json_object_array_length(ex); ++i)
			exports.emplace_back(json_object_get_string(json_object_array_get_idx(ex, i)));
	exports.insert(exports.end(), extra_exports.begin(), extra_exports.end());
	// Only absolute paths are copied. Each one is mirrored under files/, so /tmp/update.progress
	// becomes outdir/files/tmp/update.progress.
	for (const auto &p : exports)
		if (!p.empty() && p[0] == '/')
			CopyTree(p, outdir + "/files" + p);
	// The directory is named by the device path's last component, so /dev/tavoboot2 goes to
	// devices/tavoboot2.
	for (const auto &d : devs)
		if (d.export_contents)
			ExportDevice(d, outdir + "/devices/" + fs::path(d.name).filename().string());
}

} // namespace vos::launcher
