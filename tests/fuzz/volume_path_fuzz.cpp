// Fuzzes the volume path parsers. A base path is the root of its own
// volume: reducing it again must give the same base and type.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <string_view>

#include "storage/storage.h"

namespace {

bool KnownType(int64_t t)
{
	return t == VOL_TYPE_INTERNAL || t == VOL_TYPE_EUNIT || t == VOL_TYPE_USB || t == VOL_TYPE_SATA ||
	       t == VOL_TYPE_GLUSTER;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	const std::string path(reinterpret_cast<const char *>(data), strnlen(reinterpret_cast<const char *>(data), size));

	VOL_PATH_INFO info = {};
	const int rc = VolumePathParse(path.c_str(), &info);
	if (rc != 0 && rc != 1)
		abort();
	if (rc == 1 && (!KnownType(info.nPathType) || !std::string_view(path).starts_with("/volume")))
		abort();

	VOL_PATH_BASE base;
	const int brc = VolumePathParseBase(path.c_str(), &base);
	if (brc != 0 && brc != -1)
		abort();
	if (brc == 0) {
		const size_t len = strnlen(base.szBasePath, sizeof(base.szBasePath));
		if (len >= sizeof(base.szBasePath) || !KnownType(base.nPathType) ||
		    !std::string_view(base.szBasePath).starts_with("/volume"))
			abort();
		VOL_PATH_BASE again;
		if (VolumePathParseBase(base.szBasePath, &again) != 0 || strcmp(again.szBasePath, base.szBasePath) != 0 ||
		    again.nPathType != base.nPathType)
			abort();
	}
	return 0;
}
