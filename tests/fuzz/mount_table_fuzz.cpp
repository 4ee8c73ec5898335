// Fuzzes the mount-table readers with arbitrary table text. The mount points
// the table lists are looked up again; whatever comes back must describe a
// requested mount point with a known state and type. Each input also builds a
// well-formed table (mount points, types and options from the input) whose
// listing, whole and filtered, must be exactly what the table says: a reader
// that listed nothing would fail.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include "storage.h"
#include "storage_paths.h"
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

struct Mount {
	std::string dir, type, opts;
};

// The mount points FSPathEnum must give for the table, by its rules: "aufs"
// left out; with a filter, the prefix must start the mount point and the
// options' first word pick read-only or read-write ones.
std::vector<std::string> Expected(const std::vector<Mount> &table, const char *prefix, uint32_t flags)
{
	std::vector<std::string> out;
	for (const Mount &m : table) {
		if (m.type == "aufs" || (prefix && m.dir.rfind(prefix, 0) != 0))
			continue;
		const bool ro = m.opts.rfind("ro", 0) == 0, rw = m.opts.rfind("rw", 0) == 0;
		if (flags && !((ro && (flags & FS_PATH_RO)) || (rw && (flags & FS_PATH_RW))))
			continue;
		out.push_back(m.dir);
	}
	return out;
}

std::vector<std::string> Listed(const FS_PATH_FILTER *filter)
{
	std::vector<std::string> out;
	SZ_LIST *list = KLIBCSzListAlloc(0);
	if (!list || FSPathEnum(filter, &list) != 0)
		abort();
	for (int i = 0; i < list->count; i++)
		out.push_back(KLIBCSzListGet(list, i));
	KLIBCSzListFree(list);
	return out;
}

void CheckGenerated(fuzz::MemFile &table, const uint8_t *data, size_t size)
{
	static const char *const kTypes[] = {"ext4", "btrfs", "aufs", "tmpfs", "ext3", "proc"};
	static const char *const kOpts[] = {"rw,relatime", "ro,noatime", "rw", "ro", "defaults"};
	auto byte = [&](size_t i) -> unsigned { return i < size ? data[i] : 0; };
	std::vector<Mount> mounts;
	std::string text;
	const size_t n = 1 + byte(0) % 8;
	for (size_t i = 0; i < n; i++) {
		const unsigned b = byte(1 + i);
		Mount m = {(b & 1 ? "/volume" : "/mnt/m") + std::to_string(i), kTypes[(b >> 1) % 6], kOpts[(b >> 4) % 5]};
		text += "dev" + std::to_string(i) + " " + m.dir + " " + m.type + " " + m.opts + " 0 0\n";
		mounts.push_back(m);
	}
	if (!table.Set(reinterpret_cast<const uint8_t *>(text.data()), text.size()))
		return;
	if (Listed(nullptr) != Expected(mounts, nullptr, 0))
		abort();
	for (uint32_t flags = 0; flags < 4; flags++) {
		FS_PATH_FILTER filter = {"/volume", flags};
		if (Listed(&filter) != Expected(mounts, "/volume", flags))
			abort();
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

	CheckGenerated(table, data, size);
	return 0;
}
