// Internal to the core library: reads a file line by line in large blocks,
// and tells quickly which lines cannot carry a key.
//
// The key-value reader and writer scan whole files for one key; a block read
// with a memchr per line costs a fraction of a stdio call per line. Each line
// is handed out with its "\n" (when it has one) and NUL-terminated in place:
// the byte after it is saved and restored on the next call, so the line may
// be read and cut by the caller until then, but not beyond its length.
#pragma once

#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <utility>

namespace klibc {

class FileLineReader {
public:
	explicit FileLineReader(int fd) : fd_(fd) {}
	FileLineReader(const FileLineReader &) = delete;
	FileLineReader &operator=(const FileLineReader &) = delete;
	~FileLineReader() { free(buf_); }

	// The next line and its length in bytes (NUL bytes inside included).
	// false at the end of the file, on a read error (see failed()) and when
	// memory runs out (see failed() and noMemory()).
	bool next(char *&line, size_t &len)
	{
		if (cutAt_) {
			buf_[cutAt_] = saved_;
			cutAt_ = 0;
		}
		for (;;) {
			char *nl = end_ > start_ ? static_cast<char *>(memchr(buf_ + start_, '\n', end_ - start_)) : nullptr;
			if (nl || (eof_ && end_ > start_)) {
				size_t stop = nl ? static_cast<size_t>(nl - buf_) + 1 : end_;
				line = buf_ + start_;
				len = stop - start_;
				// The buffer always has one byte beyond end_ for this.
				saved_ = buf_[stop];
				buf_[stop] = '\0';
				cutAt_ = stop;
				start_ = stop;
				return true;
			}
			if (eof_ || failed_)
				return false;
			if (!fill())
				return false;
		}
	}

	// The next line that holds needle (cchNeedle bytes) anywhere in it,
	// else as next(). Lines without it are skipped by a search through
	// each block rather than line by line; an empty needle takes every
	// line.
	bool nextWith(const char *needle, size_t cchNeedle, char *&line, size_t &len)
	{
		if (cchNeedle == 0)
			return next(line, len);
		if (cutAt_) {
			buf_[cutAt_] = saved_;
			cutAt_ = 0;
		}
		for (;;) {
			const size_t avail = end_ - start_;
			const char *hit = avail >= cchNeedle
						  ? static_cast<const char *>(memmem(buf_ + start_, avail, needle, cchNeedle))
						  : nullptr;
			if (hit) {
				// The line around the hit: after the last "\n" before it.
				const size_t at = static_cast<size_t>(hit - buf_);
				const char *nl = static_cast<const char *>(memrchr(buf_ + start_, '\n', at - start_));
				if (nl)
					start_ = static_cast<size_t>(nl - buf_) + 1;
				// The line may still be open at the end of the bytes
				// read: next() reads on until it is whole.
				return next(line, len);
			}
			// No line read so far holds it: keep only an unfinished last
			// line, which the next block completes.
			const char *nl = avail ? static_cast<const char *>(memrchr(buf_ + start_, '\n', avail)) : nullptr;
			if (nl)
				start_ = static_cast<size_t>(nl - buf_) + 1;
			if (eof_ || failed_)
				return false;
			if (!fill())
				return false;
		}
	}

	bool failed() const { return failed_; }
	bool noMemory() const { return noMemory_; }

private:
	static constexpr size_t kBlock = 64 * 1024;

	// Moves the unread rest to the front, grows the buffer only when a line
	// fills all of it, and reads into the room there is.
	bool fill()
	{
		if (start_ > 0) {
			memmove(buf_, buf_ + start_, end_ - start_);
			end_ -= start_;
			start_ = 0;
		}
		if (end_ == cap_) {
			const size_t cap = cap_ ? cap_ * 2 : kBlock;
			char *grown = static_cast<char *>(realloc(buf_, cap + 1));
			if (!grown) {
				failed_ = noMemory_ = true;
				return false;
			}
			buf_ = grown;
			cap_ = cap;
		}
		ssize_t n;
		do {
			n = read(fd_, buf_ + end_, cap_ - end_);
		} while (n < 0 && errno == EINTR);
		if (n < 0) {
			failed_ = true;
			return false;
		}
		if (n == 0)
			eof_ = true;
		end_ += static_cast<size_t>(n);
		buf_[end_] = '\0';
		return true;
	}

	int fd_;
	char *buf_ = nullptr;
	size_t cap_ = 0;   // usable bytes; the allocation has one more
	size_t start_ = 0; // first unread byte
	size_t end_ = 0;   // end of the bytes read
	size_t cutAt_ = 0; // where the last line's terminator was written, or 0
	char saved_ = 0;   // the byte that terminator replaced
	bool eof_ = false;
	bool failed_ = false;
	bool noMemory_ = false;
};

// A quick test that rejects most lines that do not carry key, before the
// exact test: the trimmed first "="-field of a line equals key only if key
// stands where that field's text begins, or one byte later behind the quote
// that opens it. Never false for a line that carries key.
inline bool LineMayCarryKey(const char *line, const char *key, size_t cchKey)
{
	if (cchKey == 0)
		return true;
	const char *p = line;
	while (*p == '=')
		++p;
	while (*p == ' ' || *p == '\t' || *p == '\r' || *p == '\n')
		++p;
	if (strncmp(p, key, cchKey) == 0)
		return true;
	return *p == '"' && strncmp(p + 1, key, cchKey) == 0;
}

} // namespace klibc
