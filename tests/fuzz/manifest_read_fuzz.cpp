// The manifest reader of signed updates: it never crashes, and what it
// accepts is exactly what the writer would make of it (one spelling per
// manifest), with valid, strictly ordered paths.
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>

#include <string>
#include <string_view>

#include "update_manifest.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	const std::string_view text(reinterpret_cast<const char *>(data), size);
	vos::Manifest manifest;
	const std::string err = vos::ManifestParse(text, &manifest);
	if (!err.empty()) {
		if (err.rfind("line ", 0) != 0 && err != "does not end with a line break" && err.rfind("larger than", 0) != 0)
			abort();
		return 0;
	}
	if (vos::ManifestFormat(manifest) != text)
		abort();
	if (!vos::ManifestFieldValid(manifest.unique) || !vos::ManifestFieldValid(manifest.version))
		abort();
	for (size_t i = 0; i < manifest.entries.size(); ++i) {
		if (!vos::ManifestPathValid(manifest.entries[i].path))
			abort();
		if (i > 0 && !(manifest.entries[i - 1].path < manifest.entries[i].path))
			abort();
	}
	return 0;
}
