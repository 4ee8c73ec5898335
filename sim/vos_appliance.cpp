// vos-appliance: runs one command inside a throwaway simulated appliance.
//
// The launcher (this process) makes a run directory under /tmp and starts
// the appliance's first process in new PID, mount and IPC namespaces. That
// process builds everything on a private tmpfs: the block-device images
// (attached to loop devices that clear themselves when released), an overlay
// of the host root whose upper layer is on that tmpfs, /proc with the
// appliance's kernel files, /dev with its device names, /tmp, /run, volumes,
// the installed system's files and the stand-in tools. It then chroots into
// the overlay, starts the command, captures syslog (live in
// /.vos-sim/out/syslog) and the install counter, and after the command ends
// copies the records the caller asked for into the output directory. When that first process ends, for whatever reason,
// the kernel kills everything left in the appliance and drops its mounts and
// semaphores; the launcher waits until the loop devices are released and
// removes the run directory. Nothing outside the run directory (and the
// caller's output directory) is ever written on the host.

#include <fcntl.h>
#include <getopt.h>
#include <linux/loop.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <syslog.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "raii.hpp"
#include "scenario.h"

namespace fs = std::filesystem;
using klibc::unique_fd;
using vos::sim::GetArray;
using vos::sim::GetBool;
using vos::sim::GetInt;
using vos::sim::GetObject;
using vos::sim::GetString;
using vos::sim::Json;

namespace {

constexpr int kLauncherFailure = 125;
constexpr const char kDefaultPreset[] = "x86-raid";
constexpr const char kSimDir[] = "/.vos-sim";

struct Options {
	std::string preset;
	std::vector<std::string> scenario_files;
	std::vector<std::string> fragments;
	std::string out_dir;
	std::vector<std::pair<std::string, std::string>> puts; // host path, appliance path
	std::vector<std::string> exports;
	std::string cwd = "/";
	int timeout_s = 600;
	bool print_scenario = false;
	bool quiet = false;
	std::vector<std::string> argv;
};

[[noreturn]] void Fatal(const char *fmt, ...) __attribute__((format(printf, 1, 2)));

[[noreturn]] void Fatal(const char *fmt, ...)
{
	va_list ap;
	va_start(ap, fmt);
	fputs("vos-appliance: ", stderr);
	vfprintf(stderr, fmt, ap);
	fputc('\n', stderr);
	va_end(ap);
	_exit(kLauncherFailure);
}

void Usage(FILE *to)
{
	fputs("usage: vos-appliance [options] [--] command [argument...]\n"
	      "Runs the command inside a throwaway simulated appliance and exits with its status\n"
	      "(128 + signal when it was killed, 125 when the appliance could not be built).\n"
	      "  -p, --preset NAME      start from this preset (default x86-raid)\n"
	      "  -s, --scenario FILE    merge this JSON scenario file (repeatable)\n"
	      "  -j, --json TEXT        merge this JSON fragment (repeatable, after the files)\n"
	      "  -o, --out DIR          write the run's records into DIR (kept)\n"
	      "  -P, --put HOST=PATH    copy a host file or directory into the appliance\n"
	      "  -e, --export PATH      copy this appliance path into DIR/files after the run; the\n"
	      "                         updater's /tmp/update.progress, /tmp/update.message,\n"
	      "                         /var/log/tavoupdate.log and /tmp/customized_reason always are\n"
	      "  -C, --cwd DIR          working directory of the command (default /)\n"
	      "  -t, --timeout SECONDS  kill the command after this long (default 600)\n"
	      "  -q, --quiet            no closing line on standard error\n"
	      "      --print-scenario   print the resolved scenario and exit\n"
	      "At the end one line on standard error gives the command's end (exit N, signal N,\n"
	      "timeout) and where the records are (DIR of -o; without -o they are not kept).\n",
	      to);
}

Options ParseOptions(int argc, char **argv)
{
	static const option kLong[] = {
		{"preset", required_argument, nullptr, 'p'}, {"scenario", required_argument, nullptr, 's'},
		{"json", required_argument, nullptr, 'j'},   {"out", required_argument, nullptr, 'o'},
		{"put", required_argument, nullptr, 'P'},    {"export", required_argument, nullptr, 'e'},
		{"cwd", required_argument, nullptr, 'C'},    {"timeout", required_argument, nullptr, 't'},
		{"print-scenario", no_argument, nullptr, 1}, {"help", no_argument, nullptr, 'h'},
		{"quiet", no_argument, nullptr, 'q'},
		{nullptr, 0, nullptr, 0},
	};
	Options o;
	int c;
	// '+': stop at the first non-option, the command's own options follow.
	while ((c = getopt_long(argc, argv, "+p:s:j:o:P:e:C:t:qh", kLong, nullptr)) != -1) {
		switch (c) {
		case 'p': o.preset = optarg; break;
		case 's': o.scenario_files.push_back(optarg); break;
		case 'j': o.fragments.push_back(optarg); break;
		case 'o': o.out_dir = optarg; break;
		case 'P': {
			std::string arg = optarg;
			size_t eq = arg.find('=');
			if (eq == std::string::npos || eq == 0 || eq + 1 >= arg.size() || arg[eq + 1] != '/') {
				fprintf(stderr, "vos-appliance: --put wants HOST=/ABSOLUTE/PATH, got '%s'\n", optarg);
				exit(2);
			}
			o.puts.emplace_back(arg.substr(0, eq), arg.substr(eq + 1));
			break;
		}
		case 'e': o.exports.push_back(optarg); break;
		case 'C': o.cwd = optarg; break;
		case 't': o.timeout_s = atoi(optarg); break;
		case 1: o.print_scenario = true; break;
		case 'q': o.quiet = true; break;
		case 'h': Usage(stdout); exit(0);
		default: Usage(stderr); exit(2);
		}
	}
	for (int i = optind; i < argc; ++i)
		o.argv.emplace_back(argv[i]);
	if (o.argv.empty() && !o.print_scenario) {
		Usage(stderr);
		exit(2);
	}
	return o;
}

Json BuildScenario(const Options &o, std::string *err)
{
	Json doc(json_object_new_object());
	for (const auto &file : o.scenario_files) {
		Json part(json_object_from_file(file.c_str()));
		if (!part || !json_object_is_type(part.get(), json_type_object)) {
			*err = "cannot read scenario " + file + ": " + json_util_get_last_err();
			return {};
		}
		vos::sim::MergeInto(doc.get(), part.get());
	}
	for (const auto &text : o.fragments) {
		Json part(json_tokener_parse(text.c_str()));
		if (!part || !json_object_is_type(part.get(), json_type_object)) {
			*err = "--json wants a JSON object, got: " + text;
			return {};
		}
		vos::sim::MergeInto(doc.get(), part.get());
	}
	if (!o.preset.empty())
		json_object_object_add(doc.get(), "preset", json_object_new_string(o.preset.c_str()));
	return vos::sim::ResolveScenario(doc.get(), kDefaultPreset, err);
}

// ---------------------------------------------------------------- helpers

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
		int null = open("/dev/null", O_WRONLY);
		if (null >= 0)
			dup2(null, STDOUT_FILENO);
		execvp(v[0], v.data());
		_exit(127);
	}
	int status = 0;
	while (waitpid(pid, &status, 0) < 0)
		if (errno != EINTR)
			return -1;
	return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

