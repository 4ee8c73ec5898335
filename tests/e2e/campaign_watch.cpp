// The write watch of "vos-campaign reap" (see campaign_watch.h).
#include "campaign_watch.h"

#include <errno.h>
#include <ftw.h>
#include <fcntl.h>
#include <limits.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/openat2.h>
#include <linux/seccomp.h>
#include <poll.h>
#include <stddef.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <fstream>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace vos::campaign {

namespace {

// How a watched call names what it changes: up to two (directory, path)
// pairs, or a descriptor.
struct Call {
	int nr;
	const char *name;
	int dirArg = -1;  // argument holding a directory descriptor, -1: the working directory
	int pathArg = -1; // argument holding a path
	int dirArg2 = -1, pathArg2 = -1; // the second name (rename's and link's target)
	int fdArg = -1;   // argument holding the descriptor acted on
	int openFlagsArg = -1; // an open: recorded only when these flags write
	bool openHow = false;  // openat2: the flags are in struct open_how
	int emptyPathFlagsArg = -1; // AT_EMPTY_PATH in this argument acts on dirArg itself
	bool makesName = false;     // only makes its one name: fails when it exists
};

constexpr int kNone = -1;

// Every call that creates, removes, renames, links, truncates or changes
// the owner or mode of a name, and the opens that may write.
const Call kCalls[] = {
	{SYS_open, "open", kNone, 0, kNone, kNone, kNone, 1},
	{SYS_openat, "openat", 0, 1, kNone, kNone, kNone, 2},
	{SYS_openat2, "openat2", 0, 1, kNone, kNone, kNone, kNone, true},
	{SYS_creat, "creat", kNone, 0},
	{SYS_rename, "rename", kNone, 0, kNone, 1},
	{SYS_renameat, "renameat", 0, 1, 2, 3},
	{SYS_renameat2, "renameat2", 0, 1, 2, 3},
	{SYS_unlink, "unlink", kNone, 0},
	{SYS_unlinkat, "unlinkat", 0, 1},
	{SYS_rmdir, "rmdir", kNone, 0},
	{SYS_mkdir, "mkdir", kNone, 0, kNone, kNone, kNone, kNone, false, kNone, true},
	{SYS_mkdirat, "mkdirat", 0, 1, kNone, kNone, kNone, kNone, false, kNone, true},
	{SYS_mknod, "mknod", kNone, 0, kNone, kNone, kNone, kNone, false, kNone, true},
	{SYS_mknodat, "mknodat", 0, 1, kNone, kNone, kNone, kNone, false, kNone, true},
	{SYS_symlink, "symlink", kNone, 1, kNone, kNone, kNone, kNone, false, kNone, true},
	{SYS_symlinkat, "symlinkat", 1, 2, kNone, kNone, kNone, kNone, false, kNone, true},
	{SYS_link, "link", kNone, 1, kNone, kNone, kNone, kNone, false, kNone, true},
	{SYS_linkat, "linkat", 2, 3, kNone, kNone, kNone, kNone, false, kNone, true},
	{SYS_truncate, "truncate", kNone, 0},
	{SYS_chmod, "chmod", kNone, 0},
	{SYS_fchmodat, "fchmodat", 0, 1},
	{SYS_chown, "chown", kNone, 0},
	{SYS_lchown, "lchown", kNone, 0},
	{SYS_fchownat, "fchownat", 0, 1, kNone, kNone, kNone, kNone, false, 4},
	{SYS_fchmod, "fchmod", kNone, kNone, kNone, kNone, 0},
	{SYS_fchown, "fchown", kNone, kNone, kNone, kNone, 0},
};

constexpr unsigned kWriteFlags = O_WRONLY | O_RDWR | O_CREAT | O_TRUNC;

std::string ReadLink(const std::string &path)
{
	char buf[PATH_MAX];
	ssize_t n = readlink(path.c_str(), buf, sizeof(buf) - 1);
	return n < 0 ? "" : std::string(buf, static_cast<size_t>(n));
}

std::string ProcPath(pid_t pid, const std::string &rest) { return "/proc/" + std::to_string(pid) + "/" + rest; }

// The name the kernel gave the process at its last exec: the base name of
// the path it was started by (at most 15 characters). Unlike the
// executable's own path it does not depend on links: "/bin/sh" is "sh",
// a stand-in copied over "/sbin/insmod" is "insmod".
std::string Program(pid_t pid)
{
	std::ifstream in(ProcPath(pid, "comm"));
	std::string name;
	std::getline(in, name);
	return name;
}

// A string at addr in the caller's memory, read page by page.
bool ReadString(int mem, unsigned long long addr, std::string *out)
{
	out->clear();
	while (out->size() < PATH_MAX) {
		char buf[512];
		size_t toPage = 4096 - (addr % 4096);
		size_t want = toPage < sizeof(buf) ? toPage : sizeof(buf);
		ssize_t n = pread(mem, buf, want, static_cast<off_t>(addr));
		if (n <= 0)
			return false;
		const void *nul = memchr(buf, '\0', static_cast<size_t>(n));
		if (nul) {
			out->append(buf, static_cast<size_t>(static_cast<const char *>(nul) - buf));
			return true;
		}
		out->append(buf, static_cast<size_t>(n));
		addr += static_cast<unsigned long long>(n);
	}
	return false;
}

// path made absolute and without "." or ".." as the lexical parts.
std::string Lexical(const std::string &path)
{
	std::vector<std::string> parts;
	size_t i = 0;
	while (i <= path.size()) {
		size_t j = path.find('/', i);
		if (j == std::string::npos)
			j = path.size();
		std::string p = path.substr(i, j - i);
		if (p == "..") {
			if (!parts.empty())
				parts.pop_back();
		} else if (!p.empty() && p != ".") {
			parts.push_back(p);
		}
		i = j + 1;
	}
	std::string out;
	for (const std::string &p : parts)
		out += "/" + p;
	return out.empty() ? "/" : out;
}

// The name a call acts on: its directory resolved as the kernel would
// (symbolic links followed), its last part as written (a link there is
// the name changed, not what it points to).
std::string Resolve(const std::string &base, const std::string &path)
{
	std::string full = !path.empty() && path[0] == '/' ? path : base + "/" + path;
	while (full.size() > 1 && full.back() == '/')
		full.pop_back();
	size_t slash = full.rfind('/');
	std::string parent = slash == 0 ? "/" : full.substr(0, slash), last = full.substr(slash + 1);
	if (last == "." || last == "..")
		return Lexical(full);
	char real[PATH_MAX];
	if (realpath(parent.c_str(), real))
		return std::string(real) == "/" ? "/" + last : std::string(real) + "/" + last;
	return Lexical(full);
}

// One byte over a unix socket with room for one descriptor passed beside it
// (SCM_RIGHTS): how the listener goes from the watched child to the reaper.
struct FdMessage {
	char byte = 0;
	iovec iov = {&byte, 1};
	alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
	msghdr msg = {};
	FdMessage()
	{
		msg.msg_iov = &iov;
		msg.msg_iovlen = 1;
		msg.msg_control = control;
		msg.msg_controllen = sizeof(control);
	}
	FdMessage(const FdMessage &) = delete;
	FdMessage &operator=(const FdMessage &) = delete;
};

} // namespace

