// Fuzzes the volume path parsers. A base path is the root of its own
// volume: reducing it again must give the same base and type. Each input also
// builds a well-formed path of one of the mount roots (numbers and names from
// the input), which both parsers must accept with the number, type and base
// the naming scheme gives it: a parser that refused everything would fail.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <string_view>

#include "storage.h"

namespace {

bool KnownType(int64_t t)
{
	return t == VOL_TYPE_INTERNAL || t == VOL_TYPE_EUNIT || t == VOL_TYPE_USB || t == VOL_TYPE_SATA ||
	       t == VOL_TYPE_GLUSTER;
}

// A path of a mount root built from the input, and what the naming scheme
// says of it.
struct Generated {
	std::string path, base;
	int32_t number;
	uint32_t type;
};

Generated Generate(const uint8_t *data, size_t size)
{
	auto byte = [&](size_t i) -> unsigned { return i < size ? data[i] : 0; };
	const int32_t n = static_cast<int32_t>(1 + (byte(0) | byte(1) << 8) % 9999);
	const std::string tail = "/d" + std::to_string(byte(2)) + "/f";
	const std::string num = std::to_string(n);
	switch (byte(3) % 4) {
	case 0:
		return {"/volume" + num + tail, "/volume" + num, n, VOL_TYPE_INTERNAL};
	case 1:
		return {"/volumeX" + num + tail, "/volumeX" + num, n, VOL_TYPE_EUNIT};
	case 2: {
		const std::string share = "usbshare" + std::to_string(byte(4) % 9) + "-" + std::to_string(byte(5) % 9);
		return {"/volumeUSB" + num + "/" + share + tail, "/volumeUSB" + num + "/" + share, n, VOL_TYPE_USB};
	}
	default:
		return {"/volumeGluster" + num + tail, "/volumeGluster" + num, n, VOL_TYPE_GLUSTER};
	}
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

	const Generated g = Generate(data, size);
	VOL_PATH_INFO gi = {};
	if (VolumePathParse(g.path.c_str(), &gi) != 1 || gi.nVolNum != g.number ||
	    gi.nPathType != static_cast<int32_t>(g.type))
		abort();
	VOL_PATH_BASE gb = {};
	if (VolumePathParseBase(g.path.c_str(), &gb) != 0 || g.base != gb.szBasePath || gb.nPathType != g.type)
		abort();
	return 0;
}