void MkdirP(const std::string &path, mode_t mode = 0755)
{
	std::error_code ec;
	fs::create_directories(path, ec);
	if (ec)
		Fatal("cannot create %s: %s", path.c_str(), ec.message().c_str());
	chmod(path.c_str(), mode);
}

void WriteFile(const std::string &path, std::string_view data, mode_t mode = 0644)
{
	unique_fd fd(open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, mode));
	if (!fd)
		Fatal("cannot create %s: %s", path.c_str(), strerror(errno));
	size_t off = 0;
	while (off < data.size()) {
		ssize_t n = write(fd.get(), data.data() + off, data.size() - off);
		if (n < 0 && errno == EINTR)
			continue;
		if (n <= 0)
			Fatal("cannot write %s: %s", path.c_str(), strerror(errno));
		off += static_cast<size_t>(n);
	}
	fchmod(fd.get(), mode);
	if (fd.close() != 0)
		Fatal("cannot write %s: %s", path.c_str(), strerror(errno));
}

void Mount(const std::string &src, const std::string &dst, const char *type, unsigned long flags,
	   const char *data = nullptr)
{
	if (mount(src.c_str(), dst.c_str(), type, flags, data) != 0)
		Fatal("cannot mount %s (%s) on %s: %s", src.c_str(), type ? type : "bind", dst.c_str(),
		      strerror(errno));
}

std::string ParentOf(const std::string &path) { return fs::path(path).parent_path().string(); }