bool ChildFault::Parse(const std::string &point)
{
	size_t a = point.find(':'), b = point.rfind(':');
	if (a == std::string::npos || a == b)
		return false;
	program = point.substr(0, a);
	call = point.substr(a + 1, b - a - 1);
	const std::string err = point.substr(b + 1);
	static const std::map<std::string, int> kErrors = {{"ENOSPC", ENOSPC}, {"EIO", EIO}};
	auto it = kErrors.find(err);
	if (it == kErrors.end() || (call != "read" && call != "write" && call != "open") || program.empty())
		return false;
	error = it->second;
	return true;
}

struct WriteWatch::Impl {
	std::string path;
	ChildFault fault;
	int listener = -1;
	FILE *out = nullptr;
	std::thread watcher;
	std::set<std::pair<pid_t, std::string>> faulted; // (process, program) past its first call

	// The calls that read or write a descriptor's data, with the argument
	// holding the descriptor read or written: the fault's kind fails the
	// first of them (an open is failed among the watched calls).
	std::vector<std::pair<int, int>> FaultCalls() const
	{
		if (fault.call == "read")
			return {{SYS_read, 0},  {SYS_pread64, 0},        {SYS_readv, 0},    {SYS_preadv, 0},
				{SYS_preadv2, 0}, {SYS_copy_file_range, 0}, {SYS_sendfile, 1}, {SYS_splice, 0}};
		if (fault.call == "write")
			return {{SYS_write, 0},   {SYS_pwrite64, 0},       {SYS_writev, 0},   {SYS_pwritev, 0},
				{SYS_pwritev2, 0}, {SYS_copy_file_range, 2}, {SYS_sendfile, 0}, {SYS_splice, 2}};
		return {};
	}

