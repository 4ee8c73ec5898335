// Describes mounted file systems from the kernel's mount table and statfs.
#include <mntent.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/statfs.h>

#include <string_view>

#include "klibc.h"
#include "raii.hpp"
#include "storage.h"
#include "storage_paths.h"

namespace {

constexpr const char kModule[] = "fs_info_get";
// Capacity handed to KLIBCSzListAlloc for the one-path list that FSInfoGet builds.
constexpr int kListSize = 1024;
// Returned by both lookups when neither table knows the type; FSInfoGetAll drops such mounts.
constexpr uint32_t kTypeUnknown = UINT32_MAX;

struct TypeName {
	std::string_view name;
	uint32_t code;
};

// Mount type names take precedence over the statfs type number.
constexpr TypeName kTypeNames[] = {
	{"ext4", FS_TYPE_EXT4},
	{"fuse.glusterfs", FS_TYPE_GLUSTERFS},
	{"fuse.gvfsd-fuse", FS_TYPE_GVFS},
	{"fuse.tavoarcvvfs", FS_TYPE_ARCVVFS},
	{"fuseblk.ntfs", FS_TYPE_NTFS},
	{"fuse.ntfs", FS_TYPE_NTFS},
};

struct TypeMagic {
	uint64_t magic;
	uint32_t code;
};

// The kernel's file-system magic numbers.
constexpr TypeMagic kTypeMagics[] = {
	{0x5346544E, FS_TYPE_NTFS},
	{0x4D44, FS_TYPE_FAT},
	{0xEF53, FS_TYPE_EXT3}, // ext2 and ext3 mounts; ext4 is known by name
	{0x01021994, FS_TYPE_EXT3}, // tmpfs
	{0x9123683E, FS_TYPE_BTRFS},
	{0xFE534D42, FS_TYPE_CIFS}, // SMB2
	{0xFF534D42, FS_TYPE_CIFS},
	{0x482B, FS_TYPE_HFSPLUS},
	{0x9660, FS_TYPE_ISO9660},
	{0x15013346, FS_TYPE_UDF},
	{0x24051905, FS_TYPE_UBIFS},
	{0x61756673, FS_TYPE_AUFS},
	{0x6969, FS_TYPE_NFS},
	{0x2011BAB0, FS_TYPE_EXFAT},
};

// Exact match only: "fuseblk.ntfs" gives FS_TYPE_NTFS, while "ext3" is not listed and is left to
// TypeByMagic.
uint32_t TypeByName(const char *name)
{
	for (const TypeName &t : kTypeNames) {
		if (t.name == name)
			return t.code;
	}
	return kTypeUnknown;
}

uint32_t TypeByMagic(uint64_t magic)
{
	for (const TypeMagic &t : kTypeMagics) {
		if (t.magic == magic)
			return t.code;
	}
	return kTypeUnknown;
}

// Truncates to size - 1 bytes and always terminates, so size must be at least 1; with size 4,
// "abcdef" becomes "abc".
void CopyText(char *dst, size_t size, const char *src)
{
	size_t n = strnlen(src, size - 1);
	memcpy(dst, src, n);
	dst[n] = '\0';
}

// Null slots are passed on too; FSInfoFree is plain free, for which null is a no-op.
void FreeAll(FS_INFO **array, int n)
{
	for (int i = 0; i < n; i++)
		FSInfoFree(array[i]);
	free(array);
}

} // namespace

extern "C" void FSInfoFree(FS_INFO *pInfo) { free(pInfo); }