// Writes one file entry of a scenario at path (an already-prefixed path).
void WriteEntry(const std::string &path, json_object *entry)
{
	MkdirP(ParentOf(path));
	if (json_object_is_type(entry, json_type_object)) {
		if (GetBool(entry, "dir", false)) {
			MkdirP(path, static_cast<mode_t>(strtol(GetString(entry, "mode", "0755").c_str(), nullptr, 8)));
			return;
		}
		std::string target = GetString(entry, "symlink");
		if (!target.empty()) {
			unlink(path.c_str());
			if (symlink(target.c_str(), path.c_str()) != 0)
				Fatal("cannot create link %s: %s", path.c_str(), strerror(errno));
			return;
		}
	}
	std::string content, err;
	if (!vos::sim::EntryContent(entry, &content, &err))
		Fatal("%s: %s", path.c_str(), err.c_str());
	mode_t mode = 0644;
	if (json_object_is_type(entry, json_type_object))
		mode = static_cast<mode_t>(strtol(GetString(entry, "mode", "0644").c_str(), nullptr, 8));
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
		out += json_object_get_string(val);
		out += "\"\n";
	}
	return out;
}

bool CopyTree(const std::string &src, const std::string &dst)
{
	std::error_code ec;
	auto st = fs::symlink_status(src, ec);
	if (ec || !fs::exists(st))
		return false;
	fs::create_directories(fs::path(dst).parent_path(), ec);
	if (fs::is_directory(st)) {
		fs::create_directories(dst, ec);
		fs::copy(src, dst,
			 fs::copy_options::recursive | fs::copy_options::copy_symlinks |
				 fs::copy_options::overwrite_existing,
			 ec);
	} else if (fs::is_symlink(st)) {
		fs::copy_symlink(src, dst, ec);
	} else if (fs::is_regular_file(st)) {
		fs::copy_file(src, dst, fs::copy_options::overwrite_existing, ec);
	} else {
		return false;
	}
	return !ec;
}

// ---------------------------------------------------------------- devices

struct BlockDev {
	std::string name;  // appliance path, e.g. "/dev/tavoboot2"
	std::string fs;	   // "ext2" or "ext4"
	int64_t size_mb = 0;
	std::string image; // image file on the run's tmpfs
	std::string stage; // directory mke2fs fills the file system from, or empty
	bool export_contents = false;
	int loop = -1;
	dev_t rdev = 0;
	unique_fd fd; // keeps the loop device attached until the appliance ends
};

struct Volume {
	size_t dev;	 // index into the device list
	std::string mount;
	bool readonly = false;
	int64_t free_kb = -1;
	std::string status, task, location, container;
};

struct Appliance {
	std::string work;  // private tmpfs
	std::string root;  // overlay mount, the appliance's "/"
	std::vector<BlockDev> devs;
	std::vector<Volume> vols;
	std::string run_name; // "vos-appliance.XXXXXX"
	int report_fd = -1;
};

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
	for (const auto &e : fs::directory_iterator(stage))
		if (e.is_regular_file() && e.path().filename() != "checksum.tavo")
			names.push_back(e.path().filename().string());
	std::sort(names.begin(), names.end());
	uint64_t s1 = 0, s4 = 0, s5 = 0;
	std::string text;
	for (const auto &n : names) {
		std::string content;
		if (!vos::sim::ReadFile(stage + "/" + n, &content))
			Fatal("cannot read %s/%s", stage.c_str(), n.c_str());
		text += vos::sim::ChecksumLine(n, content, &s1, &s4, &s5);
	}
	if (with_total)
		text += "# Tavocksum " + std::to_string(s1) + " " + std::to_string(s4) + " " + std::to_string(s5) + "\n";
	WriteFile(stage + "/checksum.tavo", text);
}

void PlanDevices(Appliance &a, json_object *scn)
{
	std::string img = a.work + "/img";
	MkdirP(img, 0700);
	json_object *boot = GetObject(scn, "boot");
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
		bool raid = strcasecmp(GetString(platform, "supportraid", "no").c_str(), "yes") == 0;
		d.name = GetString(sys, "device", raid ? "/dev/md0" : "/dev/sda1");
		d.fs = GetString(sys, "fs", "ext4");
		d.size_mb = GetInt(sys, "size_mb", 1024);
		d.image = img + "/system.img";
		d.stage = img + "/system.d";
		d.export_contents = true;
		StageFiles(d.stage, GetObject(sys, "files"));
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
		d.name = GetString(v, "device", "/dev/vg1/volume_" + std::to_string(i + 1));
		d.fs = GetString(v, "fs", "ext4");
		d.size_mb = GetInt(v, "size_mb", 128);
		d.image = img + "/volume" + std::to_string(i + 1) + ".img";
		Volume vol;
		vol.dev = a.devs.size();
		vol.mount = GetString(v, "mount", "/volume" + std::to_string(i + 1));
		vol.readonly = GetBool(v, "readonly", false);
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
	for (const auto &d : a.devs)
		if (d.name.rfind("/dev/", 0) != 0 || d.name.find("..") != std::string::npos)
			Fatal("bad device name %s", d.name.c_str());
}

