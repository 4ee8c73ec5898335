// Starts a program connected by a pipe and keeps a registry of the streams so
// that the program can be waited for on close and later children hold no
// other program's pipe.
#include <errno.h>
#include <fcntl.h>
#include <sched.h>
#include <stdarg.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <new>

#include "klibc.h"
#include "proc_internal.h"
#include "raii.hpp"

namespace {

constexpr const char kModule[] = "proc_popen";
constexpr int kSpinsBeforeYield = 65536;

struct PopenEntry {
	FILE *stream;
	pid_t pid;
	PopenEntry *next;
};

// Streams opened here and not yet closed, newest first.
PopenEntry *gpRegistry = nullptr;
// While any stream is open, SIGCHLD stays at its default so that its
// program's status can be collected on close; the caller's action returns
// with the last close. Guarded by the registry lock.
klibc::child_status_guard *gpChildStatus = nullptr;
int gnChildStatusUsers = 0;
std::atomic<int> gnRegistryLock{0};

void RegistryLock()
{
	for (;;) {
		for (int i = 0; i < kSpinsBeforeYield; i++) {
			if (gnRegistryLock.exchange(1, std::memory_order_acquire) == 0)
				return;
		}
		sched_yield();
	}
}

void RegistryUnlock() { gnRegistryLock.store(0, std::memory_order_release); }

// Under the registry lock.
void ChildStatusAcquire()
{
	if (gnChildStatusUsers++ == 0)
		gpChildStatus = new (std::nothrow) klibc::child_status_guard();
}

// Under the registry lock.
void ChildStatusRelease()
{
	if (gnChildStatusUsers > 0 && --gnChildStatusUsers == 0) {
		delete gpChildStatus;
		gpChildStatus = nullptr;
	}
}

struct PopenMode {
	bool read = false;
	bool write = false;
	bool err = false;
	bool both = false;
	bool cloexec = false;
};

bool ParseMode(const char *mode, PopenMode *out)
{
	for (const char *p = mode; *p; p++) {
		switch (*p) {
		case 'r': out->read = true; break;
		case 'w': out->write = true; break;
		case 'E': out->err = true; break;
		case 'B': out->both = true; break;
		case 'e': out->cloexec = true; break;
		default: return false;
		}
	}
	return out->read != out->write;
}

void ClearCloexec(int fd)
{
	if (fcntl(fd, F_SETFD, 0) < 0)
		KLIBC_LOG(LOG_ERR, "fcntl failed, %m");
}

// Child side: wires the pipe end to the standard descriptors the mode asks
// for and /dev/null to the others, drops every registered pipe and runs the
// program.
[[noreturn]] void RunChild(int fd, const PopenMode &mode, const char *path, char *const argv[])
{
	bool served[3] = {false, false, false};
	if (mode.write) {
		served[STDIN_FILENO] = true;
	} else {
		served[STDOUT_FILENO] = !mode.err || mode.both;
		served[STDERR_FILENO] = mode.err || mode.both;
	}
	for (int target = 0; target < 3; target++) {
		if (!served[target])
			continue;
		if (fd == target)
			ClearCloexec(fd);
		else
			dup2(fd, target);
	}
	const int devnull = open("/dev/null", O_RDWR);
	if (devnull >= 0) {
		for (int target = 0; target < 3; target++) {
			if (!served[target])
				dup2(devnull, target);
		}
		if (devnull > STDERR_FILENO)
			close(devnull);
	}
	klibc::ChildSigchldDefault();
	for (PopenEntry *e = gpRegistry; e; e = e->next) {
		const int other = fileno(e->stream);
		if (other > STDERR_FILENO)
			close(other);
	}
	execv(path, argv);
	_exit(127);
}

} // namespace

void klibc::PopenRegistryLock() { RegistryLock(); }

void klibc::PopenRegistryUnlock() { RegistryUnlock(); }

