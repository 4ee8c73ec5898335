// Key-value reader against the format model: the value it finds, the size it
// asks for, and the buffer contract, for any file content and key.
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "klibc.h"
#include "tests/fuzz/kv_model.h"

namespace {

void Check(bool ok, const char *what)
{
	if (!ok) {
		fprintf(stderr, "kv_read: %s\n", what);
		abort();
	}
}

} // namespace

// Input: one byte key length (low 5 bits) and flag (bit 7), the key, then
// the file's content.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	if (size < 1)
		return 0;
	size_t cchKey = data[0] & 0x1F;
	int flags = (data[0] & 0x80) ? GET_KEY_LAST_MATCH : 0;
	if (size < 1 + cchKey)
		return 0;
	std::string key(reinterpret_cast<const char *>(data + 1), cchKey);
	if (key.find('\0') != std::string::npos)
		return 0;
	std::string_view content(reinterpret_cast<const char *>(data + 1 + cchKey), size - 1 - cchKey);

	std::string path = std::string(kvmodel::ScratchDir()) + "/read.conf";
	FILE *fp = fopen(path.c_str(), "w");
	Check(fp && fwrite(content.data(), 1, content.size(), fp) == content.size() && fclose(fp) == 0, "write input");

	// The model's answer: first (or last) line carrying the key with a value.
	std::optional<std::string_view> expected;
	for (std::string_view line : kvmodel::Lines(content)) {
		kvmodel::Parsed p = kvmodel::Parse(line, key);
		if (!p.carries)
			continue;
		if (p.value)
			expected = p.value;
		if (!flags)
			break;
	}

	int needed = KLIBCFileGetKeyValue(path.c_str(), key.c_str(), nullptr, 0, flags);
	if (!expected) {
		Check(needed == 0 && KLIBCErrGet() == KERR_KEY_NOT_FOUND, "key reported although absent");
		return 0;
	}
	Check(needed == static_cast<int>(expected->size()) + 1, "size query");

	std::string buf(needed + 8, 'x');
	Check(KLIBCFileGetKeyValue(path.c_str(), key.c_str(), buf.data(), needed, flags) == needed, "exact buffer");
	Check(std::string_view(buf.data(), expected->size()) == *expected && buf[expected->size()] == '\0',
	      "value differs from the model");
	Check(buf[needed] == 'x', "wrote past the buffer");
	if (!flags) {
		// One byte short: refused, nothing copied.
		std::string small(needed + 8, 'y');
		Check(KLIBCFileGetKeyValue(path.c_str(), key.c_str(), small.data(), needed - 1, flags) == -1 &&
		          KLIBCErrGet() == KERR_BUFFER_SMALL,
		      "short buffer accepted");
		Check(small == std::string(needed + 8, 'y'), "short buffer written");
	}
	return 0;
}
