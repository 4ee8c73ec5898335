// Test API of the simulated appliance, for end-to-end tests:
//
//   vos::sim::Appliance a("x86-raid");
//   a.Set("/version/buildnumber", "25000")
//    .PutUpdate(update_dir)                 // at /volume1/@autoupdate, with updater
//    .Tool("/usr/tavo/bin/tavopkg", 0, "", {"version", "HAPackage"});
//   vos::sim::RunResult r = a.Exec({"/volume1/@autoupdate/updater"}, "/volume1/@autoupdate");
//   EXPECT_EQ(r.ExitStatus(), 0);
//   EXPECT_EQ(r.Progress(), "...");
//   EXPECT_TRUE(r.SyslogHas("Congratulations"));
//   EXPECT_EQ(r.Calls("/usr/bin/cksum").size(), 4u);
//
// An Appliance is a scenario being put together (a preset plus changes);
// each Exec builds a fresh appliance from it with build/bin/vos-appliance,
// runs one command and tears the appliance down. A RunResult holds what the
// command left behind, read from the run's record directory, which the RunResult
// removes when it goes away (set VOS_SIM_KEEP=1 to keep it; its path is then
// printed). Nothing here throws; failures to build the appliance show as
// exit status 125 with the launcher's message in Errors().
#pragma once

#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "scenario.h"

namespace vos::sim {

// Paths of the build's programs.
std::string LauncherPath();
std::string UpdaterPath();

struct SyslogLine {
	std::string facility; // "user", "daemon", "local0", ...
	std::string priority; // "err", "debug", ...
	std::string text;     // "tag[pid]: message"
};

struct ToolCall {
	std::string tool; // the path the stand-in was installed under
	std::vector<std::string> argv;
	std::string cwd;
};

class RunResult {
public:
	RunResult() = default;
	explicit RunResult(std::string dir);
	RunResult(const RunResult &) = delete;
	RunResult &operator=(const RunResult &) = delete;
	RunResult(RunResult &&other) noexcept;
	RunResult &operator=(RunResult &&other) noexcept;
	~RunResult();

	// Exit status of the command, or -1 when it ended by a signal.
	int ExitStatus() const { return exit_status_; }
	// The signal that ended the command, or 0.
	int TermSignal() const { return term_signal_; }
	bool TimedOut() const { return timed_out_; }
	// The launcher's own exit status (the command's status, 128 + signal,
	// or 125 when the appliance could not be built).
	int LauncherStatus() const { return launcher_status_; }

	// The command's standard output and error (the launcher's messages too).
	std::string Output() const;
	std::string Errors() const;

	// An exported appliance file: the update log, progress and message
	// files, "/tmp/customized_reason" and every path passed to Export.
	std::optional<std::string> File(const std::string &appliance_path) const;
	// Exact bytes of "/tmp/update.progress" ("" when it was not written).
	std::string Progress() const;
	// Lines of "/var/log/tavoupdate.log" without their newlines.
	std::vector<std::string> UpdateLog() const;
	bool UpdateLogHas(std::string_view text) const;

	std::vector<SyslogLine> Syslog() const;
	// True when a captured message contains text (and has the priority,
	// when one is given).
	bool SyslogHas(std::string_view text, std::string_view priority = {}) const;

	// A file on a boot or system partition after the run ("tavoboot2",
	// "zImage"), and the sorted relative paths of all files there.
	std::optional<std::string> DeviceFile(const std::string &device, const std::string &rel) const;
	std::vector<std::string> DeviceFiles(const std::string &device) const;

	// Calls the stand-ins recorded, in order; only those of one tool when
	// tool is given.
	std::vector<ToolCall> Calls(std::string_view tool = {}) const;

	// Install count after the run and the bytes written to the counter.
	long InstallCount() const;
	std::string InstallHistory() const;
	// "/proc/mounts" of the appliance at the end of the run.
	std::string Mounts() const;

	const std::string &Dir() const { return dir_; }

private:
	std::string Read(const std::string &rel) const;
	std::string dir_;
	int exit_status_ = -1;
	int term_signal_ = 0;
	int launcher_status_ = -1;
	bool timed_out_ = false;
	friend class Appliance;
};

class Appliance {
public:
	explicit Appliance(const std::string &preset = "x86-raid");

	// Empty when the scenario is usable; otherwise what went wrong.
	const std::string &Error() const { return error_; }

	// Merges a JSON object over the scenario (objects merge, other values
	// replace, null deletes).
	Appliance &Merge(std::string_view json);
	// Sets one value by JSON pointer ("/version/buildnumber"); value is a
	// string. SetJson takes JSON text for any other kind of value.
	Appliance &Set(const std::string &pointer, const std::string &value);
	Appliance &SetJson(const std::string &pointer, std::string_view json);

	// A file of the installed system, written before the command starts.
	Appliance &File(const std::string &path, std::string_view content, int mode = 0644);
	// A file on a boot partition or on the system partition ("tavoboot2",
	// "system") before the file system is made.
	Appliance &DeviceFile(const std::string &device, const std::string &rel, std::string_view content);

	// Adds a volume (a JSON object with "mount", "device", "size_mb",
	// "readonly", "free_kb", "location", "container", "status", "task");
	// ClearVolumes removes the preset's.
	Appliance &AddVolume(std::string_view json);
	Appliance &ClearVolumes();
	// Merges a JSON object into volume i of the list.
	Appliance &VolumeSet(size_t i, std::string_view json);

	// A stand-in at path answering with exit status and output: for exactly
	// these arguments when args is given, else for any call not matched by
	// an earlier rule. Rules added later are tried after earlier ones.
	Appliance &Tool(const std::string &path, int exit_status, std::string_view out = {},
			std::optional<std::vector<std::string>> args = std::nullopt);
	// Makes only the nth call (1 for the first) of the tool at path answer
	// with exit status and output; other calls answer as before. Tried
	// before catch-all rules, so a builtin tool (cksum) can fail once.
	Appliance &ToolOnCall(const std::string &path, int nth, int exit_status, std::string_view out = {});
	// Removes a tool (the stand-in or the host's program) from the appliance.
	Appliance &RemoveTool(const std::string &path);

	// Copies a host file or directory into the appliance before the run.
	Appliance &Put(const std::string &host_path, const std::string &appliance_path);
	// Copies an unpacked update directory into the appliance at dir, with
	// the update program built here as dir + "/updater", the way the
	// upgrade service finds it.
	Appliance &PutUpdate(const std::string &host_dir, const std::string &dir = "/volume1/@autoupdate");
	// Copies an appliance path into the run's records afterwards.
	Appliance &Export(const std::string &appliance_path);
	Appliance &Timeout(int seconds);

	// The scenario as it stands.
	std::string ScenarioJson() const;

	// Builds a fresh appliance, runs argv in cwd, tears it down.
	RunResult Exec(const std::vector<std::string> &argv, const std::string &cwd = "/") const;

private:
	json_object *Path(const std::string &pointer, bool create);
	void AddRule(const std::string &path, json_object *rule);
	Json scn_;
	std::string error_;
	std::vector<std::pair<std::string, std::string>> puts_;
	std::vector<std::string> exports_;
	int timeout_s_ = 300;
};

} // namespace vos::sim
