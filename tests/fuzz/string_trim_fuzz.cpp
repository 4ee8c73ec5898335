// Trim: the result is the text without outer space, tab, CR and LF and
// without one enclosing pair of double quotes; in place and into a separate
// buffer give the same.
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <string_view>

#include "klibc.h"

namespace {

std::string Reference(std::string_view s)
{
	const std::string_view set = " \t\n\r";
	const size_t first = s.find_first_not_of(set);
	if (first == std::string_view::npos)
		return "";
	s = s.substr(first, s.find_last_not_of(set) - first + 1);
	if (s.size() >= 2 && s.front() == '"' && s.back() == '"')
		s = s.substr(1, s.size() - 2);
	return std::string(s);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	std::string text(reinterpret_cast<const char *>(data), size);
	text.resize(strlen(text.c_str()));
	const std::string expected = Reference(text);

	std::string src = text;
	std::string dst(text.size() + 1, '\x7f');
	const int separate = KLIBCStrTrimSpace(src.data(), dst.data());
	if (separate != static_cast<int>(expected.size()) || expected != dst.c_str() || src != text)
		abort();

	std::string inPlace = text;
	const int n = KLIBCStrTrimSpace(inPlace.data(), nullptr);
	if (n != separate || expected != inPlace.c_str())
		abort();
	// Trimming again only removes what a second pair of quotes allows.
	if (KLIBCStrTrimSpace(inPlace.data(), inPlace.data()) != static_cast<int>(Reference(expected).size()))
		abort();
	return 0;
}
