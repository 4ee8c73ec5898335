// Fuzzes the mount-table readers with arbitrary table text. The mount points
// the table lists are looked up again; whatever comes back must describe a
// requested mount point with a known state and type.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include "storage/storage.h"
#include "storage/storage_paths.h"
#include "tests/fuzz/fuzz_memfile.h"

namespace {

bool KnownFsType(uint32_t t)
{
	switch (t) {
	case FS_TYPE_FAT: case FS_TYPE_EXT3: case FS_TYPE_EXT4: case FS_TYPE_BTRFS: case FS_TYPE_NTFS:
	case FS_TYPE_CIFS: case FS_TYPE_HFSPLUS: case FS_TYPE_ISO9660: case FS_TYPE_UDF: case FS_TYPE_GLUSTERFS:
	case FS_TYPE_UBIFS: case FS_TYPE_GVFS: case FS_TYPE_AUFS: case FS_TYPE_NFS: case FS_TYPE_EXFAT:
	case FS_TYPE_ARCVVFS:
		return true;
	default:
		return false;
	}
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	static fuzz::MemFile table;
	if (!table.Set(data, size))
		return 0;
	vos::storage::gszMountTablePath = table.path();

	SZ_LIST *all = KLIBCSzListAlloc(0);
	if (!all)
		return 0;
	if (FSPathEnum(nullptr, &all) != 0)
		abort();
	// Filtered listings take a subset of the unfiltered one.
	FS_PATH_FILTER filter = {size ? "/" : nullptr, size ? static_cast<uint32_t>(data[0] % 4) : 0};
	SZ_LIST *some = KLIBCSzListAlloc(0);
	if (some && FSPathEnum(&filter, &some) == 0 && some->count > all->count)
		abort();
	KLIBCSzListFree(some);

	// Every listed mount point, plus a few that the table may name.
	for (const char *extra : {"/", "/proc", "/tmp"})
		KLIBCSzListAppend(&all, extra);
	FS_INFO **array = nullptr;
	const int found = FSInfoGetAll(all, &array);
	if (found < -1 || found > all->count || (found >= 0) != (array != nullptr))
		abort();
	int filled = 0;
	for (int i = 0; array && i < all->count; i++) {
		FS_INFO *info = array[i];
		if (!info)
			continue;
		filled++;
		if (strncmp(info->szMountPoint, KLIBCSzListGet(all, i), sizeof(info->szMountPoint) - 1) != 0 ||
		    (info->nState != FS_STATE_RW && info->nState != FS_STATE_RO) || !KnownFsType(info->nFsType) ||
		    info->ullAvail > info->ullTotal)
			abort();
		FSInfoFree(info);
	}
	if (array && filled != found)
		abort();
	free(array);
	KLIBCSzListFree(all);
	return 0;
}
