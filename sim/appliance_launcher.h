// Runs one command inside a throwaway simulated appliance.
//
// The launcher (the calling process) makes a run directory under /tmp and
// starts the appliance's first process in new PID, mount and IPC
// namespaces. That process builds the appliance (appliance_builder.h),
// starts the command, receives syslog (syslog_receiver.h) and the install
// counter, and after the command ends copies the records the caller asked
// for into the output directory (appliance_export.h). When that first
// process ends, for whatever reason, the kernel kills everything left in the
// appliance and drops its mounts and semaphores; the launcher waits until the
// loop devices are released and removes the run directory. Nothing outside
// the run directory (and the caller's output directory) is ever written on
// the host.
#pragma once

#include <json-c/json.h>

#include "appliance_options.h"

namespace vos::launcher {

// Runs o.argv in an appliance built from scn; returns the command's exit
// status (128 + signal when it was killed), or kLauncherFailure when the
// appliance could not be built. Prints the closing line unless o.quiet.
// Needs root.
int Launch(const Options &o, json_object *scn);

} // namespace vos::launcher
