// Helpers shared by the storage inventory's unit tests: a scratch directory,
// file writing, and pointing the fixed table paths at fixtures.
#pragma once

#include <ftw.h>
#include <stdlib.h>
#include <unistd.h>

#include <fstream>
#include <string>

#include "storage_paths.h"

namespace storage_test {

// A directory under /tmp removed with everything in it at scope exit.
class TempDir {
public:
	TempDir()
	{
		char tmpl[] = "/tmp/storage_test.XXXXXX";
		const char *made = mkdtemp(tmpl);
		path_ = made ? made : "";
	}
	~TempDir()
	{
		if (!path_.empty())
			nftw(path_.c_str(), Remove, 16, FTW_DEPTH | FTW_PHYS);
	}
	TempDir(const TempDir &) = delete;
	TempDir &operator=(const TempDir &) = delete;

	const std::string &path() const { return path_; }
	std::string operator/(const std::string &rel) const { return path_ + "/" + rel; }

private:
	static int Remove(const char *p, const struct stat *, int, struct FTW *) { return ::remove(p); }
	std::string path_;
};

inline void WriteFile(const std::string &path, const std::string &text)
{
	std::ofstream out(path, std::ios::binary | std::ios::trunc);
	out << text;
}

// Points the volume table and mount table readers at fixture files for the
// lifetime of the object.
class TablePaths {
public:
	TablePaths(const std::string &volumeTable, const std::string &mountTable)
		: volumeTable_(volumeTable), mountTable_(mountTable),
		  oldVolumeTable_(vos::storage::gszVolumeTablePath), oldMountTable_(vos::storage::gszMountTablePath)
	{
		vos::storage::gszVolumeTablePath = volumeTable_.c_str();
		vos::storage::gszMountTablePath = mountTable_.c_str();
	}
	~TablePaths()
	{
		vos::storage::gszVolumeTablePath = oldVolumeTable_;
		vos::storage::gszMountTablePath = oldMountTable_;
	}
	TablePaths(const TablePaths &) = delete;
	TablePaths &operator=(const TablePaths &) = delete;

private:
	std::string volumeTable_;
	std::string mountTable_;
	const char *oldVolumeTable_;
	const char *oldMountTable_;
};

} // namespace storage_test
