// An in-memory file with a path, for fuzz targets whose code under test
// reads a file by name.
#pragma once

#include <stdio.h>
#include <sys/mman.h>
#include <unistd.h>

#include <string>

namespace fuzz {

class MemFile {
public:
	MemFile() : fd_(memfd_create("fuzz", 0)), path_("/proc/self/fd/" + std::to_string(fd_)) {}
	~MemFile()
	{
		if (fd_ >= 0)
			close(fd_);
	}
	MemFile(const MemFile &) = delete;
	MemFile &operator=(const MemFile &) = delete;

	// Replaces the contents; false when the file could not be written.
	bool Set(const uint8_t *data, size_t size)
	{
		if (fd_ < 0 || ftruncate(fd_, 0) != 0)
			return false;
		return pwrite(fd_, data, size, 0) == static_cast<ssize_t>(size);
	}
	const char *path() const { return path_.c_str(); }

private:
	int fd_;
	std::string path_;
};

} // namespace fuzz
