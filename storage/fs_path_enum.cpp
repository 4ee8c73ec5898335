// Lists mount points by prefix and read-write state.
#include <mntent.h>
#include <string.h>

#include <string_view>

#include "klibc.h"
#include "raii.hpp"
#include "storage.h"
#include "storage_paths.h"

namespace {

// Takes an entry unless the filter rules it out. The prefix test is plain text, so a prefix
// "/volume1" also takes "/volume10". The state comes from the first mount option only:
// "rw,noatime" passes FS_PATH_RW, and options beginning with neither word fail any nonzero flags.
bool Wanted(const FS_PATH_FILTER *filter, const struct mntent &entry)
{
	if (!filter)
		return true;
	if (filter->szPrefix && !std::string_view(entry.mnt_dir).starts_with(filter->szPrefix))
		return false;
	if (filter->nFlags == 0)
		return true;
	const std::string_view opts(entry.mnt_opts);
	if (opts.starts_with("ro"))
		return (filter->nFlags & FS_PATH_RO) != 0;
	if (opts.starts_with("rw"))
		return (filter->nFlags & FS_PATH_RW) != 0;
	return false;
}

} // namespace

extern "C" int FSPathEnum(const FS_PATH_FILTER *pFilter, SZ_LIST **ppList)
{
	if (!ppList || !*ppList) {
		KLIBC_LOG(LOG_DEBUG, "bad parameter");
		return -1;
	}
	FILE *table = setmntent(vos::storage::gszMountTablePath, "r");
	if (!table) {
		KLIBC_LOG(LOG_DEBUG, "Failed to open /proc/mounts, errno=%m");
		return -1;
	}
	klibc::scope_exit closeTable([&] { endmntent(table); });

	struct mntent entry;
	char line[FS_MOUNT_LINE_SIZE];
	// getmntent_r points the entry's strings into line, so they hold only until the next read.
	while (getmntent_r(table, &entry, line, sizeof(line))) {
		if (strcmp(entry.mnt_type, "aufs") == 0 || !Wanted(pFilter, entry))
			continue;
		// A mount point that cannot be added is left out; the rest still count.
		(void)KLIBCSzListAppend(ppList, entry.mnt_dir);
	}
	return 0;
}
