// vos-standin: one program installed in the simulated appliance under the
// path of every appliance tool this machine does not have (cksum, sfdisk,
// tavopkg, tavoha, crm_node, the cluster tools, insmod, rmmod, the BIOS
// flash tool, ...).
//
// Each run appends one JSON line {"tool", "argv", "cwd"} to
// /.vos-sim/calls.jsonl and then answers as the scenario's "tools" entry
// for its path says: the first rule whose "args" equal the arguments (or
// whose "args_prefix" starts them, or that names no arguments), and whose
// "nth" list, when present, holds the number of this call of the tool
// (1 for the first), gives the output ("stdout", "stderr") and the exit
// status ("exit"). When no rule
// matches, cksum and sfdisk behave as the appliance's tools do for the
// calls the update program makes; every other tool succeeds silently.

#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "raii.hpp"
#include "scenario.h"

using vos::sim::GetArray;
using vos::sim::GetBool;
using vos::sim::GetInt;
using vos::sim::GetObject;
using vos::sim::GetString;
using vos::sim::Json;

namespace {

constexpr const char kScenario[] = "/.vos-sim/scenario.json";
constexpr const char kCalls[] = "/.vos-sim/calls.jsonl";

void WriteAll(int fd, std::string_view s)
{
	while (!s.empty()) {
		ssize_t n = write(fd, s.data(), s.size());
		if (n < 0 && errno == EINTR)
			continue;
		if (n <= 0)
			return;
		s.remove_prefix(static_cast<size_t>(n));
	}
}

// The scenario key this program was installed under: the configured path
// that resolves to the running executable.
std::string Identify(json_object *tools)
{
	char exe[PATH_MAX];
	ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
	if (n <= 0)
		return "?";
	exe[n] = '\0';
	if (tools != nullptr) {
		json_object_object_foreach(tools, key, val)
		{
			(void)val;
			char resolved[PATH_MAX];
			if (realpath(key, resolved) != nullptr && strcmp(resolved, exe) == 0)
				return key;
		}
	}
	return exe;
}

// How many calls of this tool were recorded before this one.
int EarlierCalls(const std::string &tool)
{
	std::string log;
	if (!vos::sim::ReadFile(kCalls, &log))
		return 0;
	Json name(json_object_new_string(tool.c_str()));
	std::string needle = std::string("{\"tool\":") +
			     json_object_to_json_string_ext(name.get(), JSON_C_TO_STRING_PLAIN | JSON_C_TO_STRING_NOSLASHESCAPE) + ",";
	int n = 0;
	for (size_t pos = 0; (pos = log.find(needle, pos)) != std::string::npos; pos += needle.size())
		if (pos == 0 || log[pos - 1] == '\n')
			++n;
	return n;
}

void Record(const std::string &tool, int argc, char **argv)
{
	Json rec(json_object_new_object());
	json_object_object_add(rec.get(), "tool", json_object_new_string(tool.c_str()));
	json_object *args = json_object_new_array();
	for (int i = 0; i < argc; ++i)
		json_object_array_add(args, json_object_new_string(argv[i]));
	json_object_object_add(rec.get(), "argv", args);
	char cwd[PATH_MAX];
	json_object_object_add(rec.get(), "cwd", json_object_new_string(getcwd(cwd, sizeof cwd) ? cwd : "?"));
	std::string line = json_object_to_json_string_ext(rec.get(), JSON_C_TO_STRING_PLAIN | JSON_C_TO_STRING_NOSLASHESCAPE);
	line += '\n';
	// One write on an O_APPEND descriptor keeps concurrent records whole.
	klibc::unique_fd fd(open(kCalls, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644));
	if (fd)
		WriteAll(fd.get(), line);
}

bool ArgsMatch(json_object *want, int argc, char **argv, bool prefix)
{
	size_t n = json_object_array_length(want);
	size_t have = static_cast<size_t>(argc - 1);
	if (prefix ? n > have : n != have)
		return false;
	for (size_t i = 0; i < n; ++i)
		if (strcmp(json_object_get_string(json_object_array_get_idx(want, i)), argv[i + 1]) != 0)
			return false;
	return true;
}

bool NthMatches(json_object *nth, int call)
{
	for (size_t i = 0; i < json_object_array_length(nth); ++i)
		if (json_object_get_int(json_object_array_get_idx(nth, i)) == call)
			return true;
	return false;
}

json_object *FindRule(json_object *desc, int argc, char **argv, int call)
{
	if (desc == nullptr)
		return nullptr;
	json_object *rules = GetArray(desc, "rules");
	if (rules == nullptr)
		return nullptr;
	for (size_t i = 0; i < json_object_array_length(rules); ++i) {
		json_object *r = json_object_array_get_idx(rules, i);
		json_object *args = GetArray(r, "args");
		json_object *prefix = GetArray(r, "args_prefix");
		if (args != nullptr && !ArgsMatch(args, argc, argv, false))
			continue;
		if (prefix != nullptr && !ArgsMatch(prefix, argc, argv, true))
			continue;
		json_object *nth = GetArray(r, "nth");
		if (nth != nullptr && !NthMatches(nth, call))
			continue;
		return r;
	}
	return nullptr;
}

// BSD cksum with "-o 3": the zlib-style CRC-32 and the size, "CRC SIZE NAME".
int Cksum(int argc, char **argv)
{
	int i = 1;
	if (i + 1 < argc && strcmp(argv[i], "-o") == 0) {
		if (strcmp(argv[i + 1], "3") != 0) {
			fprintf(stderr, "cksum: only -o 3 is provided here\n");
			return 1;
		}
		i += 2;
	}
	if (i >= argc) {
		std::string data;
		char buf[65536];
		ssize_t n;
		while ((n = read(STDIN_FILENO, buf, sizeof buf)) > 0)
			data.append(buf, static_cast<size_t>(n));
		printf("%u %zu\n", vos::sim::Crc32(data), data.size());
		return 0;
	}
	int rc = 0;
	for (; i < argc; ++i) {
		std::string data;
		if (!vos::sim::ReadFile(argv[i], &data)) {
			fprintf(stderr, "cksum: %s: %s\n", argv[i], strerror(errno));
			rc = 1;
			continue;
		}
		printf("%u %zu %s\n", vos::sim::Crc32(data), data.size(), argv[i]);
	}
	// As the real tool, a line that cannot be written is a failure.
	if (fflush(stdout) != 0 || ferror(stdout)) {
		fprintf(stderr, "cksum: write error: %s\n", strerror(errno));
		return 1;
	}
	return rc;
}

// "sfdisk -l -uS -N<n> <disk>": the partition's line from the scenario's
// "sfdisk" table: "<disk><n> start end size type Linux".
int Sfdisk(json_object *scn, int argc, char **argv)
{
	bool list = false, sectors = false;
	int part = 0;
	const char *disk = nullptr;
	for (int i = 1; i < argc; ++i) {
		if (strcmp(argv[i], "-l") == 0)
			list = true;
		else if (strcmp(argv[i], "-uS") == 0)
			sectors = true;
		else if (strncmp(argv[i], "-N", 2) == 0)
			part = atoi(argv[i] + 2);
		else if (argv[i][0] != '-')
			disk = argv[i];
	}
	if (!list || !sectors || part <= 0 || disk == nullptr) {
		fprintf(stderr, "sfdisk: only -l -uS -N<n> <disk> is provided here\n");
		return 1;
	}
	json_object *p = GetObject(GetObject(GetObject(scn, "sfdisk"), disk), std::to_string(part).c_str());
	if (p == nullptr) {
		fprintf(stderr, "sfdisk: %s: no partition %d\n", disk, part);
		return 1;
	}
	long long start = GetInt(p, "start", 0), size = GetInt(p, "size", 0);
	printf("%s%d %lld %lld %lld %s Linux\n", disk, part, start, size > 0 ? start + size - 1 : start, size,
	       GetString(p, "type", "83").c_str());
	return 0;
}

} // namespace

