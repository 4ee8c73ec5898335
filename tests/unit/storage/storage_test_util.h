// Helpers shared by the storage inventory's unit tests: the scratch directory,
// file writing, and pointing the fixed table paths at fixtures.
#pragma once

#include <stdlib.h>
#include <unistd.h>

#include <fstream>
#include <string>

#include "storage_paths.h"
#include "support/temp_dir.h"

namespace storage_test {

using TempDir = vos::test::TempDir;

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
