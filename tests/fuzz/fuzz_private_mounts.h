// A private view of the machine's file tree for fuzz targets whose code under
// test reads or writes fixed absolute paths ("/tmp/cksum.tmp", the cluster
// membership file, ...). The target process leaves the host's mount namespace
// and puts fresh tmpfs file systems (or overlays) where it needs to write, so
// nothing it does lands on the host; the host's /tmp stays readable beneath a
// private layer. Needs root, as the appliance programs do.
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

// Leaves the host's mount namespace and mounts a fresh tmpfs on /tmp, plus one
// on each directory of szTmpfsDirs (for example "/var"), and a writable
// overlay on each directory of szOverlayDirs (for example "/etc") whose changes
// live in the private /tmp. Returns false when the view was made by a parent.
inline bool EnterPrivateView(std::initializer_list<const char *> szTmpfsDirs = {},
			     std::initializer_list<const char *> szOverlayDirs = {})
{
	if (getenv("VOS_FUZZ_PRIVATE_VIEW"))
		return false;
	if (unshare(CLONE_NEWNS) != 0) {
		fprintf(stderr, "fuzz: cannot leave the host's mount namespace (root needed): %s\n", strerror(errno));
		abort();
	}
	MountOrDie(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr);
	// The host's /tmp stays readable through an overlay whose changes live
	// in a private tmpfs: a checkout (and its corpus) under /tmp is still
	// there, and nothing the target writes in /tmp reaches the host.
	const int fdHostTmp = open("/tmp", O_PATH | O_DIRECTORY | O_CLOEXEC);
	if (fdHostTmp == -1) {
		fprintf(stderr, "fuzz: cannot open /tmp: %s\n", strerror(errno));
		abort();
	}
	MountOrDie("fuzz", "/tmp", "tmpfs", 0, "mode=1777");
	for (const char *dir : szTmpfsDirs)
		MountOrDie("fuzz", dir, "tmpfs", 0, "mode=0755");
	int n = 0;
	auto overlay = [&n](const std::string &lower, const char *target) {
		const std::string base = "/tmp/.overlay" + std::to_string(n++);
		MakeDirs(base + "/upper");
		MakeDirs(base + "/work");
		const std::string options = "lowerdir=" + lower + ",upperdir=" + base + "/upper,workdir=" + base + "/work";
		MountOrDie("fuzz", target, "overlay", 0, options.c_str());
	};
	for (const char *dir : szOverlayDirs)
		overlay(dir, dir);
	// Last: its layers sit in the tmpfs it then covers.
	overlay("/proc/self/fd/" + std::to_string(fdHostTmp), "/tmp");
	close(fdHostTmp);
	setenv("VOS_FUZZ_PRIVATE_VIEW", "1", 1);
	return true;
}

} // namespace fuzz