// In sanitizer builds: the stand-ins are short-lived test tools, and the
// updater starts most of them with an environment reduced to PATH, so the
// leak check's own setting from the test never reaches them. Under a tracer
// that follows the updater's children (the fault campaigns) the leak check
// cannot run at all and would fail the tool; leaks of a tool that exits at
// once tell nothing. Ignored in other builds.
extern "C" const char *__lsan_default_options() { return "detect_leaks=0"; }

int main(int argc, char **argv)
{
	Json scn(json_object_from_file(kScenario));
	json_object *tools = GetObject(scn.get(), "tools");
	std::string tool = Identify(tools);
	int call = EarlierCalls(tool) + 1;
	Record(tool, argc, argv);

	json_object *desc = GetObject(tools, tool.c_str());
	if (json_object *rule = FindRule(desc, argc, argv, call)) {
		WriteAll(STDOUT_FILENO, GetString(rule, "stdout"));
		WriteAll(STDERR_FILENO, GetString(rule, "stderr"));
		return static_cast<int>(GetInt(rule, "exit", 0));
	}
	if (GetBool(desc, "builtin", true)) {
		std::string base = tool.substr(tool.rfind('/') + 1);
		if (base == "cksum")
			return Cksum(argc, argv);
		if (base == "sfdisk")
			return Sfdisk(scn.get(), argc, argv);
	}
	return static_cast<int>(GetInt(desc, "exit", 0));
}
