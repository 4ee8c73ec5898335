// The launcher's file, mount and copy helpers, and its one way to give up.
// Every helper but CopyTree ends the appliance with Fatal() when it fails:
// an appliance that is not what the scenario says must not run the command.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>

namespace vos::launcher {

// The exit status of the launcher when the appliance could not be built.
constexpr int kLauncherFailure = 125;
// The appliance's own directory: scenario, stand-in, records of the run.
constexpr const char kSimDir[] = "/.vos-sim";

// Prints "vos-appliance: <message>" on standard error and exits with
// kLauncherFailure at once (no exit handlers: it may run in a forked child).
[[noreturn]] void Fatal(const char *fmt, ...) __attribute__((format(printf, 1, 2)));

void MkdirP(const std::string &path, mode_t mode = 0755);
// Creates or truncates path (never through a symbolic link) and writes data.
void WriteFile(const std::string &path, std::string_view data, mode_t mode = 0644);
void Mount(const std::string &src, const std::string &dst, const char *type, unsigned long flags,
	   const char *data = nullptr);
std::string ParentOf(const std::string &path);
// Copies a file, symbolic link or directory tree; false when src is missing
// or the copy failed.
bool CopyTree(const std::string &src, const std::string &dst);

} // namespace vos::launcher
