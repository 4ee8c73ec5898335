// The records of a run, copied out of the appliance after the command ended
// into the caller's directory (reached through a descriptor opened before
// the chroot, as "/proc/self/fd/N").
#pragma once

#include <string>
#include <vector>

#include <json-c/json.h>

#include "appliance_builder.h"

namespace vos::launcher {

// Writes into outdir: status (how the command ended: its wait status and
// whether the time limit killed it), install_flag (counter), mounts, syslog,
// calls.jsonl, files/<path> for the updater's reporting files, the
// scenario's "export" paths and extra_exports, and devices/<name>/ with the
// contents of every boot and system device.
void ExportRecords(const std::string &outdir, int status, bool timed_out, const InstallCounter &counter,
		   json_object *scn, const std::vector<std::string> &extra_exports, const std::vector<BlockDev> &devs);

} // namespace vos::launcher
