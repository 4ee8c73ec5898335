// Builds the simulated appliance in the appliance's first process: block
// devices on loop devices, an overlay of the host root, /proc with the
// appliance's kernel files, /dev, /tmp, /run, volumes, the installed
// system's files and the stand-in tools, then chroots into it. Everything
// lives on a private tmpfs and in private namespaces, so the host keeps none
// of it once that process ends.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include <json-c/json.h>

#include "raii.hpp"

namespace vos::launcher {

// A block device of the appliance: an image file on the run's tmpfs,
// formatted with mke2fs and attached to a loop device.
struct BlockDev {
	std::string name;  // appliance path, e.g. "/dev/tavoboot2"
	std::string fs;	   // "ext2" or "ext4"
	int64_t size_mb = 0;
	std::string image; // image file on the run's tmpfs
	std::string stage; // directory mke2fs fills the file system from, or empty
	bool export_contents = false;
	int loop = -1;
	dev_t rdev = 0;
	klibc::unique_fd fd; // keeps the loop device attached until the appliance ends
};

// A data volume: a device of the list mounted at its mount point, with the
// columns the volume table gives it.
struct Volume {
	size_t dev;	 // index into the device list
	std::string mount;
	bool readonly = false;
	int64_t free_kb = -1;
	std::string status, task, location, container;
};

// An appliance being built, then running.
struct Appliance {
	std::string work;  // private tmpfs
	std::string root;  // overlay mount, the appliance's "/"
	std::vector<BlockDev> devs;
	std::vector<Volume> vols;
	std::string run_name; // "vos-appliance.XXXXXX"
	int report_fd = -1;
	// The install counter's FIFO (/proc/sys/kernel/tavo_install_flag), read
	// by this process.
	klibc::unique_fd counter_fifo;
	// The caller's record directory, opened before the chroot.
	klibc::unique_fd out_fd;
};

// Builds the appliance that scn describes in a, in the calling process (the
// first of a new PID namespace), after moving it into private mount and IPC
// namespaces; copies each puts entry (host path, appliance path) in, and
// chroots into the appliance. The run directory run holds the private tmpfs;
// out is the host directory for the records; every loop device attached is
// reported on report_fd as "loop N\n". Ends the process with Fatal() on any
// failure.
void BuildAppliance(Appliance &a, json_object *scn, const std::vector<std::pair<std::string, std::string>> &puts,
		    const std::string &run, const std::string &out, int report_fd);

// The install counter as the appliance's kernel keeps it: each "1" written to
// its file raises the count, each "0" lowers it; history holds every byte.
struct InstallCounter {
	long count = 0;
	std::string history;
};

// Reads what was written to the counter's FIFO since the last call.
void DrainCounter(int fifo, InstallCounter *c);

} // namespace vos::launcher
