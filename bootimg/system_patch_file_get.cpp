// The files of an update directory that make up its boot image for the
// migration copy: every regular file except the system archive, its
// companions, the checksum file and the signatures.
#include <dirent.h>
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <syslog.h>

#include <string_view>

#include "raii.hpp"
#include "system_patch_file_get.h"

namespace {

// This unit's diagnostics name its module path.
constexpr const char kModulePath[] = "lib/system/system_patch_file_get";

constexpr std::string_view kExcluded[] = {
	"hda1.tgz", "indexdb.txz", "tavohdpack_img.txz", "checksum.tavo", "Kestrala.sig", "RedBoot.msys",
};

bool IsExcluded(std::string_view name)
{
	for (std::string_view excluded : kExcluded)
		if (name == excluded)
			return true;
	return false;
}

// File systems that report no entry type get the entry examined instead
// (without following a link: a link is not a regular file of the update).
bool IsRegularFile(DIR *pDir, const struct dirent *pEntry)
{
	if (pEntry->d_type != DT_UNKNOWN)
		return pEntry->d_type == DT_REG;
	struct stat st;
	return fstatat(dirfd(pDir), pEntry->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode);
}

} // namespace

int system_patch_file_get(const char *szDir, char (*rgszPathInfo)[TAVO_PATCH_NAME_SLOT], size_t cbPathInfo,
			  int *pnCount)
{
	if (!szDir || !rgszPathInfo || !pnCount || cbPathInfo == 0) {
		KLIBC_LOG_AS(kModulePath, LOG_ERR, "parameter cannot be NULL");
		return -1;
	}
	klibc::unique_dir dir(opendir(szDir));
	if (!dir) {
		KLIBC_LOG(LOG_ERR, "failed to open %s directory", szDir);
		return -5;
	}
	size_t nCount = 0;
	while (const struct dirent *pEntry = readdir(dir.get())) {
		if (!IsRegularFile(dir.get(), pEntry) || IsExcluded(pEntry->d_name))
			continue;
		const size_t cbName = strlen(pEntry->d_name);
		if (cbName >= TAVO_PATCH_NAME_SLOT) {
			// A cut name would name another file, or none: leave it out.
			KLIBC_LOG(LOG_ERR, "skip %s: name longer than %d characters",
				  pEntry->d_name, TAVO_PATCH_NAME_SLOT - 1);
			continue;
		}
		// The whole slot must fit, also when the size is not a multiple of
		// the slot size.
		if ((nCount + 1) * TAVO_PATCH_NAME_SLOT > cbPathInfo) {
			KLIBC_LOG(LOG_ERR, "not enough space for rgszPathInfo[][]");
			return -7;
		}
		memcpy(rgszPathInfo[nCount], pEntry->d_name, cbName + 1);
		++nCount;
	}
	*pnCount = static_cast<int>(nCount);
	return 0;
}