	// The first call of the fault's kind of a process of its program on
	// target: true when it is to fail (and is recorded).
	bool FaultHere(pid_t pid, const std::string &program, const std::string &target)
	{
		if (program != fault.program || faulted.count({pid, program}) || FaultSkipped(target))
			return false;
		faulted.insert({pid, program});
		Record("injected", pid, program, fault.call.c_str(), target);
		return true;
	}


	std::vector<sock_filter> Filter() const
	{
		std::vector<sock_filter> f;
		auto stmt = [&f](unsigned short code, unsigned k) { f.push_back(BPF_STMT(code, k)); };
		auto jump = [&f](unsigned short code, unsigned k, unsigned char jt, unsigned char jf) {
			f.push_back(BPF_JUMP(code, k, jt, jf));
		};
		const unsigned kAllow = SECCOMP_RET_ALLOW, kNotify = SECCOMP_RET_USER_NOTIF;
		stmt(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch));
		jump(BPF_JMP | BPF_JEQ | BPF_K, AUDIT_ARCH_X86_64, 1, 0);
		stmt(BPF_RET | BPF_K, kAllow);
		stmt(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr));
		// x32 calls are let through: nothing here is built for it.
		for (const Call &c : kCalls) {
			if (c.openFlagsArg >= 0) {
				jump(BPF_JMP | BPF_JEQ | BPF_K, static_cast<unsigned>(c.nr), 0, 4);
				stmt(BPF_LD | BPF_W | BPF_ABS,
				     static_cast<unsigned>(offsetof(seccomp_data, args) + 8 * c.openFlagsArg));
				jump(BPF_JMP | BPF_JSET | BPF_K, kWriteFlags, 0, 1);
				stmt(BPF_RET | BPF_K, kNotify);
				stmt(BPF_RET | BPF_K, kAllow);
			} else {
				jump(BPF_JMP | BPF_JEQ | BPF_K, static_cast<unsigned>(c.nr), 0, 1);
				stmt(BPF_RET | BPF_K, kNotify);
			}
		}
		for (const auto &[nr, fdArg] : FaultCalls()) {
			jump(BPF_JMP | BPF_JEQ | BPF_K, static_cast<unsigned>(nr), 0, 1);
			stmt(BPF_RET | BPF_K, kNotify);
		}
		stmt(BPF_RET | BPF_K, kAllow);
		return f;
	}

	void Record(const char *what, pid_t pid, const std::string &program, const char *call, const std::string &p)
	{
		fprintf(out, "%s %d %s %s %s\n", what, pid, program.empty() ? "?" : program.c_str(), call, p.c_str());
		fflush(out);
	}

	// The directory a descriptor argument names, or the working directory.
	static std::string Base(pid_t pid, const seccomp_data &d, int dirArg)
	{
		if (dirArg < 0 || static_cast<int>(d.args[dirArg]) == AT_FDCWD)
			return ReadLink(ProcPath(pid, "cwd"));
		return ReadLink(ProcPath(pid, "fd/" + std::to_string(static_cast<int>(d.args[dirArg]))));
	}

	// Handles one notification; returns the error to fail the call with,
	// 0 to let it go on.
	int Handle(const seccomp_notif &req)
	{
		const pid_t pid = static_cast<pid_t>(req.pid);
		const seccomp_data &d = req.data;
		const std::string program = Program(pid);
		for (const auto &[nr, fdArg] : FaultCalls()) {
			if (nr != static_cast<int>(d.nr))
				continue;
			if (program != fault.program)
				return 0;
			const std::string target =
				ReadLink(ProcPath(pid, "fd/" + std::to_string(static_cast<int>(d.args[fdArg]))));
			return FaultHere(pid, program, target) ? fault.error : 0;
		}
		const Call *call = nullptr;
		for (const Call &c : kCalls)
			if (c.nr == static_cast<int>(d.nr))
				call = &c;
		if (!call)
			return 0;
		if (call->fdArg >= 0) {
			Record("write", pid, program, call->name,
			       ReadLink(ProcPath(pid, "fd/" + std::to_string(static_cast<int>(d.args[call->fdArg])))));
			return 0;
		}
		const int mem = open(ProcPath(pid, "mem").c_str(), O_RDONLY | O_CLOEXEC);
		if (mem < 0) {
			Record("write", pid, program, call->name, "?unreadable");
			return 0;
		}
		if (call->openHow) {
			open_how how = {};
			if (pread(mem, &how, sizeof(how), static_cast<off_t>(d.args[2])) != sizeof(how) ||
			    (how.flags & kWriteFlags) == 0) {
				close(mem);
				return 0;
			}
		}
		const std::pair<int, int> names[] = {{call->dirArg, call->pathArg}, {call->dirArg2, call->pathArg2}};
		for (const auto &[dirArg, pathArg] : names) {
			if (pathArg < 0)
				continue;
			std::string p;
			if (!ReadString(mem, d.args[pathArg], &p)) {
				Record("write", pid, program, call->name, "?unreadable");
				continue;
			}
			if (p.empty() && call->emptyPathFlagsArg >= 0 && (d.args[call->emptyPathFlagsArg] & AT_EMPTY_PATH)) {
				Record("write", pid, program, call->name, Base(pid, d, dirArg));
				continue;
			}
			const std::string target = Resolve(Base(pid, d, dirArg), p);
			// A call that only makes a new name fails on one that exists
			// ("mkdir -p" on every parent) and changes nothing.
			struct stat st;
			if (call->makesName && lstat(target.c_str(), &st) == 0)
				continue;
			if (call->openFlagsArg >= 0 || call->openHow || call->nr == SYS_creat) {
				if (fault.call == "open" && FaultHere(pid, program, target)) {
					close(mem);
					return fault.error;
				}
			}
			Record("write", pid, program, call->name, target);
		}
		close(mem);
		return 0;
	}

	void Run()
	{
		for (;;) {
			pollfd pfd = {listener, POLLIN, 0};
			if (poll(&pfd, 1, -1) < 0) {
				if (errno == EINTR)
					continue;
				break;
			}
			if (!(pfd.revents & POLLIN)) {
				if (pfd.revents & (POLLHUP | POLLERR | POLLNVAL))
					break;
				continue;
			}
			seccomp_notif req;
			memset(&req, 0, sizeof(req));
			if (ioctl(listener, SECCOMP_IOCTL_NOTIF_RECV, &req) != 0)
				continue; // the caller went away meanwhile
			const int error = Handle(req);
			seccomp_notif_resp resp;
			memset(&resp, 0, sizeof(resp));
			resp.id = req.id;
			if (error) {
				resp.error = -error;
			} else {
				resp.flags = SECCOMP_USER_NOTIF_FLAG_CONTINUE;
			}
			ioctl(listener, SECCOMP_IOCTL_NOTIF_SEND, &resp);
		}
	}
};