extern "C" FILE *KLIBCProcPopenv(const char *path, const char *mode, char *const argv[])
{
	PopenMode m;
	if (!path || !mode || !argv || !ParseMode(mode, &m)) {
		KLIBC_ERR_SET(KERR_BAD_PARAM, kModule);
		return nullptr;
	}
	int fds[2];
	if (pipe2(fds, O_CLOEXEC) < 0) {
		KLIBC_ERR_SET(KERR_PIPE, kModule);
		return nullptr;
	}
	klibc::unique_fd mine(m.read ? fds[0] : fds[1]);
	klibc::unique_fd theirs(m.read ? fds[1] : fds[0]);

	auto *entry = new (std::nothrow) PopenEntry{nullptr, -1, nullptr};
	if (!entry) {
		KLIBC_ERR_SET(KERR_NO_MEMORY, kModule);
		return nullptr;
	}
	klibc::scope_exit dropEntry([entry] { delete entry; });

	klibc::ForkHandlersEnsure();
	// Forking under the lock gives the child a consistent copy of the registry.
	RegistryLock();
	ChildStatusAcquire();
	const pid_t pid = fork();
	entry->pid = pid;
	if (pid < 0)
		ChildStatusRelease();
	RegistryUnlock();
	if (pid == 0)
		RunChild(theirs.get(), m, path, argv);

	theirs.reset();
	if (pid < 0) {
		KLIBC_ERR_SET(KERR_FORK, kModule);
		return nullptr;
	}
	if (!m.cloexec)
		ClearCloexec(mine.get());
	FILE *stream = fdopen(mine.get(), m.read ? "r" : "w");
	if (!stream) {
		KLIBC_ERR_SET(KERR_OPEN, kModule);
		return nullptr;
	}
	mine.release();
	entry->stream = stream;

	RegistryLock();
	entry->next = gpRegistry;
	gpRegistry = entry;
	RegistryUnlock();
	dropEntry.release();
	return stream;
}

extern "C" FILE *KLIBCProcPopen(const char *path, const char *mode, ...)
{
	if (!path || !mode) {
		KLIBC_ERR_SET(KERR_BAD_PARAM, kModule);
		return nullptr;
	}
	va_list args;
	va_start(args, mode);
	va_list count;
	va_copy(count, args);
	size_t n = 0;
	while (va_arg(count, const char *))
		n++;
	va_end(count);

	klibc::unique_malloc<char *> argv(static_cast<char **>(malloc(sizeof(char *) * (n + 2))));
	if (!argv) {
		va_end(args);
		KLIBC_ERR_SET(KERR_NO_MEMORY, kModule);
		return nullptr;
	}
	argv.get()[0] = const_cast<char *>(path);
	for (size_t i = 1; i <= n; i++)
		argv.get()[i] = va_arg(args, char *);
	argv.get()[n + 1] = nullptr;
	va_end(args);
	return KLIBCProcPopenv(path, mode, argv.get());
}

extern "C" int KLIBCProcPclose(FILE *stream)
{
	if (!stream) {
		KLIBC_ERR_SET(KERR_BAD_PARAM, kModule);
		return -1;
	}
	pid_t pid = -1;
	RegistryLock();
	for (PopenEntry **link = &gpRegistry; *link; link = &(*link)->next) {
		PopenEntry *entry = *link;
		if (entry->stream != stream)
			continue;
		fclose(stream);
		*link = entry->next;
		pid = entry->pid;
		delete entry;
		break;
	}
	RegistryUnlock();
	if (pid < 0) {
		KLIBC_ERR_SET(KERR_NOT_POPEN, kModule);
		return -1;
	}

	int status = 0;
	const int nWaited = KLIBCProcWait(pid, &status, 0);
	RegistryLock();
	ChildStatusRelease();
	RegistryUnlock();
	// ECHILD too: a child reaped elsewhere never reported its status.
	if (nWaited != 1) {
		KLIBC_ERR_SET(KERR_NOT_POPEN, kModule);
		return -1;
	}
	return status;
}
