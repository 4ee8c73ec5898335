// A key lookup in a 100,000-line key-value file: KLIBCFileGetKeyValue against
// starting "grep -m1" for the same key, as a shell script would look it up.
// The argument is the line the key stands on. The counter cpu_us is the
// processor time (user and system) of one lookup: this process's for the
// library call, the grep child's (from wait4) for grep. grep's figure for the
// last line less its figure for the first is its scan of the file without
// its process start, which scripts/bench.sh sets against the library's.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <spawn.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "klibc.h"

extern char **environ;

namespace {

constexpr int kLines = 100000;

// The file, written once: settings-like lines with a comment every so often.
// Its name is kept in a plain array, still there when the exit handler runs.
const char *ConfigFile()
{
	static char szPath[] = "/tmp/kv_lookup_bench.XXXXXX";
	static bool written = false;
	if (!written) {
		int fd = mkstemp(szPath);
		if (fd < 0)
			abort();
		FILE *fp = fdopen(fd, "w");
		for (int i = 0; i < kLines; ++i) {
			if (i % 50 == 0)
				fprintf(fp, "# section %d\n", i / 50);
			else
				fprintf(fp, "setting_key_%06d=\"value number %d\"\n", i, i);
		}
		fclose(fp);
		atexit([] { unlink(szPath); });
		written = true;
	}
	return szPath;
}

double CpuUs(const struct rusage &ru)
{
	return (ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) * 1e6 + ru.ru_utime.tv_usec + ru.ru_stime.tv_usec;
}

std::string KeyAt(int line) { return "setting_key_" + std::to_string(1000000 + line).substr(1); }

void BM_KLIBCFileGetKeyValue(benchmark::State &state)
{
	const char *path = ConfigFile();
	std::string key = KeyAt(static_cast<int>(state.range(0)));
	char buf[128];
	struct rusage before, after;
	getrusage(RUSAGE_SELF, &before);
	for (auto _ : state) {
		int n = KLIBCFileGetKeyValue(path, key.c_str(), buf, sizeof(buf), 0);
		if (n <= 0) {
			state.SkipWithError("key not found");
			break;
		}
		benchmark::DoNotOptimize(buf);
	}
	getrusage(RUSAGE_SELF, &after);
	state.counters["cpu_us"] = benchmark::Counter(CpuUs(after) - CpuUs(before), benchmark::Counter::kAvgIterations);
}

void BM_GrepM1(benchmark::State &state)
{
	const char *path = ConfigFile();
	std::string pattern = KeyAt(static_cast<int>(state.range(0))) + "=";
	posix_spawn_file_actions_t actions;
	posix_spawn_file_actions_init(&actions);
	posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
	const char *argv[] = {"grep", "-m1", "-e", pattern.c_str(), path, nullptr};
	double cpuUs = 0;
	for (auto _ : state) {
		pid_t pid;
		int status;
		struct rusage ru;
		if (posix_spawn(&pid, "/bin/grep", &actions, nullptr, const_cast<char **>(argv), environ) != 0 ||
		    wait4(pid, &status, 0, &ru) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
			state.SkipWithError("grep did not find the key");
			break;
		}
		cpuUs += CpuUs(ru);
	}
	state.counters["cpu_us"] = benchmark::Counter(cpuUs, benchmark::Counter::kAvgIterations);
	posix_spawn_file_actions_destroy(&actions);
}

} // namespace

BENCHMARK(BM_KLIBCFileGetKeyValue)->Arg(1)->Arg(kLines / 2 + 1)->Arg(kLines - 1)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_GrepM1)->Arg(1)->Arg(kLines / 2 + 1)->Arg(kLines - 1)->Unit(benchmark::kMicrosecond);

BENCHMARK_MAIN();
