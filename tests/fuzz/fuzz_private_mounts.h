// A private view of the machine's file tree for fuzz targets whose code under
// test reads or writes fixed absolute paths ("/tmp/cksum.tmp", the cluster
// membership file, ...). The target process leaves the host's mount namespace
// and lays a writable overlay on /tmp and on each directory it writes beneath
// (for example /var or /etc): the host's tree stays readable under it, and
// what the target writes lives in a private tmpfs, so nothing lands on the
// host. A checkout is readable wherever it lives, and the directories the
// fuzzer keeps its results in (the working directory and the corpus
// directories of its command line) are shown from the host again, so grown
// corpora and crash inputs reach the checkout. Needs root, as the appliance
// programs do.
//
// Processes that libFuzzer starts itself (-merge=1, -fork) inherit the view;
// they must not mount again, or a parent's files in /tmp would vanish under
// them. The variable VOS_FUZZ_PRIVATE_VIEW tells them it is done.
#pragma once

#include <errno.h>
#include <fcntl.h>
#include <sched.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace fuzz {

inline void MountOrDie(const char *source, const char *target, const char *type, unsigned long flags,
		       const char *options)
{
	if (mount(source, target, type, flags, options) != 0) {
		fprintf(stderr, "fuzz: cannot mount %s on %s: %s\n", type ? type : source, target, strerror(errno));
		abort();
	}
}

// Creates every missing directory of path.
inline void MakeDirs(const std::string &path)
{
	for (size_t i = 1; i <= path.size(); i++) {
		if (i == path.size() || path[i] == '/') {
			const std::string part = path.substr(0, i);
			if (mkdir(part.c_str(), 0755) != 0 && errno != EEXIST) {
				fprintf(stderr, "fuzz: cannot create %s: %s\n", part.c_str(), strerror(errno));
				abort();
			}
		}
	}
}

// A host directory opened before the view covers it, to be shown again at
// its own path afterwards.
struct HostDir {
	std::string path;
	int fd;
};

// Whether path lies strictly beneath dir.
inline bool Beneath(const std::string &path, const std::string &dir)
{
	return path.size() > dir.size() && path.compare(0, dir.size(), dir) == 0 &&
	       (dir == "/" || path[dir.size()] == '/');
}

// The fuzzer's result directories that the covered directories would hide:
// the working directory and each directory named on the command line.
inline std::vector<HostDir> ResultDirs(int argc, char **argv, const std::vector<std::string> &covered)
{
	std::vector<const char *> candidates = {"."};
	for (int i = 1; i < argc; i++)
		if (argv[i][0] != '-')
			candidates.push_back(argv[i]);
	std::vector<HostDir> dirs;
	for (const char *candidate : candidates) {
		char *real = realpath(candidate, nullptr);
		if (!real)
			continue;
		const std::string path = real;
		free(real);
		struct stat st;
		bool hidden = false;
		for (const std::string &dir : covered)
			hidden = hidden || Beneath(path, dir);
		if (!hidden || stat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
			continue;
		const int fd = open(path.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
		if (fd == -1) {
			fprintf(stderr, "fuzz: cannot open %s: %s\n", path.c_str(), strerror(errno));
			abort();
		}
		dirs.push_back({path, fd});
	}
	return dirs;
}

// Leaves the host's mount namespace and lays a writable overlay on /tmp and
// on each directory of szWritten (for example "/var", "/etc"); the host's
// directory is the overlay's lower layer, the changes live in a private
// tmpfs. argc and argv are the fuzzer's (LLVMFuzzerInitialize's): the result
// directories they name beneath a covered directory are bound back from the
// host. Returns false when the view was made by a parent.
inline bool EnterPrivateView(int argc, char **argv, std::initializer_list<const char *> szWritten = {})
{
	if (getenv("VOS_FUZZ_PRIVATE_VIEW"))
		return false;
	if (unshare(CLONE_NEWNS) != 0) {
		fprintf(stderr, "fuzz: cannot leave the host's mount namespace (root needed): %s\n", strerror(errno));
		abort();
	}
	MountOrDie(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr);
	std::vector<std::string> covered = {"/tmp"};
	for (const char *dir : szWritten)
		covered.push_back(dir);
	// Every host directory is opened before anything covers it: the
	// overlays take them through their descriptors, whatever their paths
	// hold, and the private layers' tmpfs then goes on /tmp.
	std::vector<int> lower;
	for (const std::string &dir : covered) {
		const int fd = open(dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
		if (fd == -1) {
			fprintf(stderr, "fuzz: cannot open %s: %s\n", dir.c_str(), strerror(errno));
			abort();
		}
		lower.push_back(fd);
	}
	const std::vector<HostDir> results = ResultDirs(argc, argv, covered);
	MountOrDie("fuzz", "/tmp", "tmpfs", 0, "mode=1777");
	// /tmp last: its layers sit in the tmpfs it then covers.
	for (size_t i = covered.size(); i-- > 0;) {
		const std::string base = "/tmp/.overlay" + std::to_string(i);
		MakeDirs(base + "/upper");
		MakeDirs(base + "/work");
		const std::string options = "lowerdir=/proc/self/fd/" + std::to_string(lower[i]) + ",upperdir=" + base +
					    "/upper,workdir=" + base + "/work";
		MountOrDie("fuzz", covered[i].c_str(), "overlay", 0, options.c_str());
		close(lower[i]);
	}
	for (const HostDir &dir : results) {
		MountOrDie(("/proc/self/fd/" + std::to_string(dir.fd)).c_str(), dir.path.c_str(), nullptr,
			   MS_BIND | MS_REC, nullptr);
		close(dir.fd);
	}
	setenv("VOS_FUZZ_PRIVATE_VIEW", "1", 1);
	return true;
}

} // namespace fuzz
