// Matches a line against a pattern: prefix, suffix or anywhere, optionally
// ignoring case.
#include <stdlib.h>
#include <string.h>

#include <string_view>

#include "klibc.h"
#include "raii.hpp"

namespace {
constexpr const char kModule[] = "file_line_match";

// A copy of text in a buffer of its own; upper-cased when asked. The buffer is
// sized for the upper-cased form, which may need more bytes than the text
// (the German sharp s becomes "SS"), so that such texts still compare whole.
klibc::unique_malloc<char> CopyOf(const char *text, bool upper)
{
	if (!upper) {
		size_t cb = strlen(text) + 1;
		klibc::unique_malloc<char> copy(static_cast<char *>(malloc(cb)));
		if (!copy) {
			KLIBC_ERR_SET(KERR_NO_MEMORY, kModule);
			return copy;
		}
		memcpy(copy.get(), text, cb);
		return copy;
	}
	int cch = KLIBCUnicodeUtf8StrUpper(text, nullptr, 0);
	if (cch < 0)
		return {};
	klibc::unique_malloc<char> copy(static_cast<char *>(malloc(static_cast<size_t>(cch) + 1)));
	if (!copy) {
		KLIBC_ERR_SET(KERR_NO_MEMORY, kModule);
		return copy;
	}
	if (KLIBCUnicodeUtf8StrUpper(text, copy.get(), cch + 1) != cch)
		return {};
	return copy;
}
} // namespace

extern "C" int KLIBCFileLineMatch(const char *line, const char *pattern, int flags)
{
	if (!pattern || flags < 0 || !line) {
		KLIBC_ERR_SET(KERR_BAD_PARAM, kModule);
		return 0;
	}
	if (line[0] == ';' || line[0] == '#')
		return 0;

	const bool upper = (flags & LINE_MATCH_IGNORE_CASE) != 0;
	klibc::unique_malloc<char> lineCopy = CopyOf(line, upper);
	if (!lineCopy)
		return 0;
	klibc::unique_malloc<char> patternCopy = CopyOf(pattern, upper);
	if (!patternCopy)
		return 0;

	std::string_view text(lineCopy.get());
	std::string_view pat(patternCopy.get());
	if (flags & LINE_MATCH_PREFIX)
		return text.starts_with(pat) ? 1 : 0;
	if (flags & LINE_MATCH_SUFFIX) {
		// The line's own "\n" is not part of what it ends with.
		size_t end = text.rfind('\n');
		if (end != std::string_view::npos)
			text = text.substr(0, end);
		return text.ends_with(pat) ? 1 : 0;
	}
	return text.find(pat) != std::string_view::npos ? 1 : 0;
}
