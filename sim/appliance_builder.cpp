// Builds the simulated appliance (appliance_builder.h).
#include "appliance_builder.h"

#include <fcntl.h>
#include <linux/loop.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>

#include "appliance_fs.h"
#include "scenario.h"

namespace fs = std::filesystem;
using klibc::unique_fd;
using vos::sim::GetArray;
using vos::sim::GetBool;
using vos::sim::GetInt;
using vos::sim::GetObject;
using vos::sim::GetString;

namespace vos::launcher {
namespace {

int RunProgram(const std::vector<std::string> &args)
{
	pid_t pid = fork();
	if (pid < 0)
		return -1;
	if (pid == 0) {
		std::vector<char *> v;
		for (const auto &a : args)
			v.push_back(const_cast<char *>(a.c_str()));
		v.push_back(nullptr);
		// Only standard output is sent to /dev/null; error output still reaches the caller's
		// stderr.
		int null = open("/dev/null", O_WRONLY);
		if (null >= 0)
			dup2(null, STDOUT_FILENO);
		execvp(v[0], v.data());
		// 127 marks a failed exec and becomes the status the parent reports.
		_exit(127);
	}
	int status = 0;
	// An interrupted wait is retried; any other wait error returns -1.
	while (waitpid(pid, &status, 0) < 0)
		if (errno != EINTR)
			return -1;
	// A child killed by a signal gives 128 plus the signal number, for example 137 for signal 9,
	// so any nonzero result counts as failure.
	return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}


// Writes one file entry of a scenario at path (an already-prefixed path).
void WriteEntry(const std::string &path, json_object *entry)
{
	// The parent directory is created for every kind of entry, so a scenario need not list
	// directories.
	MkdirP(ParentOf(path));
	if (json_object_is_type(entry, json_type_object)) {
		if (GetBool(entry, "dir", false)) {
			// Modes are octal strings: "0750" gives 0750, and a string that does not parse gives
			// 0.
			MkdirP(path, static_cast<mode_t>(strtol(GetString(entry, "mode", "0755").c_str(), nullptr, 8)));
			return;
		}
		std::string target = GetString(entry, "symlink");
		if (!target.empty()) {
			// Whatever is at the path is removed first, because symlink will not replace an
			// existing name.
			unlink(path.c_str());
			if (symlink(target.c_str(), path.c_str()) != 0)
				Fatal("cannot create link %s: %s", path.c_str(), strerror(errno));
			return;
		}
	}
	std::string content, err;
	// Every other entry, non-object entries included, becomes a file whose text comes from
	// EntryContent; if that fails, its message ends the run.
	if (!vos::sim::EntryContent(entry, &content, &err))
		Fatal("%s: %s", path.c_str(), err.c_str());
	mode_t mode = 0644;
	if (json_object_is_type(entry, json_type_object))
		mode = static_cast<mode_t>(strtol(GetString(entry, "mode", "0644").c_str(), nullptr, 8));
	// Any earlier entry at the path, a link included, is removed before the file is written with
	// the chosen mode.
	unlink(path.c_str());
	WriteFile(path, content, mode);
}

// Key-value file text: one key="value" line per key, in the object's order.
std::string KeyValueText(json_object *obj)
{
	std::string out;
	if (obj == nullptr)
		return out;
	json_object_object_foreach(obj, key, val)
	{
		if (val == nullptr)
			continue;
		out += key;
		out += "=\"";
		// json_object_get_string gives the JSON text of non-string values; for example, the number
		// 32 under key n gives n="32".
		out += json_object_get_string(val);
		out += "\"\n";
	}
	return out;
}

// Fills a staging directory from a "files" object whose keys are paths
// relative to the device's root.
void StageFiles(const std::string &stage, json_object *files)
{
	MkdirP(stage);
	if (files == nullptr)
		return;
	json_object_object_foreach(files, rel, entry)
	{
		if (entry == nullptr)
			continue;
		std::string r = rel;
		// Leading slashes are stripped so the path lands inside the stage, so "/etc/a" becomes
		// "etc/a". Names holding ".." anywhere are refused.
		while (!r.empty() && r[0] == '/')
			r.erase(0, 1);
		if (r.empty() || r.find("..") != std::string::npos)
			Fatal("bad device file name '%s'", rel);
		WriteEntry(stage + "/" + r, entry);
	}
}

// checksum.tavo over the regular files at the top of a staging directory.
void StageChecksum(const std::string &stage, bool with_total)
{
	std::vector<std::string> names;
	// Only regular files at the top level count. The checksum file itself is left out so a rerun
	// does not checksum its own earlier output.
	for (const auto &e : fs::directory_iterator(stage))
		if (e.is_regular_file() && e.path().filename() != "checksum.tavo")
			names.push_back(e.path().filename().string());
	// Sorting the names makes the lines and the running sums independent of directory order.
	std::sort(names.begin(), names.end());
	uint64_t s1 = 0, s4 = 0, s5 = 0;
	std::string text;
	for (const auto &n : names) {
		std::string content;
		if (!vos::sim::ReadFile(stage + "/" + n, &content))
			Fatal("cannot read %s/%s", stage.c_str(), n.c_str());
		text += vos::sim::ChecksumLine(n, content, &s1, &s4, &s5);
	}
	// The total line carries the three sums that ChecksumLine built up across all the files.
	if (with_total)
		text += "# Tavocksum " + std::to_string(s1) + " " + std::to_string(s4) + " " + std::to_string(s5) + "\n";
	WriteFile(stage + "/checksum.tavo", text);
}

void PlanDevices(Appliance &a, json_object *scn)
{
	// Images and staging directories sit in the work tmpfs under img, and only the owner can read
	// them.
	std::string img = a.work + "/img";
	MkdirP(img, 0700);
	json_object *boot = GetObject(scn, "boot");
	// Each boot partition is optional: a missing description, or absent: true, leaves it out.
	for (const char *name : {"tavoboot1", "tavoboot2"}) {
		json_object *desc = GetObject(boot, name);
		if (desc == nullptr || GetBool(desc, "absent", false))
			continue;
		BlockDev d;
		d.name = std::string("/dev/") + name;
		d.fs = GetString(desc, "fs", "ext2");
		d.size_mb = GetInt(desc, "size_mb", 32);
		d.image = img + "/" + name + ".img";
		d.stage = img + "/" + name + ".d";
		d.export_contents = true;
		StageFiles(d.stage, GetObject(desc, "files"));
		if (GetBool(desc, "checksum", false))
			StageChecksum(d.stage, GetBool(desc, "checksum_total", true));
		a.devs.push_back(std::move(d));
	}

	json_object *sys = GetObject(scn, "system");
	if (sys != nullptr && !GetBool(sys, "absent", false)) {
		BlockDev d;
		json_object *platform = GetObject(scn, "platform");
		// On a RAID platform the system defaults to /dev/md0, otherwise to /dev/sda1; an explicit
		// device key overrides both.
		bool raid = strcasecmp(GetString(platform, "supportraid", "no").c_str(), "yes") == 0;
		d.name = GetString(sys, "device", raid ? "/dev/md0" : "/dev/sda1");
		d.fs = GetString(sys, "fs", "ext4");
		d.size_mb = GetInt(sys, "size_mb", 1024);
		d.image = img + "/system.img";
		d.stage = img + "/system.d";
		d.export_contents = true;
		StageFiles(d.stage, GetObject(sys, "files"));
		// Unless turned off, the system partition also gets the VERSION and tavoinfo.conf files
		// under etc.defaults, built from the scenario.
		if (GetBool(sys, "installed_version", true)) {
			MkdirP(d.stage + "/etc.defaults");
			WriteFile(d.stage + "/etc.defaults/VERSION", KeyValueText(GetObject(scn, "version")));
			WriteFile(d.stage + "/etc.defaults/tavoinfo.conf", KeyValueText(GetObject(scn, "platform")));
		}
		a.devs.push_back(std::move(d));
	}

	json_object *vols = GetArray(scn, "volumes");
	size_t nvols = vols ? json_object_array_length(vols) : 0;
	for (size_t i = 0; i < nvols; ++i) {
		json_object *v = json_object_array_get_idx(vols, i);
		BlockDev d;
		// Defaults count from 1: the first volume is /dev/vg1/volume_1, imaged as volume1.img and
		// mounted at /volume1.
		d.name = GetString(v, "device", "/dev/vg1/volume_" + std::to_string(i + 1));
		d.fs = GetString(v, "fs", "ext4");
		d.size_mb = GetInt(v, "size_mb", 128);
		d.image = img + "/volume" + std::to_string(i + 1) + ".img";
		Volume vol;
		// This is the index the device is about to take in a.devs; volumes find their device by
		// this position, so devs must keep its order afterwards.
		vol.dev = a.devs.size();
		vol.mount = GetString(v, "mount", "/volume" + std::to_string(i + 1));
		vol.readonly = GetBool(v, "readonly", false);
		// -1 leaves free space as it is; BuildAppliance fills only volumes with free_kb >= 0.
		vol.free_kb = GetInt(v, "free_kb", -1);
		vol.status = GetString(v, "status", "normal");
		vol.task = GetString(v, "task", "none");
		vol.location = GetString(v, "location", "loc-internal");
		vol.container = GetString(v, "container", "cnr-internal");
		if (d.name.rfind("/dev/", 0) != 0 || vol.mount.empty() || vol.mount[0] != '/')
			Fatal("volume %zu: device must be under /dev and the mount point absolute", i + 1);
		a.devs.push_back(std::move(d));
		a.vols.push_back(vol);
	}
	// Every device, boot and system included, is checked again, because each name becomes a path
	// under the root in MakeDevNodes.
	for (const auto &d : a.devs)
		if (d.name.rfind("/dev/", 0) != 0 || d.name.find("..") != std::string::npos)
			Fatal("bad device name %s", d.name.c_str());
}

void MakeFileSystems(Appliance &a)
{
	for (auto &d : a.devs) {
		// Only ext file systems are accepted, because mke2fs builds every image.
		if (d.fs != "ext2" && d.fs != "ext3" && d.fs != "ext4")
			Fatal("%s: file system %s is not available here", d.name.c_str(), d.fs.c_str());
		// Truncating to 0 drops any old content of a reused image; a missing image is fine and
		// gets created next.
		if (truncate(d.image.c_str(), 0) != 0 && errno != ENOENT)
			Fatal("cannot reset %s: %s", d.image.c_str(), strerror(errno));
		unique_fd f(open(d.image.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
		// This gives a sparse image of size_mb megabytes; for example, 32 gives 33554432 bytes.
		if (!f || ftruncate(f.get(), d.size_mb * 1024 * 1024) != 0)
			Fatal("cannot size %s: %s", d.image.c_str(), strerror(errno));
		f.close();
		// -m 0 reserves no blocks for root, so the whole size is available to the free-space
		// figures.
		std::vector<std::string> args = {"mke2fs", "-q", "-F", "-t", d.fs, "-m", "0",
						 "-E", "lazy_itable_init=1,lazy_journal_init=1,nodiscard"};
		// -d fills the file system from the staging directory without mounting it. Volumes have no
		// stage, so they start empty.
		if (!d.stage.empty()) {
			args.push_back("-d");
			args.push_back(d.stage);
		}
		args.push_back(d.image);
		int rc = RunProgram(args);
		if (rc != 0)
			Fatal("mke2fs for %s failed with status %d", d.name.c_str(), rc);
	}
}

// Attaches every image to a free loop device that detaches itself once
// the last user (the descriptor kept here, or a mount) lets go.
void AttachLoops(Appliance &a)
{
	unique_fd ctl(open("/dev/loop-control", O_RDWR | O_CLOEXEC));
	if (!ctl)
		Fatal("cannot open /dev/loop-control: %s", strerror(errno));
	for (auto &d : a.devs) {
		unique_fd backing(open(d.image.c_str(), O_RDWR | O_CLOEXEC));
		if (!backing)
			Fatal("cannot open %s: %s", d.image.c_str(), strerror(errno));
		// Up to 64 tries: another process can take a device between GET_FREE and CONFIGURE, or the
		// new node may not exist yet.
		for (int attempt = 0;; ++attempt) {
			if (attempt == 64)
				Fatal("no free loop device for %s", d.name.c_str());
			int n = ioctl(ctl.get(), LOOP_CTL_GET_FREE);
			if (n < 0)
				Fatal("LOOP_CTL_GET_FREE: %s", strerror(errno));
			std::string path = "/dev/loop" + std::to_string(n);
			unique_fd lo(open(path.c_str(), O_RDWR | O_CLOEXEC));
			if (!lo) {
				// The node may not be there yet right after creation.
				usleep(2000);
				continue;
			}
			loop_config cfg{};
			// LOOP_CONFIGURE attaches the backing file and sets autoclear in one call, so the
			// backing descriptor can close at the end of this iteration.
			cfg.fd = static_cast<__u32>(backing.get());
			cfg.info.lo_flags = LO_FLAGS_AUTOCLEAR;
			// The run's name in the loop device's label lets anyone on the
			// host tell which run a device belongs to.
			snprintf(reinterpret_cast<char *>(cfg.info.lo_file_name), LO_NAME_SIZE, "%s:%s", a.run_name.c_str(),
				 d.name.c_str());
			if (ioctl(lo.get(), LOOP_CONFIGURE, &cfg) != 0) {
				if (errno == EBUSY)
					continue; // another appliance took it first
				Fatal("LOOP_CONFIGURE %s: %s", path.c_str(), strerror(errno));
			}
			struct stat st;
			if (fstat(lo.get(), &st) != 0)
				Fatal("fstat %s: %s", path.c_str(), strerror(errno));
			// Keeping the open loop descriptor in the BlockDev holds the autoclearing device
			// attached until mounts take over.
			d.loop = n;
			d.rdev = st.st_rdev;
			d.fd = std::move(lo);
			// Each attached device is reported as a line such as "loop 7"; a failed write ends the
			// run.
			std::string line = "loop " + std::to_string(n) + "\n";
			if (write(a.report_fd, line.data(), line.size()) < 0)
				Fatal("cannot report loop device: %s", strerror(errno));
			break;
		}
	}
}

void MakeDevNodes(Appliance &a)
{
	std::string dev = a.root + "/dev";
	// A fresh tmpfs over the overlay's /dev means only the nodes made here exist inside.
	Mount("tmpfs", dev, "tmpfs", MS_NOSUID | MS_NOEXEC, "mode=0755,size=64m");
	struct Node {
		const char *name;
		unsigned maj, min;
	};
	for (const Node &n : {Node{"null", 1, 3}, Node{"zero", 1, 5}, Node{"full", 1, 7}, Node{"random", 1, 8},
			      Node{"urandom", 1, 9}, Node{"tty", 5, 0}}) {
		std::string p = dev + "/" + n.name;
		// mknod's mode is reduced by the umask, so chmod restores 0666 afterwards.
		if (mknod(p.c_str(), S_IFCHR | 0666, makedev(n.maj, n.min)) != 0)
			Fatal("mknod %s: %s", p.c_str(), strerror(errno));
		chmod(p.c_str(), 0666);
	}
	for (const auto &[name, target] : std::map<std::string, std::string>{
		     {"fd", "/proc/self/fd"}, {"stdin", "/proc/self/fd/0"}, {"stdout", "/proc/self/fd/1"},
		     {"stderr", "/proc/self/fd/2"}})
		if (symlink(target.c_str(), (dev + "/" + name).c_str()) != 0)
			Fatal("symlink /dev/%s: %s", name.c_str(), strerror(errno));
	MkdirP(dev + "/shm", 01777);
	for (const auto &d : a.devs) {
		// Each device appears twice, both with the loop's device number: under its scenario name,
		// such as /dev/sda1, and as /dev/loopN.
		for (const std::string &name : {d.name, "/dev/loop" + std::to_string(d.loop)}) {
			std::string p = a.root + name;
			MkdirP(ParentOf(p));
			if (mknod(p.c_str(), S_IFBLK | 0660, d.rdev) != 0)
				Fatal("mknod %s: %s", p.c_str(), strerror(errno));
		}
	}
}

// /proc of the appliance's PID namespace, with a tmpfs over sys/kernel
// that holds the appliance's kernel files. The install counter is a FIFO
// that this process reads: each "1" raises the count, each "0" lowers it.
unique_fd MakeProc(Appliance &a, json_object *scn)
{
	std::string proc = a.root + "/proc";
	Mount("proc", proc, "proc", MS_NOSUID | MS_NODEV | MS_NOEXEC);
	std::string kernel = proc + "/sys/kernel";
	// The tmpfs hides the real entries under sys/kernel, leaving only the scenario's files and the
	// FIFO.
	Mount("tmpfs", kernel, "tmpfs", MS_NOSUID | MS_NODEV | MS_NOEXEC, "mode=0555,size=1m");
	json_object *files = GetObject(scn, "kernel");
	if (files != nullptr) {
		json_object_object_foreach(files, name, val)
		{
			// A scenario entry named tavo_install_flag is skipped, because the FIFO below takes
			// that name.
			if (val == nullptr || strcmp(name, "tavo_install_flag") == 0)
				continue;
			if (strchr(name, '/') != nullptr || name[0] == '.')
				Fatal("bad kernel file name '%s'", name);
			WriteEntry(kernel + "/" + name, val);
		}
	}
	std::string flag = kernel + "/tavo_install_flag";
	if (mkfifo(flag.c_str(), 0644) != 0)
		Fatal("mkfifo %s: %s", flag.c_str(), strerror(errno));
	// Opened read-write and non-blocking, the FIFO needs no writer to open and always has one, so
	// reading it empty fails with EAGAIN instead of returning end-of-file.
	unique_fd fd(open(flag.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC));
	if (!fd)
		Fatal("open %s: %s", flag.c_str(), strerror(errno));
	return fd;
}

// The project's source and build trees, where tests run programs from.
const char *const kProjectTrees[] = {VOS_SOURCE_DIR, VOS_BINARY_DIR};

// A checkout under /tmp or /run, or on a file system other than the root's,
// would be hidden inside (the root overlay shows the root file system only,
// and /tmp and /run are fresh): such a tree is shown again at its own path
// through an overlay of its own, so writes inside stay inside as well.
void ShowProjectTree(const Appliance &a)
{
	struct stat root, st;
	if (stat("/", &root) != 0)
		Fatal("stat /: %s", strerror(errno));
	std::vector<std::string> shown;
	for (const char *tree : kProjectTrees) {
		const std::string path = tree;
		bool covered = false;
		// A tree inside one that is already shown is skipped, because the outer overlay already
		// carries it.
		for (const std::string &s : shown)
			covered = covered || path == s || path.rfind(s + "/", 0) == 0;
		// A tree counts as hidden when it is under /tmp or /run, which get fresh tmpfs mounts, or
		// when it is on a different file system from /.
		const bool hidden = path.rfind("/tmp/", 0) == 0 || path.rfind("/run/", 0) == 0 ||
				    (stat(path.c_str(), &st) == 0 && st.st_dev != root.st_dev);
		if (covered || !hidden || stat(path.c_str(), &st) != 0)
			continue;
		// Commas, colons and backslashes have meanings inside overlay options, so such a path
		// cannot be given as lowerdir.
		if (path.find_first_of(",:\\") != std::string::npos)
			Fatal("cannot show %s inside: its path holds a character overlay options cannot carry",
			      path.c_str());
		// Each shown tree gets its own upper and work directories in the work tmpfs, numbered in
		// the order they are shown.
		const std::string layer = a.work + "/project" + std::to_string(shown.size());
		MkdirP(layer + "/upper", 0755);
		MkdirP(layer + "/work", 0755);
		MkdirP(a.root + path, 0755);
		const std::string opts = "lowerdir=" + path + ",upperdir=" + layer + "/upper,workdir=" + layer + "/work";
		Mount("overlay", a.root + path, "overlay", 0, opts.c_str());
		shown.push_back(path);
	}
}

void MountVolumes(Appliance &a)
{
	for (auto &v : a.vols) {
		const BlockDev &d = a.devs[v.dev];
		MkdirP(v.mount);
		// This runs after the chroot, so d.name is the block node MakeDevNodes made under the
		// root.
		Mount(d.name, v.mount, d.fs.c_str(), 0);
	}
}

void FillVolume(const Volume &v)
{
	std::string filler = v.mount + "/.fill";
	unique_fd fd(open(filler.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
	if (!fd)
		Fatal("cannot create %s: %s", filler.c_str(), strerror(errno));
	// The target is in bytes: free_kb 100 wants f_bavail*f_bsize to equal 102400.
	int64_t want = v.free_kb * 1024;
	// Extent blocks make the first guess slightly off; a few rounds of
	// growing or shrinking the filler settle on the exact figure.
	for (int round = 0; round < 32; ++round) {
		struct statfs sf;
		struct stat st;
		if (fstatfs(fd.get(), &sf) != 0 || fstat(fd.get(), &st) != 0)
			Fatal("statfs %s: %s", v.mount.c_str(), strerror(errno));
		int64_t avail = static_cast<int64_t>(sf.f_bavail) * static_cast<int64_t>(sf.f_bsize);
		if (avail == want)
			return;
		// The filler grows by the surplus or shrinks by the shortfall; with 150000 bytes free and
		// 102400 wanted, an empty filler is sized to 47600.
		int64_t size = st.st_size + (avail - want);
		if (size < 0)
			Fatal("%s cannot have %lld KB free", v.mount.c_str(), static_cast<long long>(v.free_kb));
		// fallocate always runs from offset 0 up to the new total size, so blocks already
		// allocated are kept.
		if (size < st.st_size) {
			if (ftruncate(fd.get(), size) != 0)
				Fatal("shrink %s: %s", filler.c_str(), strerror(errno));
		} else if (fallocate(fd.get(), 0, 0, size) != 0) {
			// Out of room by the extent blocks: aim a block lower.
			if (errno != ENOSPC || fallocate(fd.get(), 0, 0, size - static_cast<int64_t>(sf.f_bsize)) != 0)
				Fatal("fill %s: %s", filler.c_str(), strerror(errno));
		}
	}
	// avail is always a multiple of the block size, so a target that is not, such as free_kb 1
	// with 4096-byte blocks, is never reached in 32 rounds.
	Fatal("%s: cannot settle on %lld KB free (block size too large?)", v.mount.c_str(),
	      static_cast<long long>(v.free_kb));
}

void WriteInstalledSystem(Appliance &a, json_object *scn)
{
	// This runs after the chroot, so these paths land in the appliance's overlay, not on the host.
	MkdirP("/etc.defaults");
	WriteFile("/etc.defaults/VERSION", KeyValueText(GetObject(scn, "version")));
	WriteFile("/etc.defaults/tavoinfo.conf", KeyValueText(GetObject(scn, "platform")));
	WriteFile("/etc/tavoinfo.conf", KeyValueText(GetObject(scn, "settings")));
	std::error_code ec;
	if (GetBool(scn, "initrd", true))
		MkdirP("/initrd");
	else
		fs::remove_all("/initrd", ec);

	json_object *vt = nullptr;
	json_object_object_get_ex(scn, "volumetab", &vt);
	// volumetab false writes no volumetab. A string becomes the file's text as it stands. Anything
	// else builds one line per volume from its device, mount, status, task, location and
	// container.
	if (!(vt != nullptr && json_object_is_type(vt, json_type_boolean) && !json_object_get_boolean(vt))) {
		std::string text;
		if (vt != nullptr && json_object_is_type(vt, json_type_string)) {
			text = json_object_get_string(vt);
		} else {
			for (const auto &v : a.vols)
				text += a.devs[v.dev].name + " " + v.mount + " " + v.status + " " + v.task + " " +
					v.location + " " + v.container + "\n";
		}
		MkdirP("/run/tavostorage");
		WriteFile("/run/tavostorage/volumetab", text);
	}

	json_object *files = GetObject(scn, "files");
	if (files != nullptr) {
		json_object_object_foreach(files, path, entry)
		{
			if (entry == nullptr)
				continue;
			if (path[0] != '/')
				Fatal("file path '%s' must be absolute", path);
			// Paths are written after the volumes are mounted, so a path under a mount point lands
			// on that volume.
			WriteEntry(path, entry);
		}
	}
}

void InstallTools(json_object *scn)
{
	json_object *tools = GetObject(scn, "tools");
	if (tools == nullptr)
		return;
	std::string standin = std::string(kSimDir) + "/standin";
	json_object_object_foreach(tools, path, desc)
	{
		if (path[0] != '/')
			Fatal("tool path '%s' must be absolute", path);
		std::error_code ec;
		// A null description, or absent: true, removes whatever is at the path, so a scenario can
		// take a tool away.
		if (desc == nullptr || GetBool(desc, "absent", false)) {
			fs::remove(path, ec);
			continue;
		}
		MkdirP(ParentOf(path));
		fs::remove(path, ec);
		fs::copy_file(standin, path, ec);
		if (ec)
			Fatal("cannot install stand-in %s: %s", path, ec.message().c_str());
		chmod(path, 0755);
	}
}

using Puts = std::vector<std::pair<std::string, std::string>>;

// The appliance's own directory, filled before the chroot: the scenario,
// the stand-in tools' program and the host paths to copy in (bind-mounted
// under put/, copied to their places after the chroot by CopyPuts).
void PrepareSimDir(const Appliance &a, json_object *scn, const Puts &puts)
{
	std::string sim = a.root + kSimDir;
	WriteFile(sim + "/scenario.json",
		  json_object_to_json_string_ext(scn, JSON_C_TO_STRING_PRETTY | JSON_C_TO_STRING_NOSLASHESCAPE));
	char self[4096];
	ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
	if (n <= 0)
		Fatal("readlink /proc/self/exe: %s", strerror(errno));
	self[n] = '\0';
	std::string standin = ParentOf(self) + "/vos-standin";
	std::error_code ec;
	fs::copy_file(standin, sim + "/standin", ec);
	if (ec)
		Fatal("cannot copy %s: %s", standin.c_str(), ec.message().c_str());
	for (size_t i = 0; i < puts.size(); ++i) {
		std::string src = fs::absolute(puts[i].first, ec).string();
		struct stat st;
		if (stat(src.c_str(), &st) != 0)
			Fatal("--put %s: %s", src.c_str(), strerror(errno));
		// Host paths are bind-mounted at put/<index> while they can still be reached; a plain file
		// needs an empty file to mount over.
		std::string at = sim + "/put/" + std::to_string(i);
		if (S_ISDIR(st.st_mode))
			MkdirP(at);
		else {
			MkdirP(ParentOf(at));
			WriteFile(at, "");
		}
		Mount(src, at, nullptr, MS_BIND | MS_REC);
	}
}

// Inside, after the chroot: the host paths of PrepareSimDir to their places.
void CopyPuts(const Puts &puts)
{
	for (size_t i = 0; i < puts.size(); ++i) {
		std::string at = std::string(kSimDir) + "/put/" + std::to_string(i);
		// Puts are copied in index order, so a later put can overwrite an earlier one's files.
		if (!CopyTree(at, puts[i].second))
			Fatal("cannot copy %s into the appliance at %s", puts[i].first.c_str(), puts[i].second.c_str());
		// The bind mount is detached first so that the remove_all below deletes only the empty
		// mount points, not the host paths behind them.
		umount2(at.c_str(), MNT_DETACH);
	}
	std::error_code ec;
	fs::remove_all(std::string(kSimDir) + "/put", ec);
}

} // namespace

void BuildAppliance(Appliance &a, json_object *scn, const Puts &puts, const std::string &run, const std::string &out,
		    int report_fd)
{
	// Every mount from here on happens in a private mount namespace and stays out of the host's
	// view.
	if (unshare(CLONE_NEWNS | CLONE_NEWIPC) != 0)
		Fatal("unshare: %s", strerror(errno));
	// Making every mount private stops mount and unmount events from propagating back to the
	// host's peer mounts.
	Mount("none", "/", nullptr, MS_REC | MS_PRIVATE);

	a.report_fd = report_fd;
	a.run_name = fs::path(run).filename().string();
	a.work = run + "/w";
	MkdirP(a.work, 0700);
	// The work directory becomes a tmpfs, so the images, overlay layers and root are held in
	// memory, capped at half of it.
	Mount("vos-appliance", a.work, "tmpfs", MS_NOSUID | MS_NODEV, "mode=0700,size=50%");
	a.root = a.work + "/root";
	for (const char *d : {"/upper", "/work", "/root"})
		MkdirP(a.work + d, 0755);

	PlanDevices(a, scn);
	MakeFileSystems(a);
	AttachLoops(a);

	// The host's root is the lower layer, and every write inside lands in the work tmpfs.
	std::string opts = "lowerdir=/,upperdir=" + a.work + "/upper,workdir=" + a.work + "/work";
	Mount("overlay", a.root, "overlay", 0, opts.c_str());

	// /proc, /dev, /tmp and /run are mounted before ShowProjectTree, so its overlays of /tmp or
	// /run trees sit on top of those tmpfs mounts and are not hidden by them.
	a.counter_fifo = MakeProc(a, scn);
	MakeDevNodes(a);
	Mount("tmpfs", a.root + "/tmp", "tmpfs", MS_NOSUID | MS_NODEV, "mode=1777,size=50%");
	Mount("tmpfs", a.root + "/run", "tmpfs", MS_NOSUID | MS_NODEV, "mode=0755,size=64m");
	ShowProjectTree(a);

	MkdirP(a.root + kSimDir, 0755);
	// The records go to the caller's directory through a descriptor
	// opened before the chroot, so no host mount shows inside.
	a.out_fd = unique_fd(open(out.c_str(), O_DIRECTORY | O_RDONLY | O_CLOEXEC));
	if (!a.out_fd)
		Fatal("cannot open %s: %s", out.c_str(), strerror(errno));
	PrepareSimDir(a, scn, puts);

	// After the chroot, only the root's contents and descriptors opened earlier, such as out_fd,
	// report_fd and the FIFO, reach outside.
	if (chroot(a.root.c_str()) != 0 || chdir("/") != 0)
		Fatal("chroot %s: %s", a.root.c_str(), strerror(errno));

	MountVolumes(a);
	WriteInstalledSystem(a, scn);
	CopyPuts(puts);
	InstallTools(scn);
	// Filling happens before the read-only remount, which would otherwise stop the filler from
	// being written.
	for (const auto &v : a.vols) {
		if (v.free_kb >= 0)
			FillVolume(v);
		if (v.readonly && mount(nullptr, v.mount.c_str(), nullptr, MS_REMOUNT | MS_RDONLY, nullptr) != 0)
			Fatal("remount %s read-only: %s", v.mount.c_str(), strerror(errno));
	}
	// Flushes the new files and fills to the images before control returns.
	sync();
}

void DrainCounter(int fifo, InstallCounter *c)
{
	char buf[256];
	for (;;) {
		// Reads until the FIFO is empty; the non-blocking descriptor then fails with EAGAIN, which
		// ends the loop.
		ssize_t n = read(fifo, buf, sizeof buf);
		if (n < 0 && errno == EINTR)
			continue;
		if (n <= 0)
			return;
		for (ssize_t i = 0; i < n; ++i) {
			// Other characters leave the count alone but are still kept in the history; "1x10"
			// raises the count by 1 and records all four characters.
			if (buf[i] == '1')
				++c->count;
			else if (buf[i] == '0')
				--c->count;
			c->history += buf[i];
		}
	}
}


} // namespace vos::launcher
