// Sets one key in a key-value file. The file is always rewritten whole through
// a temporary file beside it that is synced and renamed over the target, so a
// reader sees either the old or the new file and a failure or power cut never
// leaves a half-written one.
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "file_line_reader.h"
#include "klibc.h"
#include "raii.hpp"

namespace {
constexpr const char kModule[] = "file_set_key_value";

// Permission bits of a file this process creates the ordinary way: 0666 less
// the umask. The umask is read from /proc so that it is not changed, not even
// for a moment, under other threads.
mode_t CreationMode()
{
	klibc::unique_file status(fopen("/proc/self/status", "re"));
	if (status) {
		char szLine[256];
		while (fgets(szLine, sizeof(szLine), status.get())) {
			unsigned int mask;
			if (sscanf(szLine, "Umask: %o", &mask) == 1)
				return 0666 & ~static_cast<mode_t>(mask);
		}
	}
	mode_t mask = umask(022);
	umask(mask);
	return 0666 & ~mask;
}

// Syncs the directory that holds path, so that the rename in it is durable.
// Best effort: the new file is already in place when this runs.
void SyncParentDir(const char *path)
{
	const char *slash = strrchr(path, '/');
	std::string dir = !slash ? std::string(".") : slash == path ? std::string("/") : std::string(path, slash);
	klibc::unique_fd fd(open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
	if (fd)
		fsync(fd.get());
}

// Whether path lies in a directory that users other than its owner may add
// names to: writable by group or others, or sticky (as /tmp is).
bool InSharedDirectory(const char *path)
{
	const char *slash = strrchr(path, '/');
	std::string dir = !slash ? std::string(".") : slash == path ? std::string("/") : std::string(path, slash);
	struct stat st;
	if (stat(dir.c_str(), &st) != 0)
		return true;
	return (st.st_mode & (S_ISVTX | S_IWGRP | S_IWOTH)) != 0;
}

// The key as written in a line that carries it: everything up to the "=" that
// ends the key field (leading "=" included, so the entry still carries the
// key), or the whole line less its line end when there is no such "=".
std::string_view KeyTextOf(const char *line)
{
	std::string_view text(line);
	size_t start = text.find_first_not_of('=');
	size_t end = start == std::string_view::npos ? std::string_view::npos : text.find('=', start);
	if (end != std::string_view::npos)
		return text.substr(0, end);
	if (!text.empty() && text.back() == '\n')
		text.remove_suffix(1);
	return text;
}

// Ensures buf holds at least cb bytes; false when it cannot grow.
bool Reserve(char *&buf, size_t &cbBuf, size_t cb)
{
	if (cb <= cbBuf)
		return true;
	char *grown = static_cast<char *>(realloc(buf, cb));
	if (!grown)
		return false;
	buf = grown;
	cbBuf = cb;
	return true;
}
} // namespace

extern "C" int KLIBCFileSetKeyValue(const char *path, const char *key, const char *value, const char *format)
{
	// A line end inside the key or the value would split the entry and plant
	// lines of its own in the file.
	if (!path || !key || !value || strchr(key, '\n') || strchr(value, '\n')) {
		KLIBC_ERR_SET(KERR_BAD_PARAM, kModule);
		return -1;
	}
	if (!format)
		format = KLIBC_KEY_VALUE_DEFAULT_FORMAT;

	// In a directory other users may write to (/tmp, say) the name may hold
	// what one of them put there: a link is not followed (its target's lines
	// would end up in the new file) and another user's file is not taken
	// over (the new file would keep their owner and mode).
	const bool bShared = InSharedDirectory(path);
	klibc::unique_fd old(open(path, O_RDONLY | O_CLOEXEC | (bShared ? O_NOFOLLOW : 0)));
	if (!old && errno != ENOENT) {
		// It exists but cannot be read: rewriting it would lose its lines.
		KLIBC_ERR_SET(KERR_OPEN, kModule);
		return -1;
	}
	struct stat st;
	if (old) {
		if (fstat(old.get(), &st) != 0) {
			KLIBC_ERR_SET(KERR_STAT, kModule);
			return -1;
		}
		if (S_ISDIR(st.st_mode) || (bShared && st.st_uid != geteuid())) {
			KLIBC_ERR_SET(KERR_OPEN, kModule);
			return -1;
		}
	}

	char szTmpPath[KLIBC_KEY_VALUE_TMP_PATH_SIZE];
	int cch = snprintf(szTmpPath, sizeof(szTmpPath), "%s.XXXXXX", path);
	if (cch < 0 || static_cast<size_t>(cch) >= sizeof(szTmpPath)) {
		KLIBC_ERR_SET(KERR_OPEN, kModule);
		return -1;
	}
	klibc::unique_fd tmpFd(mkostemp(szTmpPath, O_CLOEXEC));
	if (!tmpFd) {
		KLIBC_ERR_SET(KERR_OPEN, kModule);
		return -1;
	}
	klibc::scope_exit removeTmp([&] { unlink(szTmpPath); });
	klibc::unique_file tmp(fdopen(tmpFd.get(), "w"));
	if (!tmp) {
		KLIBC_ERR_SET(KERR_OPEN, kModule);
		return -1;
	}
	tmpFd.release();
	const int fd = fileno(tmp.get());

	bool replaced = false;
	if (old) {
		klibc::FileLineReader reader(old.get());
		char *rawWork = nullptr;
		size_t cbWork = 0;
		klibc::scope_exit freeWork([&] { free(rawWork); });
		const size_t cchKey = strlen(key);
		// Whether the last line read is not empty and lacks its "\n".
		bool lastLineOpen = false;

		char *rawLine;
		size_t len;
		while (reader.next(rawLine, len)) {
			lastLineOpen = len > 0 && rawLine[len - 1] != '\n';
			bool carriesKey = false;
			if (klibc::LineMayCarryKey(rawLine, key, cchKey)) {
				size_t cbText = strlen(rawLine) + 1;
				if (!Reserve(rawWork, cbWork, cbText)) {
					KLIBC_ERR_SET(KERR_NO_MEMORY, kModule);
					return -1;
				}
				memcpy(rawWork, rawLine, cbText);
				carriesKey = KLIBCFileLineKeyMatch(rawWork, key) == 1;
			}
			if (!carriesKey) {
				if (fwrite(rawLine, 1, len, tmp.get()) != len) {
					KLIBC_ERR_SET(KERR_WRITE, kModule);
					return -1;
				}
				continue;
			}
			if (replaced)
				continue; // only the first line of a key survives
			std::string_view keyText = KeyTextOf(rawLine);
			memcpy(rawWork, keyText.data(), keyText.size());
			rawWork[keyText.size()] = '\0';
			if (fprintf(tmp.get(), format, rawWork, value) < 0) {
				KLIBC_ERR_SET(KERR_WRITE, kModule);
				return -1;
			}
			replaced = true;
		}
		// Stopping short of the end would drop the rest of the file.
		if (reader.failed()) {
			KLIBC_ERR_SET(reader.noMemory() ? KERR_NO_MEMORY : KERR_WRITE, kModule);
			return -1;
		}
		if (!replaced && lastLineOpen && fputc('\n', tmp.get()) == EOF) {
			KLIBC_ERR_SET(KERR_WRITE, kModule);
			return -1;
		}
	}
	if (!replaced && fprintf(tmp.get(), format, key, value) < 0) {
		KLIBC_ERR_SET(KERR_WRITE, kModule);
		return -1;
	}

	if (fflush(tmp.get()) != 0) {
		KLIBC_ERR_SET(KERR_WRITE, kModule);
		return -1;
	}
	// The old file's owner, group and permission bits carry over; a new file
	// gets the mode of any file this process creates.
	if (old) {
		if (fchown(fd, st.st_uid, st.st_gid) != 0 || fchmod(fd, st.st_mode & 07777) != 0) {
			KLIBC_ERR_SET(KERR_WRITE, kModule);
			return -1;
		}
	} else if (fchmod(fd, CreationMode()) != 0) {
		KLIBC_ERR_SET(KERR_WRITE, kModule);
		return -1;
	}
	if (fsync(fd) != 0 || tmp.close() != 0) {
		KLIBC_ERR_SET(KERR_WRITE, kModule);
		return -1;
	}
	if (rename(szTmpPath, path) != 0) {
		KLIBC_ERR_SET(KERR_RENAME, kModule);
		return -1;
	}
	removeTmp.release();
	SyncParentDir(path);
	return 1;
}
