// Classifies paths under the volume mount roots.
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string_view>

#include "klibc.h"
#include "storage.h"

namespace {

constexpr const char kModule[] = "volume_path_parse";

struct Prefix {
	std::string_view text;
	int32_t type;
};

// Longer prefixes first: "/volume" is a prefix of all the others.
constexpr Prefix kPrefixes[] = {
	{"/volumeX", VOL_TYPE_EUNIT},
	{"/volumeUSB", VOL_TYPE_USB},
	{"/volumeSATA", VOL_TYPE_SATA},
	{"/volumeGluster", VOL_TYPE_GLUSTER},
	{"/volume", VOL_TYPE_INTERNAL},
};

constexpr std::string_view kSataShareRoot = "/volumeSATA/satashare";

// Fills the record; the base path is cut to the record's size.
__attribute__((format(printf, 3, 4))) void SetBase(VOL_PATH_BASE *base, uint32_t type, const char *fmt, ...)
{
	va_list ap;
	va_start(ap, fmt);
	vsnprintf(base->szBasePath, sizeof(base->szBasePath), fmt, ap);
	va_end(ap);
	base->nPathType = type;
}

} // namespace

extern "C" int VolumePathParse(const char *szPath, VOL_PATH_INFO *pInfo)
{
	if (!szPath || !pInfo) {
		KLIBC_ERR_SET(KERR_BAD_PARAM, kModule);
		return -1;
	}
	const std::string_view path(szPath);
	const Prefix *match = nullptr;
	for (const Prefix &p : kPrefixes) {
		if (path.starts_with(p.text)) {
			match = &p;
			break;
		}
	}
	if (!match) {
		KLIBC_LOG(LOG_DEBUG, "NOT supported volume path: %s", szPath);
		return 0;
	}
	const char *rest = szPath + match->text.size();
	// Only the appliance's own volume roots are plain numbers; external and
	// cluster roots are taken as they come.
	if (match->type == VOL_TYPE_INTERNAL || match->type == VOL_TYPE_EUNIT) {
		for (const char *c = rest; *c && *c != '/'; c++) {
			if (*c < '0' || *c > '9') {
				KLIBC_LOG(LOG_DEBUG, "NOT supported volume path: %s", szPath);
				return 0;
			}
		}
	}
	// atoi's reading (sign, leading blanks, 0 without digits), without its
	// undefined overflow.
	pInfo->nVolNum = static_cast<int32_t>(strtol(rest, nullptr, 10));
	pInfo->nPathType = match->type;
	return 1;
}

extern "C" int VolumePathParseBase(const char *szPath, VOL_PATH_BASE *pBase)
{
	if (!szPath || !pBase) {
		KLIBC_ERR_SET(KERR_BAD_PARAM, kModule);
		return -1;
	}
	int n = 0, m = 0, a = 0, b = 0;
	// The second path component; wider components are cut here, which the
	// base path's own size cuts anyway.
	char field[VOLTAB_TEXT_SIZE] = "";

	if (sscanf(szPath, "/volume%d.snap_%d/%*s", &n, &m) == 2) {
		SetBase(pBase, VOL_TYPE_INTERNAL, "%s%d.snap_%d", "/volume", n, m);
		return 0;
	}
	if (sscanf(szPath, "/volume%d/%*s", &n) == 1) {
		SetBase(pBase, VOL_TYPE_INTERNAL, "%s%d", "/volume", n);
		return 0;
	}
	if (sscanf(szPath, "/volumeGluster%d/%*s", &n) == 1) {
		SetBase(pBase, VOL_TYPE_GLUSTER, "%s%d", "/volumeGluster", n);
		return 0;
	}
	if (sscanf(szPath, "/volumeX%d/%*s", &n) == 1) {
		SetBase(pBase, VOL_TYPE_EUNIT, "%s%d", "/volumeX", n);
		return 0;
	}
	if (sscanf(szPath, "/volumeUSB%d/usbshare%d-%d/%*s", &n, &a, &b) == 3) {
		SetBase(pBase, VOL_TYPE_USB, "%s%d/%s%d-%d", "/volumeUSB", n, "usbshare", a, b);
		return 0;
	}
	if (sscanf(szPath, "/volumeUSB%d/%127[^/]*/%*s", &n, field) == 2 &&
	    strncmp(field, "usbshare", 8) == 0) {
		SetBase(pBase, VOL_TYPE_USB, "%s%d/%s", "/volumeUSB", n, field);
		return 0;
	}
	if (sscanf(szPath, "/volumeSATA%d/satashare%d-%d/%*s", &n, &a, &b) == 3) {
		SetBase(pBase, VOL_TYPE_SATA, "%s%d/%s%d-%d", "/volumeSATA", n, "satashare", a, b);
		return 0;
	}
	if (sscanf(szPath, "/volumeSATA%d/%127[^/]*/%*s", &n, field) == 2 &&
	    strcmp(field, "satashare") == 0) {
		SetBase(pBase, VOL_TYPE_SATA, "%s%d/%s", "/volumeSATA", n, "satashare");
		return 0;
	}
	const bool sataShare = std::string_view(szPath).starts_with(kSataShareRoot);
	if (sscanf(szPath, "/volumeSATA/satashare%d-%d/%*s", &a, &b) == 2 && sataShare) {
		SetBase(pBase, VOL_TYPE_SATA, "%s/%s%d-%d", "/volumeSATA", "satashare", a, b);
		return 0;
	}
	if (sataShare) {
		SetBase(pBase, VOL_TYPE_SATA, "%s/%s", "/volumeSATA", "satashare");
		return 0;
	}
	return -1;
}
