/*
 * Runs simulated appliances for tests and reads back what they recorded. Appliance holds a
 * resolved scenario marked complete; its builder methods edit it in place, and Exec writes it into
 * a fresh temporary directory and runs the launcher on it with the collected puts, exports and
 * timeout. Exec returns a RunResult that owns that directory and parses its records: stdout,
 * stderr, the status line, the syslog capture, the tool-call log, exported files and device files.
 * A failed builder step leaves a message in error_, which makes Exec refuse to run.
 */
#include "testbed.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <sstream>

#include "raii.hpp"

#ifndef VOS_SIM_LAUNCHER
#error "VOS_SIM_LAUNCHER must name the launcher program"
#endif
#ifndef VOS_SIM_UPDATER
#error "VOS_SIM_UPDATER must name the update program"
#endif

namespace fs = std::filesystem;

namespace vos::sim {

// Both program paths are compiled in.
std::string LauncherPath() { return VOS_SIM_LAUNCHER; }
std::string UpdaterPath() { return VOS_SIM_UPDATER; }

namespace {

// getline drops each newline; a last line without one is kept, and a trailing newline adds no
// empty line.
std::vector<std::string> SplitLines(const std::string &text)
{
	std::vector<std::string> lines;
	std::istringstream in(text);
	std::string line;
	while (std::getline(in, line))
		lines.push_back(line);
	return lines;
}

// A parse failure and a value that is not an object both give an empty Json.
Json ParseObject(std::string_view text)
{
	Json j(json_tokener_parse(std::string(text).c_str()));
	if (j && !json_object_is_type(j.get(), json_type_object))
		return {};
	return j;
}

} // namespace

// ---------------------------------------------------------------- RunResult

RunResult::RunResult(std::string dir) : dir_(std::move(dir)) {}

// Delegates to the move assignment; dir_ starts empty, so that assignment removes nothing first.
RunResult::RunResult(RunResult &&other) noexcept { *this = std::move(other); }

RunResult &RunResult::operator=(RunResult &&other) noexcept
{
	if (this != &other) {
		// The target's own records are deleted before it takes over other's directory; other is
		// left with an empty dir_, so its destructor removes nothing.
		if (!dir_.empty()) {
			std::error_code ec;
			fs::remove_all(dir_, ec);
		}
		dir_ = std::exchange(other.dir_, std::string());
		exit_status_ = other.exit_status_;
		term_signal_ = other.term_signal_;
		launcher_status_ = other.launcher_status_;
		timed_out_ = other.timed_out_;
	}
	return *this;
}

RunResult::~RunResult()
{
	if (dir_.empty())
		return;
	const char *keep = getenv("VOS_SIM_KEEP");
	// Any value but an empty string or "0" keeps the directory, e.g. "1" or "yes".
	if (keep != nullptr && *keep != '\0' && strcmp(keep, "0") != 0) {
		fprintf(stderr, "vos-sim: run records kept in %s\n", dir_.c_str());
		return;
	}
	std::error_code ec;
	fs::remove_all(dir_, ec);
}

std::string RunResult::Read(const std::string &rel) const
{
	std::string s;
	// A missing or unreadable file reads as an empty string, the same as an empty file.
	if (!dir_.empty())
		ReadFile(dir_ + "/" + rel, &s);
	return s;
}

std::string RunResult::Output() const { return Read("stdout"); }
std::string RunResult::Errors() const { return Read("stderr"); }

std::optional<std::string> RunResult::File(const std::string &appliance_path) const
{
	std::string s;
	// Exported files are mirrored under out/files at their appliance path, so only absolute paths
	// are looked up; nullopt means the file was not exported or not present.
	if (dir_.empty() || appliance_path.empty() || appliance_path[0] != '/' ||
	    !ReadFile(dir_ + "/out/files" + appliance_path, &s))
		return std::nullopt;
	return s;
}

// A missing progress file gives "".
std::string RunResult::Progress() const { return File("/tmp/update.progress").value_or(""); }

std::vector<std::string> RunResult::UpdateLog() const { return SplitLines(File("/var/log/tavoupdate.log").value_or("")); }

bool RunResult::UpdateLogHas(std::string_view text) const
{
	for (const auto &l : UpdateLog())
		if (l.find(text) != std::string::npos)
			return true;
	return false;
}

std::vector<SyslogLine> RunResult::Syslog() const
{
	std::vector<SyslogLine> out;
	for (const auto &l : SplitLines(Read("out/syslog"))) {
		size_t dot = l.find('.');
		size_t sp = l.find(' ');
		// Each line is "facility.priority text" as SyslogRecord writes it; a line with no '.'
		// before its first space is skipped. "user.notice hi" gives "user", "notice" and "hi".
		if (dot == std::string::npos || sp == std::string::npos || dot > sp)
			continue;
		out.push_back({l.substr(0, dot), l.substr(dot + 1, sp - dot - 1), l.substr(sp + 1)});
	}
	return out;
}

bool RunResult::SyslogHas(std::string_view text, std::string_view priority) const
{
	// An empty priority matches every priority.
	for (const auto &l : Syslog())
		if (l.text.find(text) != std::string::npos && (priority.empty() || l.priority == priority))
			return true;
	return false;
}

std::optional<std::string> RunResult::DeviceFile(const std::string &device, const std::string &rel) const
{
	std::string s;
	if (dir_.empty() || !ReadFile(dir_ + "/out/devices/" + device + "/" + rel, &s))
		return std::nullopt;
	return s;
}

std::vector<std::string> RunResult::DeviceFiles(const std::string &device) const
{
	std::vector<std::string> names;
	std::error_code ec;
	fs::path base = dir_ + "/out/devices/" + device;
	// Walks the device's tree with error codes, stopping at the first error with the names found
	// so far; a missing device gives an empty list. Names are relative to the device directory and
	// sorted.
	for (fs::recursive_directory_iterator it(base, ec), end; !ec && it != end; it.increment(ec))
		if (!it->is_directory())
			names.push_back(fs::relative(it->path(), base).string());
	std::sort(names.begin(), names.end());
	return names;
}

std::vector<ToolCall> RunResult::Calls(std::string_view tool) const
{
	std::vector<ToolCall> calls;
	// One JSON record per line with "tool", "cwd" and "argv"; lines that do not parse are skipped,
	// and an empty tool returns every call in log order.
	for (const auto &l : SplitLines(Read("out/calls.jsonl"))) {
		Json rec(json_tokener_parse(l.c_str()));
		if (!rec)
			continue;
		ToolCall c;
		c.tool = GetString(rec.get(), "tool");
		c.cwd = GetString(rec.get(), "cwd");
		if (json_object *argv = GetArray(rec.get(), "argv"))
			for (size_t i = 0; i < json_object_array_length(argv); ++i)
				c.argv.emplace_back(json_object_get_string(json_object_array_get_idx(argv, i)));
		if (tool.empty() || c.tool == tool)
			calls.push_back(std::move(c));
	}
	return calls;
}

long RunResult::InstallCount() const
{
	std::string s = Read("out/install_flag");
	// The first line's leading number; a missing file counts as 0.
	return s.empty() ? 0 : strtol(s.c_str(), nullptr, 10);
}

std::string RunResult::InstallHistory() const
{
	auto lines = SplitLines(Read("out/install_flag"));
	// The second line of the flag file, or "" when there is none.
	return lines.size() > 1 ? lines[1] : "";
}

std::string RunResult::Mounts() const { return Read("out/mounts"); }

// ---------------------------------------------------------------- Appliance

Appliance::Appliance(const std::string &preset)
{
	// Resolved once here and marked complete, so the launcher takes the written file as it stands
	// instead of merging it over its preset again; a bad preset leaves scn_ empty and the reason
	// in error_.
	Json doc(json_object_new_object());
	json_object_object_add(doc.get(), "preset", json_object_new_string(preset.c_str()));
	scn_ = ResolveScenario(doc.get(), preset, &error_);
	if (scn_)
		json_object_object_add(scn_.get(), "complete", json_object_new_boolean(1));
}

json_object *Appliance::Path(const std::string &pointer, bool create)
{
	// "/a/b" walks key "a" then "b"; with create set, a missing object key becomes an empty
	// object, while array elements are addressed by index and never created.
	if (!scn_ || pointer.empty() || pointer[0] != '/')
		return nullptr;
	json_object *cur = scn_.get();
	size_t pos = 1;
	while (pos <= pointer.size()) {
		size_t next = pointer.find('/', pos);
		if (next == std::string::npos)
			next = pointer.size();
		std::string key = pointer.substr(pos, next - pos);
		// "~1" is undone before "~0", so the segment "~01" becomes the key "~1" rather than "/".
		for (size_t i; (i = key.find("~1")) != std::string::npos;)
			key.replace(i, 2, "/");
		for (size_t i; (i = key.find("~0")) != std::string::npos;)
			key.replace(i, 2, "~");
		json_object *child = nullptr;
		if (json_object_is_type(cur, json_type_array)) {
			// atoi gives 0 for a non-number, so such a segment addresses element 0; an index past
			// the end gives null and the walk fails.
			child = json_object_array_get_idx(cur, static_cast<size_t>(atoi(key.c_str())));
		} else if (!json_object_object_get_ex(cur, key.c_str(), &child) || child == nullptr) {
			if (!create)
				return nullptr;
			child = json_object_new_object();
			json_object_object_add(cur, key.c_str(), child);
		}
		if (child == nullptr)
			return nullptr;
		cur = child;
		pos = next + 1;
	}
	return cur;
}

Appliance &Appliance::Merge(std::string_view json)
{
	Json part = ParseObject(json);
	// An unparsable text and a missing scenario both set error_, which later makes Exec refuse to
	// run; error_ holds only the latest message.
	if (!part || !scn_)
		error_ = "cannot merge: " + std::string(json);
	else
		MergeInto(scn_.get(), part.get());
	return *this;
}

Appliance &Appliance::SetJson(const std::string &pointer, std::string_view json)
{
	size_t slash = pointer.rfind('/');
	// The last segment is the key to set: no slash is an error, a slash at 0 sets a top-level key,
	// and otherwise the parent path is created as needed.
	json_object *parent = slash == std::string::npos ? nullptr
			      : slash == 0		 ? scn_.get()
							 : Path(pointer.substr(0, slash), true);
	Json value(json_tokener_parse(std::string(json).c_str()));
	// The text "null" parses to NULL, which is stored as a JSON null; any other text that fails to
	// parse is an error.
	if (parent == nullptr || (!value && json != "null")) {
		error_ = "cannot set " + pointer;
		return *this;
	}
	std::string key = pointer.substr(slash + 1);
	for (size_t i; (i = key.find("~1")) != std::string::npos;)
		key.replace(i, 2, "/");
	for (size_t i; (i = key.find("~0")) != std::string::npos;)
		key.replace(i, 2, "~");
	// In an array the index replaces that element or extends the array; in an object the key's old
	// value is dropped.
	if (json_object_is_type(parent, json_type_array))
		json_object_array_put_idx(parent, static_cast<size_t>(atoi(key.c_str())), value.release());
	else
		json_object_object_add(parent, key.c_str(), value.release());
	return *this;
}

Appliance &Appliance::Set(const std::string &pointer, const std::string &value)
{
	Json s(json_object_new_string_len(value.data(), static_cast<int>(value.size())));
	// The value is written as JSON string text and parsed back by SetJson, so any text, quotes and
	// newlines included, ends up as a string value.
	return SetJson(pointer, json_object_to_json_string_ext(s.get(), JSON_C_TO_STRING_PLAIN));
}

Appliance &Appliance::File(const std::string &path, std::string_view content, int mode)
{
	json_object *files = Path("/files", true);
	if (files == nullptr)
		return *this;
	json_object *entry = json_object_new_object();
	json_object_object_add(entry, "text",
			       json_object_new_string_len(content.data(), static_cast<int>(content.size())));
	char m[16];
	// The mode is stored as octal text, e.g. 0755 gives "755"; an earlier entry for the same path
	// is replaced.
	snprintf(m, sizeof m, "%o", mode);
	json_object_object_add(entry, "mode", json_object_new_string(m));
	json_object_object_add(files, path.c_str(), entry);
	return *this;
}

Appliance &Appliance::DeviceFile(const std::string &device, const std::string &rel, std::string_view content)
{
	// "system" addresses the system partition's files; any other name addresses
	// /boot/<device>/files, created when missing.
	json_object *files = device == "system" ? Path("/system/files", true) : Path("/boot/" + device + "/files", true);
	if (files == nullptr) {
		error_ = "no device " + device;
		return *this;
	}
	json_object_object_add(files, rel.c_str(),
			       json_object_new_string_len(content.data(), static_cast<int>(content.size())));
	return *this;
}

Appliance &Appliance::AddVolume(std::string_view json)
{
	Json v = ParseObject(json);
	// GetArray returns nullptr for a null object, so the lookup may run before scn_ is checked.
	json_object *vols = GetArray(scn_.get(), "volumes");
	if (!v || !scn_) {
		error_ = "bad volume: " + std::string(json);
		return *this;
	}
	if (vols == nullptr) {
		// A scenario without "volumes" gets a new array holding this volume.
		vols = json_object_new_array();
		json_object_object_add(scn_.get(), "volumes", vols);
	}
	json_object_array_add(vols, v.release());
	return *this;
}

Appliance &Appliance::ClearVolumes()
{
	if (scn_)
		json_object_object_add(scn_.get(), "volumes", json_object_new_array());
	return *this;
}

Appliance &Appliance::VolumeSet(size_t i, std::string_view json)
{
	Json part = ParseObject(json);
	json_object *vols = GetArray(scn_.get(), "volumes");
	// Only an existing index is changed, by merging the part into that volume.
	json_object *v = vols != nullptr && i < json_object_array_length(vols) ? json_object_array_get_idx(vols, i)
									       : nullptr;
	if (!part || v == nullptr)
		error_ = "cannot change volume " + std::to_string(i);
	else
		MergeInto(v, part.get());
	return *this;
}

// Takes over the caller's reference to rule; it is released on every path.
void Appliance::AddRule(const std::string &path, json_object *rule)
{
	json_object *tools = Path("/tools", true);
	if (tools == nullptr) {
		json_object_put(rule);
		return;
	}
	json_object *desc = GetObject(tools, path.c_str());
	if (desc == nullptr) {
		desc = json_object_new_object();
		json_object_object_add(tools, path.c_str(), desc);
	}
	// Adding a rule brings back a tool that RemoveTool marked absent.
	json_object_object_del(desc, "absent");
	json_object *rules = GetArray(desc, "rules");
	// Rules for given arguments or calls go before the catch-all rules, so
	// adding one after a catch-all still takes effect.
	auto specific = [](json_object *r) { return GetArray(r, "args") != nullptr || GetArray(r, "nth") != nullptr; };
	json_object *ordered = json_object_new_array();
	size_t n = rules != nullptr ? json_object_array_length(rules) : 0;
	// Two passes rebuild the list: specific rules first, then catch-alls, each kind in its old
	// order with the new rule last among its kind. Existing [C1, S1] plus a specific S2 give [S1,
	// S2, C1].
	for (int pass = 0; pass < 2; ++pass) {
		bool want_specific = pass == 0;
		for (size_t i = 0; i < n; ++i) {
			json_object *r = json_object_array_get_idx(rules, i);
			// json_object_get gives the new array its own reference, since the old array is
			// released when "rules" is replaced.
			if (specific(r) == want_specific)
				json_object_array_add(ordered, json_object_get(r));
		}
		if (specific(rule) == want_specific)
			json_object_array_add(ordered, json_object_get(rule));
	}
	json_object_put(rule);
	// Replacing "rules" releases the old array and its references.
	json_object_object_add(desc, "rules", ordered);
}

static json_object *NewRule(int exit_status, std::string_view out)
{
	json_object *rule = json_object_new_object();
	json_object_object_add(rule, "exit", json_object_new_int(exit_status));
	json_object_object_add(rule, "stdout", json_object_new_string_len(out.data(), static_cast<int>(out.size())));
	return rule;
}

Appliance &Appliance::Tool(const std::string &path, int exit_status, std::string_view out,
			   std::optional<std::vector<std::string>> args)
{
	json_object *rule = NewRule(exit_status, out);
	// Without args the rule answers every call of the tool.
	if (args) {
		json_object *a = json_object_new_array();
		for (const auto &s : *args)
			json_object_array_add(a, json_object_new_string(s.c_str()));
		json_object_object_add(rule, "args", a);
	}
	AddRule(path, rule);
	return *this;
}

Appliance &Appliance::ToolOnCall(const std::string &path, int nth, int exit_status, std::string_view out)
{
	json_object *rule = NewRule(exit_status, out);
	json_object *calls = json_object_new_array();
	// nth holds the single call number this rule answers.
	json_object_array_add(calls, json_object_new_int(nth));
	json_object_object_add(rule, "nth", calls);
	AddRule(path, rule);
	return *this;
}

Appliance &Appliance::RemoveTool(const std::string &path)
{
	json_object *tools = Path("/tools", true);
	if (tools != nullptr) {
		// Replaces the tool's whole description, so any rules it had are dropped.
		json_object *desc = json_object_new_object();
		json_object_object_add(desc, "absent", json_object_new_boolean(1));
		json_object_object_add(tools, path.c_str(), desc);
	}
	return *this;
}

Appliance &Appliance::Put(const std::string &host_path, const std::string &appliance_path)
{
	puts_.emplace_back(host_path, appliance_path);
	return *this;
}

Appliance &Appliance::PutUpdate(const std::string &host_dir, const std::string &dir)
{
	puts_.emplace_back(host_dir, dir);
	// The update directory, and the updater program placed inside it as "updater".
	puts_.emplace_back(UpdaterPath(), dir + "/updater");
	return *this;
}

Appliance &Appliance::Export(const std::string &appliance_path)
{
	exports_.push_back(appliance_path);
	return *this;
}

Appliance &Appliance::Timeout(int seconds)
{
	timeout_s_ = seconds;
	return *this;
}

std::string Appliance::ScenarioJson() const
{
	return scn_ ? json_object_to_json_string_ext(scn_.get(), JSON_C_TO_STRING_PRETTY | JSON_C_TO_STRING_NOSLASHESCAPE)
		    : "";
}

RunResult Appliance::Exec(const std::vector<std::string> &argv, const std::string &cwd) const
{
	char tmpl[] = "/tmp/vos-testbed.XXXXXX";
	if (mkdtemp(tmpl) == nullptr)
		return RunResult();
	RunResult run(tmpl);
	// 125 stands until the launcher reports, the launcher's status for an appliance that could not
	// be built.
	run.launcher_status_ = 125;
	// Appends the reason to the run's stderr record, where Errors() shows it, and hands the run
	// back.
	auto fail = [&](const std::string &why) {
		FILE *f = fopen((run.dir_ + "/stderr").c_str(), "a");
		if (f != nullptr) {
			fprintf(f, "vos-sim: %s\n", why.c_str());
			fclose(f);
		}
		return std::move(run);
	};
	if (!error_.empty() || !scn_)
		return fail("bad scenario: " + error_);
	std::string scenario = run.dir_ + "/scenario.json";
	if (json_object_to_file_ext(scenario.c_str(), scn_.get(), JSON_C_TO_STRING_PRETTY) != 0)
		return fail("cannot write " + scenario);

	// -q: the run's records are read here, and standard error stays the
	// command's own (with the launcher's messages when something fails).
	std::vector<std::string> args = {LauncherPath(), "-q", "-s", scenario, "-o", run.dir_ + "/out", "-C", cwd,
					 "-t", std::to_string(timeout_s_)};
	for (const auto &[host, at] : puts_) {
		args.push_back("-P");
		// Host paths are made absolute here, against the test's working directory.
		args.push_back(fs::absolute(host).string() + "=" + at);
	}
	for (const auto &e : exports_) {
		args.push_back("-e");
		args.push_back(e);
	}
	args.push_back("--");
	// "--" keeps the command's own options away from the launcher's parser.
	args.insert(args.end(), argv.begin(), argv.end());

	// Everything the child needs is made before the fork: tests run several
	// appliances from threads, and a child that allocated could find the
	// allocator's lock held by a thread that does not exist in it (the
	// sanitizers' allocators hang there for good).
	const std::string outPath = run.dir_ + "/stdout", errPath = run.dir_ + "/stderr";
	std::vector<char *> v;
	for (auto &a : args)
		v.push_back(a.data());
	v.push_back(nullptr);
	pid_t pid = fork();
	if (pid < 0)
		return fail(std::string("fork: ") + strerror(errno));
	if (pid == 0) {
		int out = open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
		int err = open(errPath.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
		// Standard input comes from /dev/null, so the command never reads the test's input.
		int in = open("/dev/null", O_RDONLY);
		// _exit skips the atexit handlers and stdio flushes of the parent's copied state; 125 is
		// the can't-build status.
		if (out < 0 || err < 0 || in < 0)
			_exit(125);
		dup2(in, 0);
		dup2(out, 1);
		dup2(err, 2);
		execv(v[0], v.data());
		_exit(125);
	}
	int status = 0;
	// Retries when a signal interrupts the wait; any other error ends the run as a failure.
	while (waitpid(pid, &status, 0) < 0)
		if (errno != EINTR)
			return fail("waitpid failed");
	// A killed launcher reads as 128 + signal, the same form the launcher uses for its command.
	run.launcher_status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);

	std::string st = run.Read("out/status");
	int n = 0;
	// out/status holds "exit N", "signal N" or text containing "timeout"; with neither number
	// form, e.g. no status file, exit_status_ falls back to the launcher's status. "signal 9"
	// gives exit_status_ -1 and term_signal_ 9.
	if (sscanf(st.c_str(), "exit %d", &n) == 1) {
		run.exit_status_ = n;
	} else if (sscanf(st.c_str(), "signal %d", &n) == 1) {
		run.exit_status_ = -1;
		run.term_signal_ = n;
	} else {
		run.exit_status_ = run.launcher_status_;
	}
	run.timed_out_ = st.find("timeout") != std::string::npos;
	return run;
}

} // namespace vos::sim