// On success the array has one slot per list item at the item's index (null where nothing was
// found) and the return value counts the filled slots; the caller frees each slot with FSInfoFree
// and the array with free.
extern "C" int FSInfoGetAll(SZ_LIST *pList, FS_INFO ***prgpFSInfo)
{
	if (prgpFSInfo)
		*prgpFSInfo = nullptr;
	if (!pList || !prgpFSInfo) {
		KLIBC_LOG(LOG_ERR, "null input found in FSInfoGetAll()");
		return -1;
	}
	FILE *table = setmntent(vos::storage::gszMountTablePath, "r");
	if (!table) {
		KLIBC_LOG(LOG_ERR, "Failed to open /proc/mounts, errno=%m");
		return -1;
	}
	// Closes the mount table on every return, the early memory failure included.
	klibc::scope_exit closeTable([&] { endmntent(table); });

	const int n = pList->count;
	// One slot at least, so an empty list is not mistaken for no memory.
	auto **array = static_cast<FS_INFO **>(calloc(n > 0 ? n : 1, sizeof(FS_INFO *)));
	if (!array) {
		KLIBC_LOG(LOG_ERR, "Failed to calloc for FS_INFO pointer array");
		KLIBC_ERR_SET(KERR_NO_MEMORY, kModule);
		return -1;
	}

	int found = 0;
	int cursor = 0;
	struct mntent entry;
	char line[FS_MOUNT_LINE_SIZE];
	// With an empty list the loop is skipped and the one-slot array comes back holding null, with
	// 0 found.
	while (n > 0 && getmntent_r(table, &entry, line, sizeof(line))) {
		if (strcmp(entry.mnt_type, "aufs") == 0)
			continue;
		// Requests usually come in mount-table order: starting where the
		// last match was found makes each lookup one comparison.
		const char *path = nullptr;
		// Filled slots are skipped, so a path listed twice takes two mount entries in turn.
		// Example: for ["/", "/volume1"] with cursor 0, entry "/volume1" fails at slot 0, the
		// cursor moves to 1 and matches there.
		for (int visited = 0; visited < n; visited++) {
			const char *item = KLIBCSzListGet(pList, cursor);
			if (!array[cursor] && item && strcmp(item, entry.mnt_dir) == 0) {
				path = item;
				break;
			}
			cursor = (cursor + 1) % n;
		}
		if (!path)
			continue;

		auto *info = static_cast<FS_INFO *>(calloc(1, sizeof(FS_INFO)));
		if (!info) {
			KLIBC_LOG(LOG_ERR, "Failed to calloc for %s", path);
			KLIBC_ERR_SET(KERR_NO_MEMORY, kModule);
			FreeAll(array, n);
			return -1;
		}
		CopyText(info->szMountPoint, sizeof(info->szMountPoint), path);
		CopyText(info->szDevice, sizeof(info->szDevice), entry.mnt_fsname);
		const std::string_view opts(entry.mnt_opts);
		// A mount counts as read-only when its options begin with "ro" or mention "corrupt"
		// anywhere.
		info->nState = (opts.starts_with("ro") || opts.find("corrupt") != std::string_view::npos)
				       ? FS_STATE_RO
				       : FS_STATE_RW;
		uint32_t type = TypeByName(entry.mnt_type);

		struct statfs st;
		// The slot stays null here, so a later mount of the same path can still fill it.
		if (statfs(path, &st) != 0) {
			KLIBC_LOG(LOG_ERR, "Failed to statfs %s", path);
			FSInfoFree(info);
			continue;
		}
		const uint64_t bsize = static_cast<uint64_t>(st.f_bsize);
		info->ullAvail = bsize * st.f_bavail;
		info->ullTotal = bsize * st.f_blocks;
		info->ullFreeInodes = st.f_ffree;
		info->ullTotalInodes = st.f_files;
		if (type == kTypeUnknown)
			type = TypeByMagic(static_cast<uint64_t>(static_cast<uint32_t>(st.f_type)));
		if (type == kTypeUnknown) {
			FSInfoFree(info);
			continue;
		}
		info->nFsType = type;
		// The cursor still points at the matching item, so results line up with the list's order.
		array[cursor] = info;
		found++;
	}
	*prgpFSInfo = array;
	return found;
}

extern "C" int FSInfoGet(const char *szPath, FS_INFO **ppInfo)
{
	if (!szPath || !ppInfo) {
		KLIBC_LOG(LOG_ERR, "bad parameter");
		return -1;
	}
	klibc::unique_sz_list list(KLIBCSzListAlloc(kListSize));
	if (!list || KLIBCSzListAppend(list.addr(), szPath) < 0)
		return -1;

	FS_INFO **array = nullptr;
	const int found = FSInfoGetAll(list.get(), &array);
	// A null array means FSInfoGetAll failed before allocating and *ppInfo is left untouched;
	// otherwise *ppInfo receives slot 0, which is null when found is 0.
	if (!array) {
		KLIBC_LOG(LOG_ERR, "FSInfoGetAll(): rgpFSInfo is NULL");
	} else {
		*ppInfo = array[0];
		free(array);
	}
	return found;
}