void MakeFileSystems(Appliance &a)
{
	for (auto &d : a.devs) {
		if (d.fs != "ext2" && d.fs != "ext3" && d.fs != "ext4")
			Fatal("%s: file system %s is not available here", d.name.c_str(), d.fs.c_str());
		if (truncate(d.image.c_str(), 0) != 0 && errno != ENOENT)
			Fatal("cannot reset %s: %s", d.image.c_str(), strerror(errno));
		unique_fd f(open(d.image.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
		if (!f || ftruncate(f.get(), d.size_mb * 1024 * 1024) != 0)
			Fatal("cannot size %s: %s", d.image.c_str(), strerror(errno));
		f.close();
		std::vector<std::string> args = {"mke2fs", "-q", "-F", "-t", d.fs, "-m", "0",
						 "-E", "lazy_itable_init=1,lazy_journal_init=1,nodiscard"};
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
			d.loop = n;
			d.rdev = st.st_rdev;
			d.fd = std::move(lo);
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
	Mount("tmpfs", dev, "tmpfs", MS_NOSUID | MS_NOEXEC, "mode=0755,size=64m");
	struct Node {
		const char *name;
		unsigned maj, min;
	};
	for (const Node &n : {Node{"null", 1, 3}, Node{"zero", 1, 5}, Node{"full", 1, 7}, Node{"random", 1, 8},
			      Node{"urandom", 1, 9}, Node{"tty", 5, 0}}) {
		std::string p = dev + "/" + n.name;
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
	Mount("tmpfs", kernel, "tmpfs", MS_NOSUID | MS_NODEV | MS_NOEXEC, "mode=0555,size=1m");
	json_object *files = GetObject(scn, "kernel");
	if (files != nullptr) {
		json_object_object_foreach(files, name, val)
		{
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
	unique_fd fd(open(flag.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC));
	if (!fd)
		Fatal("open %s: %s", flag.c_str(), strerror(errno));
	return fd;
}

// ---------------------------------------------------------------- inside, after chroot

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
		for (const std::string &s : shown)
			covered = covered || path == s || path.rfind(s + "/", 0) == 0;
		const bool hidden = path.rfind("/tmp/", 0) == 0 || path.rfind("/run/", 0) == 0 ||
				    (stat(path.c_str(), &st) == 0 && st.st_dev != root.st_dev);
		if (covered || !hidden || stat(path.c_str(), &st) != 0)
			continue;
		if (path.find_first_of(",:\\") != std::string::npos)
			Fatal("cannot show %s inside: its path holds a character overlay options cannot carry",
			      path.c_str());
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
		Mount(d.name, v.mount, d.fs.c_str(), 0);
	}
}

void FillVolume(const Volume &v)
{
	std::string filler = v.mount + "/.fill";
	unique_fd fd(open(filler.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
	if (!fd)
		Fatal("cannot create %s: %s", filler.c_str(), strerror(errno));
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
		int64_t size = st.st_size + (avail - want);
		if (size < 0)
			Fatal("%s cannot have %lld KB free", v.mount.c_str(), static_cast<long long>(v.free_kb));
		if (size < st.st_size) {
			if (ftruncate(fd.get(), size) != 0)
				Fatal("shrink %s: %s", filler.c_str(), strerror(errno));
		} else if (fallocate(fd.get(), 0, 0, size) != 0) {
			// Out of room by the extent blocks: aim a block lower.
			if (errno != ENOSPC || fallocate(fd.get(), 0, 0, size - static_cast<int64_t>(sf.f_bsize)) != 0)
				Fatal("fill %s: %s", filler.c_str(), strerror(errno));
		}
	}
	Fatal("%s: cannot settle on %lld KB free (block size too large?)", v.mount.c_str(),
	      static_cast<long long>(v.free_kb));
}

void WriteInstalledSystem(Appliance &a, json_object *scn)
{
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

unique_fd BindSyslog()
{
	unique_fd s(socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
	if (!s)
		Fatal("socket: %s", strerror(errno));
	sockaddr_un addr{};
	addr.sun_family = AF_UNIX;
	strcpy(addr.sun_path, "/dev/log");
	unlink(addr.sun_path);
	if (bind(s.get(), reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0)
		Fatal("bind /dev/log: %s", strerror(errno));
	chmod("/dev/log", 0666);
	return s;
}

const char *FacilityName(int fac)
{
	static const char *const kNames[] = {"kern",   "user",	 "mail",   "daemon", "auth",   "syslog",
					     "lpr",    "news",	 "uucp",   "cron",   "authpriv", "ftp",
					     "ntp",    "security", "console", "solaris-cron", "local0", "local1",
					     "local2", "local3", "local4", "local5", "local6", "local7"};
	return fac >= 0 && fac < 24 ? kNames[fac] : "unknown";
}

const char *PriorityName(int pri)
{
	static const char *const kNames[] = {"emerg", "alert", "crit", "err", "warning", "notice", "info", "debug"};
	return kNames[pri & 7];
}

// One captured message as a line: "<facility>.<priority> <tag and text>",
// the timestamp dropped, a final newline removed and inner ones escaped.
std::string SyslogRecord(std::string_view msg)
{
	int prival = LOG_USER | LOG_NOTICE;
	if (msg.size() > 2 && msg[0] == '<') {
		size_t close = msg.find('>');
		if (close != std::string_view::npos && close < 5) {
			prival = atoi(std::string(msg.substr(1, close - 1)).c_str());
			msg.remove_prefix(close + 1);
		}
	}
	// "Mmm dd hh:mm:ss " as syslog(3) writes it.
	if (msg.size() >= 16 && msg[3] == ' ' && msg[6] == ' ' && msg[9] == ':' && msg[12] == ':' && msg[15] == ' ')
		msg.remove_prefix(16);
	if (!msg.empty() && msg.back() == '\n')
		msg.remove_suffix(1);
	std::string out = std::string(FacilityName(prival >> 3)) + "." + PriorityName(prival & 7) + " ";
	for (char c : msg) {
		if (c == '\n')
			out += "\\n";
		else if (c != '\0')
			out += c;
	}
	return out + "\n";
}

void DrainSyslog(int sock, int log_fd)
{
	char buf[16384];
	for (;;) {
		ssize_t n = recv(sock, buf, sizeof buf, MSG_DONTWAIT);
		if (n < 0 && errno == EINTR)
			continue;
		if (n < 0)
			return;
		std::string rec = SyslogRecord(std::string_view(buf, static_cast<size_t>(n)));
		if (write(log_fd, rec.data(), rec.size()) < 0)
			return;
	}
}

struct InstallCounter {
	long count = 0;
	std::string history;
};

void DrainCounter(int fifo, InstallCounter *c)
{
	char buf[256];
	for (;;) {
		ssize_t n = read(fifo, buf, sizeof buf);
		if (n < 0 && errno == EINTR)
			continue;
		if (n <= 0)
			return;
		for (ssize_t i = 0; i < n; ++i) {
			if (buf[i] == '1')
				++c->count;
			else if (buf[i] == '0')
				--c->count;
			c->history += buf[i];
		}
	}
}

// Copies the contents of a boot or system device into dst: from where it is
// mounted when the command left it mounted, else from a read-only mount.
void ExportDevice(const BlockDev &d, const std::string &dst)
{
	std::string mnt = std::string(kSimDir) + "/mnt";
	MkdirP(mnt, 0700);
	if (mount(d.name.c_str(), mnt.c_str(), d.fs.c_str(), MS_RDONLY, nullptr) == 0) {
		CopyTree(mnt, dst);
		umount2(mnt.c_str(), MNT_DETACH);
		return;
	}
	std::string mounts;
	vos::sim::ReadFile("/proc/self/mounts", &mounts);
	size_t pos = 0;
	while (pos < mounts.size()) {
		size_t eol = mounts.find('\n', pos);
		std::string line = mounts.substr(pos, eol - pos);
		pos = eol == std::string::npos ? mounts.size() : eol + 1;
		if (line.rfind(d.name + " ", 0) == 0) {
			size_t sp = line.find(' ', d.name.size() + 1);
			CopyTree(line.substr(d.name.size() + 1, sp - d.name.size() - 1), dst);
			return;
		}
	}
	fprintf(stderr, "vos-appliance: cannot read %s after the run: %s\n", d.name.c_str(), strerror(errno));
}

// The appliance's first process. Never returns.
[[noreturn]] void ApplianceMain(const Options &o, json_object *scn, const std::string &run, const std::string &out,
				int report_fd)
{
	prctl(PR_SET_PDEATHSIG, SIGKILL);
	if (unshare(CLONE_NEWNS | CLONE_NEWIPC) != 0)
		Fatal("unshare: %s", strerror(errno));
	Mount("none", "/", nullptr, MS_REC | MS_PRIVATE);

	Appliance a;
	a.report_fd = report_fd;
	a.run_name = fs::path(run).filename().string();
	a.work = run + "/w";
	MkdirP(a.work, 0700);
	Mount("vos-appliance", a.work, "tmpfs", MS_NOSUID | MS_NODEV, "mode=0700,size=50%");
	a.root = a.work + "/root";
	for (const char *d : {"/upper", "/work", "/root"})
		MkdirP(a.work + d, 0755);

	PlanDevices(a, scn);
	MakeFileSystems(a);
	AttachLoops(a);

	std::string opts = "lowerdir=/,upperdir=" + a.work + "/upper,workdir=" + a.work + "/work";
	Mount("overlay", a.root, "overlay", 0, opts.c_str());

	unique_fd counter_fifo = MakeProc(a, scn);
	MakeDevNodes(a);
	Mount("tmpfs", a.root + "/tmp", "tmpfs", MS_NOSUID | MS_NODEV, "mode=1777,size=50%");
	Mount("tmpfs", a.root + "/run", "tmpfs", MS_NOSUID | MS_NODEV, "mode=0755,size=64m");
	ShowProjectTree(a);

	std::string sim = a.root + kSimDir;
	MkdirP(sim, 0755);
	// The records go to the caller's directory through a descriptor
	// opened before the chroot, so no host mount shows inside.
	unique_fd out_fd(open(out.c_str(), O_DIRECTORY | O_RDONLY | O_CLOEXEC));
	if (!out_fd)
		Fatal("cannot open %s: %s", out.c_str(), strerror(errno));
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
	for (size_t i = 0; i < o.puts.size(); ++i) {
		std::string src = fs::absolute(o.puts[i].first, ec).string();
		struct stat st;
		if (stat(src.c_str(), &st) != 0)
			Fatal("--put %s: %s", src.c_str(), strerror(errno));
		std::string at = sim + "/put/" + std::to_string(i);
		if (S_ISDIR(st.st_mode))
			MkdirP(at);
		else {
			MkdirP(ParentOf(at));
			WriteFile(at, "");
		}
		Mount(src, at, nullptr, MS_BIND | MS_REC);
	}

	if (chroot(a.root.c_str()) != 0 || chdir("/") != 0)
		Fatal("chroot %s: %s", a.root.c_str(), strerror(errno));

	MountVolumes(a);
	WriteInstalledSystem(a, scn);
	for (size_t i = 0; i < o.puts.size(); ++i) {
		std::string at = std::string(kSimDir) + "/put/" + std::to_string(i);
		if (!CopyTree(at, o.puts[i].second))
			Fatal("cannot copy %s into the appliance at %s", o.puts[i].first.c_str(), o.puts[i].second.c_str());
		umount2(at.c_str(), MNT_DETACH);
	}
	fs::remove_all(std::string(kSimDir) + "/put", ec);
	InstallTools(scn);
	for (const auto &v : a.vols) {
		if (v.free_kb >= 0)
			FillVolume(v);
		if (v.readonly && mount(nullptr, v.mount.c_str(), nullptr, MS_REMOUNT | MS_RDONLY, nullptr) != 0)
			Fatal("remount %s read-only: %s", v.mount.c_str(), strerror(errno));
	}
	sync();

	std::string outdir = "/proc/self/fd/" + std::to_string(out_fd.get());
	unique_fd syslog_sock = BindSyslog();
	// In-appliance tests read the capture live from /.vos-sim/out/syslog.
	MkdirP(std::string(kSimDir) + "/out", 0755);
	unique_fd log_fd(
		open((std::string(kSimDir) + "/out/syslog").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644));
	if (!log_fd)
		Fatal("cannot create the syslog record: %s", strerror(errno));

	sigset_t chld;
	sigemptyset(&chld);
	sigaddset(&chld, SIGCHLD);
	sigprocmask(SIG_BLOCK, &chld, nullptr);
	unique_fd sigfd(signalfd(-1, &chld, SFD_CLOEXEC | SFD_NONBLOCK));
	if (!sigfd)
		Fatal("signalfd: %s", strerror(errno));

	pid_t child = fork();
	if (child < 0)
		Fatal("fork: %s", strerror(errno));
	if (child == 0) {
		sigprocmask(SIG_UNBLOCK, &chld, nullptr);
		if (chdir(o.cwd.c_str()) != 0) {
			fprintf(stderr, "vos-appliance: cannot enter %s: %s\n", o.cwd.c_str(), strerror(errno));
			_exit(kLauncherFailure);
		}
		setenv("PATH", "/usr/sbin:/usr/bin:/sbin:/bin", 1);
		setenv("HOME", "/root", 1);
		std::vector<char *> v;
		for (const auto &arg : o.argv)
			v.push_back(const_cast<char *>(arg.c_str()));
		v.push_back(nullptr);
		execvp(v[0], v.data());
		fprintf(stderr, "vos-appliance: cannot run %s: %s\n", v[0], strerror(errno));
		_exit(127);
	}

	InstallCounter counter;
	counter.count = GetInt(GetObject(scn, "kernel"), "tavo_install_flag", 0);
	timespec start;
	clock_gettime(CLOCK_MONOTONIC, &start);
	int status = 0;
	bool done = false, timed_out = false;
	while (!done) {
		pollfd p[3] = {{syslog_sock.get(), POLLIN, 0}, {counter_fifo.get(), POLLIN, 0}, {sigfd.get(), POLLIN, 0}};
		int wait_ms = 1000;
		poll(p, 3, wait_ms);
		DrainSyslog(syslog_sock.get(), log_fd.get());
		DrainCounter(counter_fifo.get(), &counter);
		signalfd_siginfo si;
		while (read(sigfd.get(), &si, sizeof si) > 0) {
		}
		// As the namespace's init this process also reaps orphans.
		pid_t r;
		int st;
		while ((r = waitpid(-1, &st, WNOHANG)) > 0)
			if (r == child) {
				status = st;
				done = true;
			}
		timespec now;
		clock_gettime(CLOCK_MONOTONIC, &now);
		if (!done && o.timeout_s > 0 && now.tv_sec - start.tv_sec >= o.timeout_s && !timed_out) {
			fprintf(stderr, "vos-appliance: command timed out after %d s, killing it\n", o.timeout_s);
			kill(child, SIGKILL);
			timed_out = true;
		}
	}
	DrainSyslog(syslog_sock.get(), log_fd.get());
	DrainCounter(counter_fifo.get(), &counter);
	sync();

	int code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
	std::string status_text = WIFEXITED(status) ? "exit " + std::to_string(WEXITSTATUS(status))
						    : "signal " + std::to_string(WTERMSIG(status));
	if (timed_out)
		status_text += " timeout";
	WriteFile(outdir + "/status", status_text + "\n");
	WriteFile(outdir + "/install_flag", std::to_string(counter.count) + "\n" + counter.history + "\n");
	std::string mounts;
	vos::sim::ReadFile("/proc/self/mounts", &mounts);
	WriteFile(outdir + "/mounts", mounts);
	CopyTree(std::string(kSimDir) + "/out/syslog", outdir + "/syslog");
	CopyTree(std::string(kSimDir) + "/calls.jsonl", outdir + "/calls.jsonl");

	std::vector<std::string> exports = {"/tmp/update.progress", "/tmp/update.message", "/var/log/tavoupdate.log",
					    "/tmp/customized_reason"};
	if (json_object *ex = GetArray(scn, "export"))
		for (size_t i = 0; i < json_object_array_length(ex); ++i)
			exports.emplace_back(json_object_get_string(json_object_array_get_idx(ex, i)));
	exports.insert(exports.end(), o.exports.begin(), o.exports.end());
	for (const auto &p : exports)
		if (!p.empty() && p[0] == '/')
			CopyTree(p, outdir + "/files" + p);
	for (const auto &d : a.devs)
		if (d.export_contents)
			ExportDevice(d, outdir + "/devices/" + fs::path(d.name).filename().string());
	fflush(stdout);
	fflush(stderr);
	_exit(code);
}

pid_t g_child = -1;

void ForwardKill(int)
{
	if (g_child > 0)
		kill(g_child, SIGKILL);
}

bool LoopReleased(int n)
{
	struct stat st;
	std::string p = "/sys/block/loop" + std::to_string(n) + "/loop/backing_file";
	return stat(p.c_str(), &st) != 0;
}

} // namespace

int main(int argc, char **argv)
{
	Options o = ParseOptions(argc, argv);
	// A relative program path means the caller's directory, not the
	// appliance's working directory.
	if (!o.argv.empty() && o.argv[0].find('/') != std::string::npos && o.argv[0][0] != '/')
		o.argv[0] = fs::absolute(o.argv[0]).string();
	std::string err;
	Json scn = BuildScenario(o, &err);
	if (!scn) {
		fprintf(stderr, "vos-appliance: %s\n", err.c_str());
		return kLauncherFailure;
	}
	if (o.print_scenario) {
		puts(json_object_to_json_string_ext(scn.get(), JSON_C_TO_STRING_PRETTY | JSON_C_TO_STRING_NOSLASHESCAPE));
		return 0;
	}
	if (geteuid() != 0) {
		fprintf(stderr, "vos-appliance: must run as root (namespaces, loop devices, mounts)\n");
		return kLauncherFailure;
	}

	char tmpl[] = "/tmp/vos-appliance.XXXXXX";
	if (mkdtemp(tmpl) == nullptr) {
		fprintf(stderr, "vos-appliance: mkdtemp: %s\n", strerror(errno));
		return kLauncherFailure;
	}
	std::string run = tmpl;
	std::string out = o.out_dir.empty() ? run + "/out" : fs::absolute(o.out_dir).string();
	std::error_code ec;
	fs::create_directories(out, ec);
	if (ec) {
		fprintf(stderr, "vos-appliance: cannot create %s: %s\n", out.c_str(), ec.message().c_str());
		fs::remove_all(run, ec);
		return kLauncherFailure;
	}

	int report[2];
	if (pipe2(report, O_CLOEXEC) != 0) {
		fprintf(stderr, "vos-appliance: %s\n", strerror(errno));
		fs::remove_all(run, ec);
		return kLauncherFailure;
	}
	fflush(stdout);
	fflush(stderr);
	struct sigaction sa{};
	sa.sa_handler = ForwardKill;
	for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT})
		sigaction(sig, &sa, nullptr);
	// A fork whose child starts a new PID namespace. Unlike unshare() this
	// leaves the launcher itself free to fork again later (sanitizer
	// runtimes do so at exit).
	g_child = static_cast<pid_t>(syscall(SYS_clone, CLONE_NEWPID | SIGCHLD, nullptr, nullptr, nullptr, nullptr));
	if (g_child == 0) {
		close(report[0]);
		for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT})
			signal(sig, SIG_DFL);
		ApplianceMain(o, scn.get(), run, out, report[1]);
	}
	close(report[1]);
	int status = 0;
	int code = kLauncherFailure;
	if (g_child > 0) {
		while (waitpid(g_child, &status, 0) < 0 && errno == EINTR) {
		}
		code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
	} else {
		fprintf(stderr, "vos-appliance: fork: %s\n", strerror(errno));
	}

	// The namespace is gone; its loop devices detach as soon as the last
	// mount on them is dropped, which the kernel finishes asynchronously.
	std::vector<int> loops;
	std::string reported;
	char buf[256];
	ssize_t n;
	while ((n = read(report[0], buf, sizeof buf)) > 0)
		reported.append(buf, static_cast<size_t>(n));
	close(report[0]);
	for (size_t pos = 0; (pos = reported.find("loop ", pos)) != std::string::npos; pos += 5)
		loops.push_back(atoi(reported.c_str() + pos + 5));
	for (int i = 0; i < 1000; ++i) {
		if (std::all_of(loops.begin(), loops.end(), LoopReleased))
			break;
		usleep(5000);
	}
	for (int l : loops)
		if (!LoopReleased(l))
			fprintf(stderr, "vos-appliance: warning: /dev/loop%d is still attached\n", l);
	// One closing line: how the command ended and where to look next.
	std::string ended;
	if (!vos::sim::ReadFile(out + "/status", &ended) || ended.empty())
		ended = code == kLauncherFailure ? "appliance not built" : "status " + std::to_string(code);
	while (!ended.empty() && ended.back() == '\n')
		ended.pop_back();
	fs::remove_all(run, ec);
	if (ec)
		fprintf(stderr, "vos-appliance: cannot remove %s: %s\n", run.c_str(), ec.message().c_str());
	if (!o.quiet) {
		if (o.out_dir.empty())
			fprintf(stderr, "vos-appliance: %s (status %d); records not kept (give -o DIR to keep them)\n",
				ended.c_str(), code);
		else
			fprintf(stderr, "vos-appliance: %s (status %d); records in %s\n", ended.c_str(), code,
				out.c_str());
	}
	return code;
}
