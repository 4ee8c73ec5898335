// The write watch of "vos-campaign reap": every call of a command and of
// everything it starts that can change a name or a file's contents is
// recorded with the path it acts on, whoever traces the command. Optionally,
// the first read or write of each process running a chosen program fails.
//
// The watch is a seccomp filter installed in the command's process before it
// starts the command; the kernel hands each matching call to a watcher
// thread of the reaper (a user notification), which reads the path from the
// caller, resolves it against the caller's working directory or directory
// descriptor, records it and lets the call go on (or fails it). Unlike a
// tracer it follows every child without being one, so it runs beside strace
// and its fault injection.
#pragma once

#include <map>
#include <string>
#include <vector>

namespace vos::campaign {

// What the loader, the C library and the test bed read and write on their
// own (libraries, locale and system files, kernel files, the stand-ins'
// records): failing those is not a failure of a program's own work.
inline bool FaultSkipped(const std::string &target)
{
	for (const char *p : {"/lib", "/usr/lib", "/usr/share/", "/etc/", "/proc/", "/sys/", "/.vos-sim/", "/dev/null"})
		if (target.rfind(p, 0) == 0)
			return true;
	return false;
}

// The first call of kind call ("read", "write", or "open": an open that
// creates or may write) of each process whose program (the base name of the
// path it was started by, at most 15 characters, as /proc/PID/comm gives it)
// is program fails with error. Calls on what the loader, the C
// library and the test bed use on their own (FaultSkipped) are not counted.
struct ChildFault {
	std::string program;
	std::string call;
	int error = 0;
	bool Parse(const std::string &point); // the fault point "PROGRAM:CALL:ERRNO-NAME"
};

class WriteWatch {
public:
	// Records go to path; fault, when its program is not empty, is injected.
	WriteWatch(const std::string &path, const ChildFault &fault);
	~WriteWatch();
	WriteWatch(const WriteWatch &) = delete;
	WriteWatch &operator=(const WriteWatch &) = delete;

	// In the child, before it execs the command: installs the filter and
	// hands its descriptor to the watcher over sock. False on failure
	// (errno set).
	bool InstallInChild(int sock);
	// In the reaper, after the fork: receives the descriptor and starts
	// the watcher thread. False on failure.
	bool StartInParent(int sock);
	// Once every watched process is gone: waits for the watcher.
	void Finish();

private:
	struct Impl;
	Impl *impl_;
};

// A listing of trees as a second line beside the watch: what a run added,
// removed or changed in them shows even if it went by a call the watch does
// not know. Mounts below the trees are listed too (an overlay gives its
// files the device of the layer they lie in, so a walk that stays on one
// device would miss the files a run adds).
class TreeListing {
public:
	explicit TreeListing(const std::vector<std::string> &roots);
	// One line per difference from before, "new PATH", "gone PATH" or
	// "changed PATH" (a file's or link's type, size, inode, owner, mode,
	// modification or change time; a directory's own times change with
	// its entries and are not compared).
	std::string ChangesSince(const TreeListing &before) const;

private:
	struct Entry {
		unsigned mode = 0, uid = 0, gid = 0;
		unsigned long long ino = 0, size = 0;
		long long mtimeNs = 0, ctimeNs = 0;
		bool operator==(const Entry &) const = default;
	};
	std::map<std::string, Entry> entries_;
};

} // namespace vos::campaign