WriteWatch::WriteWatch(const std::string &path, const ChildFault &fault) : impl_(new Impl)
{
	impl_->path = path;
	impl_->fault = fault;
}

WriteWatch::~WriteWatch()
{
	Finish();
	delete impl_;
}

bool WriteWatch::InstallInChild(int sock)
{
	std::vector<sock_filter> f = impl_->Filter();
	sock_fprog prog = {static_cast<unsigned short>(f.size()), f.data()};
	const int fd = static_cast<int>(syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, SECCOMP_FILTER_FLAG_NEW_LISTENER, &prog));
	if (fd < 0)
		return false;
	FdMessage m;
	msghdr &msg = m.msg;
	cmsghdr *c = CMSG_FIRSTHDR(&msg);
	c->cmsg_level = SOL_SOCKET;
	c->cmsg_type = SCM_RIGHTS;
	c->cmsg_len = CMSG_LEN(sizeof(int));
	memcpy(CMSG_DATA(c), &fd, sizeof(int));
	const bool sent = sendmsg(sock, &msg, 0) == 1;
	close(fd);
	return sent;
}

bool WriteWatch::StartInParent(int sock)
{
	FdMessage m;
	msghdr &msg = m.msg;
	if (recvmsg(sock, &msg, MSG_CMSG_CLOEXEC) != 1)
		return false;
	cmsghdr *c = CMSG_FIRSTHDR(&msg);
	if (!c || c->cmsg_type != SCM_RIGHTS)
		return false;
	memcpy(&impl_->listener, CMSG_DATA(c), sizeof(int));
	impl_->out = fopen(impl_->path.c_str(), "we");
	if (!impl_->out) {
		// Its calls then fail (ENOSYS) rather than wait for a watcher.
		close(impl_->listener);
		impl_->listener = -1;
		return false;
	}
	impl_->watcher = std::thread([this] { impl_->Run(); });
	return true;
}

