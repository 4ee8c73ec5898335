// Checksum lines picked by name and the work files that collect them.
#include "checksum_lines.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <string_view>

#include "raii.hpp"

namespace {

// Only spaces and tabs separate fields, so a newline stays inside the last field: in "a b name\n"
// the third field is "name\n" and never matches "name".
constexpr std::string_view kBlanks = " \t";

// Loops over partial writes and retries EINTR, so a whole checksum line reaches fd or false is
// returned.
bool WriteAll(int fd, const char *p, size_t cb)
{
	while (cb > 0) {
		ssize_t n = write(fd, p, cb);
		if (n < 0) {
			if (errno == EINTR)
				continue;
			return false;
		}
		p += n;
		cb -= static_cast<size_t>(n);
	}
	return true;
}

// Where the third field of an entry line lies (fields are separated by
// blanks or tabs, leading ones skipped); npos when the line has no third
// field. A total line ("#" first) names no file.
std::string_view::size_type NameField(std::string_view line, std::string_view::size_type *pcch)
{
	std::string_view::size_type pos = line.find_first_not_of(kBlanks);
	// Worked trace: in "123 456 zImage 7890 300\n" the loop passes "123" and "456" and returns the
	// position of "zImage" with *pcch 6.
	for (int nField = 1; pos != std::string_view::npos; ++nField) {
		if (nField == 1 && line[pos] == '#')
			return std::string_view::npos;
		std::string_view::size_type end = line.find_first_of(kBlanks, pos);
		if (end == std::string_view::npos)
			end = line.size();
		if (nField == 3) {
			*pcch = end - pos;
			return pos;
		}
		pos = line.find_first_not_of(kBlanks, end);
	}
	return std::string_view::npos;
}

bool NameIs(std::string_view field, const char *szName)
{
	const size_t cch = strlen(szName);
	return field.size() == cch && strncasecmp(field.data(), szName, cch) == 0;
}

} // namespace

int TAVOChecksumLineAppend(const char *szCksumFile, const char *szName, const char *szAltName, int fd)
{
	if (!szCksumFile || !szName || fd < 0) {
		errno = EINVAL;
		return -1;
	}
	klibc::unique_file in(fopen(szCksumFile, "re"));
	if (!in)
		return -1;
	std::string alt;
	bool bHaveAlt = false;
	char *pLine = nullptr;
	size_t cbLine = 0;
	// Frees getline's buffer on every return path, including the early ones inside the loop.
	klibc::scope_exit freeLine([&] { free(pLine); });
	ssize_t n;
	while ((n = getline(&pLine, &cbLine, in.get())) >= 0) {
		std::string_view line(pLine, static_cast<size_t>(n));
		std::string_view::size_type cch = 0;
		std::string_view::size_type pos = NameField(line, &cch);
		if (pos == std::string_view::npos)
			continue;
		std::string_view name = line.substr(pos, cch);
		// An exact name match wins at once, even when an alternative line was seen earlier; the
		// alternative is used only after the whole file has no exact line.
		if (NameIs(name, szName)) {
			std::string out(line);
			// A last line without a newline gets one, so lines appended one after another to fd
			// stay separate.
			if (out.empty() || out.back() != '\n')
				out += '\n';
			return WriteAll(fd, out.data(), out.size()) ? 0 : -1;
		}
		if (szAltName && !bHaveAlt && NameIs(name, szAltName)) {
			// Keeps every field but the name: "c s vender f x\n" with szName "vendor" becomes "c s
			// vendor f x\n".
			alt = std::string(line.substr(0, pos)) + szName + std::string(line.substr(pos + cch));
			if (alt.empty() || alt.back() != '\n')
				alt += '\n';
			bHaveAlt = true;
		}
	}
	// A read error must not be reported as 1, "no such line", when unread lines could still hold
	// it.
	if (ferror(in.get()))
		return -1;
	if (!bHaveAlt)
		return 1;
	return WriteAll(fd, alt.data(), alt.size()) ? 0 : -1;
}

int TAVOWorkFileCopyTo(int fdSrc, const char *szDest, mode_t nMode)
{
	if (fdSrc < 0 || !szDest) {
		errno = EINVAL;
		return -1;
	}
	// O_TRUNC replaces any earlier contents; O_NOFOLLOW makes open fail when the last path
	// component is a symbolic link.
	klibc::unique_fd out(open(szDest, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, nMode));
	if (!out)
		return -1;
	char buf[8192];
	for (off_t off = 0;;) {
		// pread reads from the given offset, so the copy starts at byte 0 wherever fdSrc's file
		// position stands and leaves that position unchanged.
		ssize_t n = pread(fdSrc, buf, sizeof(buf), off);
		if (n < 0) {
			if (errno == EINTR)
				continue;
			return -1;
		}
		if (n == 0)
			break;
		if (!WriteAll(out.get(), buf, static_cast<size_t>(n)))
			return -1;
		off += n;
	}
	// Syncs and checks close before returning 0, so a failure to reach the disk is reported
	// instead of lost.
	if (fsync(out.get()) != 0)
		return -1;
	return out.close() == 0 ? 0 : -1;
}
