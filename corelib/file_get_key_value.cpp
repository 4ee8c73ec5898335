// Reads the value of one key from a key-value file.
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>

#include "file_line_reader.h"
#include "klibc.h"
#include "raii.hpp"

namespace {
constexpr const char kModule[] = "file_get_key_value";
}

extern "C" int KLIBCFileGetKeyValue(const char *path, const char *key, char *buf, int size, int flags)
{
	if (flags < 0 || !path || !key || (!buf && size != 0)) {
		KLIBC_ERR_SET(KERR_BAD_PARAM, kModule);
		return -1;
	}
	klibc::unique_fd fd(open(path, O_RDONLY | O_CLOEXEC));
	if (!fd) {
		KLIBC_ERR_SET(KERR_OPEN, kModule);
		return -1;
	}

	const bool lastMatch = (flags & GET_KEY_LAST_MATCH) != 0;
	const size_t cchKey = strlen(key);
	klibc::FileLineReader reader(fd.get());
	// The key test cuts its argument, so it runs on a copy kept in a buffer
	// reused from line to line.
	char *rawCopy = nullptr;
	size_t cbCopy = 0;
	klibc::scope_exit freeCopy([&] { free(rawCopy); });

	bool found = false;
	size_t needed = 0;
	char *rawLine;
	size_t len;
	// Only a line that holds the key's text can carry it.
	while (reader.nextWith(key, cchKey, rawLine, len)) {
		if (!klibc::LineMayCarryKey(rawLine, key, cchKey))
			continue;
		size_t cbText = strlen(rawLine) + 1;
		if (cbText > cbCopy) {
			char *grown = static_cast<char *>(realloc(rawCopy, cbText));
			if (!grown) {
				KLIBC_ERR_SET(KERR_NO_MEMORY, kModule);
				return -1;
			}
			rawCopy = grown;
			cbCopy = cbText;
		}
		memcpy(rawCopy, rawLine, cbText);
		if (!KLIBCFileLineKeyMatch(rawCopy, key))
			continue;

		char *cursor = rawLine;
		KLIBCStrTokNext(&cursor, "=");
		char *value = KLIBCStrTokNext(&cursor, "\n");
		if (!value) {
			// "key=" or a bare "key": the key is there without a value.
			if (lastMatch)
				continue;
			break;
		}
		size_t cbValue = static_cast<size_t>(KLIBCStrTrimSpace(value, nullptr)) + 1;
		if (buf && size >= 0 && cbValue <= static_cast<size_t>(size))
			memcpy(buf, value, cbValue);
		needed = cbValue;
		found = true;
		if (!lastMatch)
			break;
	}

	// A read error ends the scan like the end of the file does.
	if (reader.noMemory()) {
		KLIBC_ERR_SET(KERR_NO_MEMORY, kModule);
		return -1;
	}
	if (found && buf && (size < 0 || needed > static_cast<size_t>(size))) {
		KLIBC_ERR_SET(KERR_BUFFER_SMALL, kModule);
		return -1;
	}
	if (!found) {
		KLIBC_ERR_SET(KERR_KEY_NOT_FOUND, kModule);
		return 0;
	}
	return static_cast<int>(needed);
}
