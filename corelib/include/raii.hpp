// Scope-bound owners for the resources the system acquires: descriptors,
// streams, directory streams, heap blocks, string lists and arbitrary clean-up
// steps.
//
// Owners cannot be copied, only moved. The destructor releases best effort and
// keeps errno as it was, so a failure path can still log "%m" after the owner
// is gone; an explicit close() reports the release's own result.
#pragma once

#include <dirent.h>
#include <errno.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <utility>

#include "klibc.h"

namespace klibc {

// Owns a resource handle H that is released by Close(h) unless it is Invalid.
template <typename H, H Invalid, int (*Close)(H)>
class unique_handle {
public:
	unique_handle() = default;
	explicit unique_handle(H h) : h_(h) {}
	unique_handle(const unique_handle &) = delete;
	unique_handle &operator=(const unique_handle &) = delete;
	unique_handle(unique_handle &&o) noexcept : h_(o.release()) {}
	unique_handle &operator=(unique_handle &&o) noexcept
	{
		if (this != &o)
			reset(o.release());
		return *this;
	}
	~unique_handle() { reset(); }

	H get() const { return h_; }
	explicit operator bool() const { return h_ != Invalid; }
	// Gives up ownership without releasing.
	H release() { return std::exchange(h_, Invalid); }
	// Releases the current handle (keeping errno) and owns h instead.
	void reset(H h = Invalid)
	{
		H old = std::exchange(h_, h);
		if (old != Invalid) {
			int saved = errno;
			Close(old);
			errno = saved;
		}
	}
	// Releases now and returns the release's own result (0 when nothing held).
	int close()
	{
		H old = release();
		return old == Invalid ? 0 : Close(old);
	}

private:
	H h_ = Invalid;
};

namespace detail {
inline int close_fd(int fd) { return ::close(fd); }
inline int close_file(FILE *fp) { return ::fclose(fp); }
inline int close_dir(DIR *dp) { return ::closedir(dp); }
} // namespace detail

using unique_fd = unique_handle<int, -1, detail::close_fd>;
using unique_file = unique_handle<FILE *, nullptr, detail::close_file>;
using unique_dir = unique_handle<DIR *, nullptr, detail::close_dir>;

// Owns a malloc'd block (strdup results, C arrays handed over by the library).
template <typename T>
class unique_malloc {
public:
	unique_malloc() = default;
	explicit unique_malloc(T *p) : p_(p) {}
	unique_malloc(const unique_malloc &) = delete;
	unique_malloc &operator=(const unique_malloc &) = delete;
	unique_malloc(unique_malloc &&o) noexcept : p_(std::exchange(o.p_, nullptr)) {}
	~unique_malloc() { ::free(p_); }
	T *get() const { return p_; }
	T *release() { return std::exchange(p_, nullptr); }
	void reset(T *p = nullptr) { ::free(std::exchange(p_, p)); }
	explicit operator bool() const { return p_ != nullptr; }

private:
	T *p_ = nullptr;
};

// Owns a string list of the core library (KLIBCSzListAlloc). The operations
// that may move the list's block as it grows take the owned pointer's address,
// addr(), so the list stays owned whatever they do.
class unique_sz_list {
public:
	unique_sz_list() = default;
	explicit unique_sz_list(SZ_LIST *p) : p_(p) {}
	unique_sz_list(const unique_sz_list &) = delete;
	unique_sz_list &operator=(const unique_sz_list &) = delete;
	unique_sz_list(unique_sz_list &&o) noexcept : p_(std::exchange(o.p_, nullptr)) {}
	~unique_sz_list() { reset(); }
	SZ_LIST *get() const { return p_; }
	SZ_LIST *operator->() const { return p_; }
	SZ_LIST **addr() { return &p_; }
	SZ_LIST *release() { return std::exchange(p_, nullptr); }
	// Frees the current list (keeping errno) and owns p instead.
	void reset(SZ_LIST *p = nullptr)
	{
		SZ_LIST *old = std::exchange(p_, p);
		if (old) {
			int saved = errno;
			KLIBCSzListFree(old);
			errno = saved;
		}
	}
	explicit operator bool() const { return p_ != nullptr; }

private:
	SZ_LIST *p_ = nullptr;
};

// Runs a clean-up step at scope exit unless released (the success path keeps
// what the step would undo).
template <typename F>
class scope_exit {
public:
	explicit scope_exit(F f) : f_(std::move(f)) {}
	scope_exit(const scope_exit &) = delete;
	scope_exit &operator=(const scope_exit &) = delete;
	~scope_exit()
	{
		if (active_) {
			int saved = errno;
			f_();
			errno = saved;
		}
	}
	void release() { active_ = false; }

private:
	F f_;
	bool active_ = true;
};

// Puts SIGCHLD back to its default action for as long as it lives when the
// caller ignores it or asked the kernel not to keep exited children: either
// makes the kernel reap children on its own, so their exit status is lost
// and every wait fails with ECHILD. The caller's action is restored after.
class child_status_guard {
public:
	child_status_guard()
	{
		if (sigaction(SIGCHLD, nullptr, &saved_) != 0)
			return;
		if (saved_.sa_handler != SIG_IGN && !(saved_.sa_flags & SA_NOCLDWAIT))
			return;
		struct sigaction waitable = saved_;
		if (waitable.sa_handler == SIG_IGN)
			waitable.sa_handler = SIG_DFL;
		waitable.sa_flags &= ~SA_NOCLDWAIT;
		changed_ = sigaction(SIGCHLD, &waitable, nullptr) == 0;
	}
	~child_status_guard()
	{
		if (changed_) {
			int saved = errno;
			sigaction(SIGCHLD, &saved_, nullptr);
			errno = saved;
		}
	}
	// Leaves the default in place: for a forked child, whose programs must
	// be able to wait for their own children.
	void keep() { changed_ = false; }
	child_status_guard(const child_status_guard &) = delete;
	child_status_guard &operator=(const child_status_guard &) = delete;

private:
	struct sigaction saved_ = {};
	bool changed_ = false;
};

} // namespace klibc
