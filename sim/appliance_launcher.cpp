// Runs one command inside a throwaway simulated appliance (appliance_launcher.h).
#include "appliance_launcher.h"

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/signalfd.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "appliance_builder.h"
#include "appliance_export.h"
#include "appliance_fs.h"
#include "raii.hpp"
#include "scenario.h"
#include "syslog_receiver.h"

namespace fs = std::filesystem;
using klibc::unique_fd;
using vos::sim::GetInt;
using vos::sim::GetObject;

namespace vos::launcher {
namespace {

// Starts the command in a child, in its working directory, with SIGCHLD
// (blocked here for the signalfd) unblocked again.
pid_t StartCommand(const Options &o, const sigset_t &chld)
{
	pid_t child = fork();
	if (child < 0)
		Fatal("fork: %s", strerror(errno));
	if (child == 0) {
		sigprocmask(SIG_UNBLOCK, &chld, nullptr);
		if (chdir(o.cwd.c_str()) != 0) {
			fprintf(stderr, "vos-appliance: cannot enter %s: %s\n", o.cwd.c_str(), strerror(errno));
			_exit(kLauncherFailure);
		}
		setenv("PATH", "/usr/sbin:/usr/bin:/sbin:/bin", 1);
		setenv("HOME", "/root", 1);
		std::vector<char *> v;
		for (const auto &arg : o.argv)
			v.push_back(const_cast<char *>(arg.c_str()));
		v.push_back(nullptr);
		execvp(v[0], v.data());
		fprintf(stderr, "vos-appliance: cannot run %s: %s\n", v[0], strerror(errno));
		_exit(127);
	}
	return child;
}

struct CommandEnd {
	int status = 0; // wait status
	bool timed_out = false;
};

// Records syslog and the install counter until the command ends, killing it
// once the time limit has passed.
CommandEnd WatchCommand(const Options &o, pid_t child, int sigfd, SyslogReceiver &receiver, int counter_fifo,
			InstallCounter *counter)
{
	timespec start;
	clock_gettime(CLOCK_MONOTONIC, &start);
	CommandEnd end;
	bool done = false;
	while (!done) {
		pollfd p[3] = {{receiver.fd(), POLLIN, 0}, {counter_fifo, POLLIN, 0}, {sigfd, POLLIN, 0}};
		int wait_ms = 1000;
		poll(p, 3, wait_ms);
		receiver.Drain();
		DrainCounter(counter_fifo, counter);
		signalfd_siginfo si;
		while (read(sigfd, &si, sizeof si) > 0) {
		}
		// As the namespace's init this process also reaps orphans.
		pid_t r;
		int st;
		while ((r = waitpid(-1, &st, WNOHANG)) > 0)
			if (r == child) {
				end.status = st;
				done = true;
			}
		timespec now;
		clock_gettime(CLOCK_MONOTONIC, &now);
		if (!done && o.timeout_s > 0 && now.tv_sec - start.tv_sec >= o.timeout_s && !end.timed_out) {
			fprintf(stderr, "vos-appliance: command timed out after %d s, killing it\n", o.timeout_s);
			kill(child, SIGKILL);
			end.timed_out = true;
		}
	}
	receiver.Drain();
	DrainCounter(counter_fifo, counter);
	return end;
}

// The appliance's first process: builds the appliance, runs the command and
// exports the records. Never returns.
[[noreturn]] void ApplianceMain(const Options &o, json_object *scn, const std::string &run, const std::string &out,
				int report_fd)
{
	prctl(PR_SET_PDEATHSIG, SIGKILL);
	Appliance a;
	BuildAppliance(a, scn, o.puts, run, out, report_fd);

	std::string outdir = "/proc/self/fd/" + std::to_string(a.out_fd.get());
	SyslogReceiver receiver;
	receiver.Open();

	sigset_t chld;
	sigemptyset(&chld);
	sigaddset(&chld, SIGCHLD);
	sigprocmask(SIG_BLOCK, &chld, nullptr);
	unique_fd sigfd(signalfd(-1, &chld, SFD_CLOEXEC | SFD_NONBLOCK));
	if (!sigfd)
		Fatal("signalfd: %s", strerror(errno));

	pid_t child = StartCommand(o, chld);
	InstallCounter counter;
	counter.count = GetInt(GetObject(scn, "kernel"), "tavo_install_flag", 0);
	CommandEnd end = WatchCommand(o, child, sigfd.get(), receiver, a.counter_fifo.get(), &counter);
	sync();

	int code = WIFEXITED(end.status) ? WEXITSTATUS(end.status) : 128 + WTERMSIG(end.status);
	ExportRecords(outdir, end.status, end.timed_out, counter, scn, o.exports, a.devs);
	fflush(stdout);
	fflush(stderr);
	_exit(code);
}

pid_t g_child = -1;

void ForwardKill(int)
{
	if (g_child > 0)
		kill(g_child, SIGKILL);
}

bool LoopReleased(int n)
{
	struct stat st;
	std::string p = "/sys/block/loop" + std::to_string(n) + "/loop/backing_file";
	return stat(p.c_str(), &st) != 0;
}

// The namespace is gone; its loop devices, reported on report_fd, detach as
// soon as the last mount on them is dropped, which the kernel finishes
// asynchronously.
void WaitLoopsReleased(int report_fd)
{
	std::vector<int> loops;
	std::string reported;
	char buf[256];
	ssize_t n;
	while ((n = read(report_fd, buf, sizeof buf)) > 0)
		reported.append(buf, static_cast<size_t>(n));
	for (size_t pos = 0; (pos = reported.find("loop ", pos)) != std::string::npos; pos += 5)
		loops.push_back(atoi(reported.c_str() + pos + 5));
	for (int i = 0; i < 1000; ++i) {
		if (std::all_of(loops.begin(), loops.end(), LoopReleased))
			break;
		usleep(5000);
	}
	for (int l : loops)
		if (!LoopReleased(l))
			fprintf(stderr, "vos-appliance: warning: /dev/loop%d is still attached\n", l);
}

// One closing line: how the command ended and where to look next.
void PrintClosingLine(const Options &o, const std::string &ended, int code, const std::string &out)
{
	if (o.out_dir.empty())
		fprintf(stderr, "vos-appliance: %s (status %d); records not kept (give -o DIR to keep them)\n",
			ended.c_str(), code);
	else
		fprintf(stderr, "vos-appliance: %s (status %d); records in %s\n", ended.c_str(), code, out.c_str());
}

} // namespace

int Launch(const Options &o, json_object *scn)
{
	char tmpl[] = "/tmp/vos-appliance.XXXXXX";
	if (mkdtemp(tmpl) == nullptr) {
		fprintf(stderr, "vos-appliance: mkdtemp: %s\n", strerror(errno));
		return kLauncherFailure;
	}
	std::string run = tmpl;
	std::string out = o.out_dir.empty() ? run + "/out" : fs::absolute(o.out_dir).string();
	std::error_code ec;
	fs::create_directories(out, ec);
	if (ec) {
		fprintf(stderr, "vos-appliance: cannot create %s: %s\n", out.c_str(), ec.message().c_str());
		fs::remove_all(run, ec);
		return kLauncherFailure;
	}

	int report[2];
	if (pipe2(report, O_CLOEXEC) != 0) {
		fprintf(stderr, "vos-appliance: %s\n", strerror(errno));
		fs::remove_all(run, ec);
		return kLauncherFailure;
	}
	fflush(stdout);
	fflush(stderr);
	struct sigaction sa{};
	sa.sa_handler = ForwardKill;
	for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT})
		sigaction(sig, &sa, nullptr);
	// A fork whose child starts a new PID namespace. Unlike unshare() this
	// leaves the launcher itself free to fork again later (sanitizer
	// runtimes do so at exit).
	g_child = static_cast<pid_t>(syscall(SYS_clone, CLONE_NEWPID | SIGCHLD, nullptr, nullptr, nullptr, nullptr));
	if (g_child == 0) {
		close(report[0]);
		for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT})
			signal(sig, SIG_DFL);
		ApplianceMain(o, scn, run, out, report[1]);
	}
	close(report[1]);
	int status = 0;
	int code = kLauncherFailure;
	if (g_child > 0) {
		while (waitpid(g_child, &status, 0) < 0 && errno == EINTR) {
		}
		code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
	} else {
		fprintf(stderr, "vos-appliance: fork: %s\n", strerror(errno));
	}

	WaitLoopsReleased(report[0]);
	close(report[0]);
	// How the command ended, read before the run directory (which holds the
	// records without -o) goes.
	std::string ended;
	if (!vos::sim::ReadFile(out + "/status", &ended) || ended.empty())
		ended = code == kLauncherFailure ? "appliance not built" : "status " + std::to_string(code);
	while (!ended.empty() && ended.back() == '\n')
		ended.pop_back();
	fs::remove_all(run, ec);
	if (ec)
		fprintf(stderr, "vos-appliance: cannot remove %s: %s\n", run.c_str(), ec.message().c_str());
	if (!o.quiet)
		PrintClosingLine(o, ended, code, out);
	return code;
}

} // namespace vos::launcher
