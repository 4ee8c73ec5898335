// The boot file set and its matching against the update directory.
#include <errno.h>
#include <string.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <string>

#include "boot_mount.h"
#include "boot_patch.h"
#include "checksum_file.h"
#include "updater_log.h"

// Three rows are required (zImage, rd.gz, grub_cksum.tavo), and TAVOBootInitPatch stops at the
// first of them the update directory lacks. The zero sizes and FALSE presence flags here are only
// starting values, filled in on a caller's copy.
extern "C" const BOOT_PATCH_FILE gBootPatchFiles[BOOT_PATCH_FILE_COUNT] = {
	{"zImage", "zImage", 0, FALSE, TRUE},
	{"rd.gz", "rd.gz", 0, FALSE, TRUE},
	// The update directory has always spelt it this way.
	{"vendor", "vender", 0, FALSE, FALSE},
	{"grub_cksum.tavo", "grub_cksum.tavo", 0, FALSE, TRUE},
	{"hda1.tgz", "hda1.tgz", 0, FALSE, FALSE},
	{"updater", "updater", 0, FALSE, FALSE},
	{"VERSION", "VERSION", 0, FALSE, FALSE},
	{TAVO_CKSUM_FILE, TAVO_CKSUM_FILE, 0, FALSE, FALSE},
};

int TAVOBootInitPatch(BOOT_PATCH_FILE *pTable, int nCount)
{
	// A count of zero examines nothing and returns 0.
	if (!pTable || nCount < 0)
		return -1;
	for (int i = 0; i < nCount; ++i) {
		BOOT_PATCH_FILE &row = pTable[i];
		struct stat st;
		// The relative name is resolved against the current directory, which must be the update
		// directory.
		if (access(row.szPatchName, F_OK) != 0) {
			row.blExist = FALSE;
			if (row.blRequired) {
				KLIBC_LOG(LOG_ERR, "Lake of %s for upgrade", row.szPatchName);
				UPDTCauseSet("[%s] is missing from the update", row.szPatchName);
				return -1;
			}
			// The update keeps the boot partition's copy: count its size.
			std::string onBoot = std::string(TAVO_BOOT_MOUNT_POINT "/") + row.szPatchName;
			if (stat(onBoot.c_str(), &st) == 0) {
				// This counts allocated bytes, not st_size: 3 blocks give 1536 even for a 100-byte
				// file.
				row.llSize = static_cast<int64_t>(st.st_blocks) * 512;
			} else if (errno == ENOENT) {
				// A file absent on both sides is not an error and counts 0 bytes.
				row.llSize = 0;
			} else {
				KLIBC_LOG(LOG_ERR, "Failed to stat file %s", onBoot.c_str());
				UPDTCauseSet("%s cannot be examined: %s", onBoot.c_str(), strerror(errno));
				return -1;
			}
			continue;
		}
		if (stat(row.szPatchName, &st) != 0) {
			UPDTCauseSet("[%s] of the update cannot be examined: %s", row.szPatchName, strerror(errno));
			syslog(LOG_ERR, "%s(%d): failed to stat file %s", "TAVOBootInitPatch", __LINE__, row.szPatchName);
			return -1;
		}
		row.blExist = TRUE;
		// Counted the same way as the boot copy, so the sizes of all rows can be summed alike.
		row.llSize = static_cast<int64_t>(st.st_blocks) * 512;
	}
	return 0;
}