void WriteWatch::Finish()
{
	if (impl_->watcher.joinable())
		impl_->watcher.join();
	if (impl_->listener >= 0)
		close(impl_->listener);
	impl_->listener = -1;
	if (impl_->out)
		fclose(impl_->out);
	impl_->out = nullptr;
}

namespace {
thread_local std::map<std::string, struct stat> *gWalk;
int Walked(const char *path, const struct stat *st, int, FTW *)
{
	(*gWalk)[path] = *st;
	return 0;
}
} // namespace

TreeListing::TreeListing(const std::vector<std::string> &roots)
{
	std::map<std::string, struct stat> seen;
	gWalk = &seen;
	for (const std::string &root : roots)
		nftw(root.c_str(), Walked, 32, FTW_PHYS);
	gWalk = nullptr;
	for (const auto &[path, st] : seen) {
		Entry e;
		e.mode = st.st_mode;
		e.uid = st.st_uid;
		e.gid = st.st_gid;
		if (!S_ISDIR(st.st_mode)) {
			e.ino = st.st_ino;
			e.size = static_cast<unsigned long long>(st.st_size);
			e.mtimeNs = st.st_mtim.tv_sec * 1000000000LL + st.st_mtim.tv_nsec;
			e.ctimeNs = st.st_ctim.tv_sec * 1000000000LL + st.st_ctim.tv_nsec;
		}
		entries_[path] = e;
	}
}

std::string TreeListing::ChangesSince(const TreeListing &before) const
{
	std::string out;
	for (const auto &[path, e] : entries_) {
		auto it = before.entries_.find(path);
		if (it == before.entries_.end())
			out += "new " + path + "\n";
		else if (!(it->second == e))
			out += "changed " + path + "\n";
	}
	for (const auto &[path, e] : before.entries_)
		if (!entries_.count(path))
			out += "gone " + path + "\n";
	return out;
}

} // namespace vos::campaign
