// The launcher's file, mount and copy helpers (appliance_fs.h).
#include "appliance_fs.h"

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <filesystem>

#include "raii.hpp"

namespace fs = std::filesystem;
using klibc::unique_fd;

namespace vos::launcher {

[[noreturn]] void Fatal(const char *fmt, ...)
{
	va_list ap;
	va_start(ap, fmt);
	fputs("vos-appliance: ", stderr);
	vfprintf(stderr, fmt, ap);
	fputc('\n', stderr);
	va_end(ap);
	// stderr is unbuffered, so the message is already out before _exit skips stdio flushing and
	// exit handlers.
	_exit(kLauncherFailure);
}

void MkdirP(const std::string &path, mode_t mode)
{
	std::error_code ec;
	// This also succeeds when path already exists. The chmod after it sets the mode of the last
	// component only, and its result is not checked.
	fs::create_directories(path, ec);
	if (ec)
		Fatal("cannot create %s: %s", path.c_str(), ec.message().c_str());
	chmod(path.c_str(), mode);
}

void WriteFile(const std::string &path, std::string_view data, mode_t mode)
{
	// The mode only applies when the file is created, so fchmod later also sets it on a file that
	// already existed.
	unique_fd fd(open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, mode));
	if (!fd)
		Fatal("cannot create %s: %s", path.c_str(), strerror(errno));
	size_t off = 0;
	while (off < data.size()) {
		ssize_t n = write(fd.get(), data.data() + off, data.size() - off);
		if (n < 0 && errno == EINTR)
			continue;
		// A zero-byte write counts as a failure rather than being retried forever.
		if (n <= 0)
			Fatal("cannot write %s: %s", path.c_str(), strerror(errno));
		off += static_cast<size_t>(n);
	}
	fchmod(fd.get(), mode);
	// Write errors deferred by the file system can surface only at close, so its result is
	// checked.
	if (fd.close() != 0)
		Fatal("cannot write %s: %s", path.c_str(), strerror(errno));
}

void Mount(const std::string &src, const std::string &dst, const char *type, unsigned long flags,
	   const char *data)
{
	if (mount(src.c_str(), dst.c_str(), type, flags, data) != 0)
		Fatal("cannot mount %s (%s) on %s: %s", src.c_str(), type ? type : "bind", dst.c_str(),
		      strerror(errno));
}

// For example, "/a/b/c" gives "/a/b".
std::string ParentOf(const std::string &path) { return fs::path(path).parent_path().string(); }

bool CopyTree(const std::string &src, const std::string &dst)
{
	std::error_code ec;
	// symlink_status makes a symbolic link src copy as a link, even a dangling one, instead of
	// being followed.
	auto st = fs::symlink_status(src, ec);
	if (ec || !fs::exists(st))
		return false;
	// The error from creating parents is overwritten by the copy call, so only the copy's outcome
	// is returned.
	fs::create_directories(fs::path(dst).parent_path(), ec);
	if (fs::is_directory(st)) {
		fs::create_directories(dst, ec);
		fs::copy(src, dst,
			 fs::copy_options::recursive | fs::copy_options::copy_symlinks |
				 fs::copy_options::overwrite_existing,
			 ec);
	} else if (fs::is_symlink(st)) {
		fs::copy_symlink(src, dst, ec);
	} else if (fs::is_regular_file(st)) {
		fs::copy_file(src, dst, fs::copy_options::overwrite_existing, ec);
	} else {
		// FIFOs, sockets and device nodes are not copied.
		return false;
	}
	return !ec;
}

} // namespace vos::launcher
