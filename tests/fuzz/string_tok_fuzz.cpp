// Tokenizer: the tokens appended to a list are exactly the non-empty pieces
// between delimiter characters, and the cursor form yields the same ones.
//
// Input: the first byte picks how many of the next bytes are delimiters
// (0 to 3); the rest, up to the first NUL, is the text.
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <string_view>
#include <vector>

#include "klibc.h"

namespace {

std::vector<std::string> Reference(std::string_view text, std::string_view delimiters)
{
	std::vector<std::string> tokens;
	std::string piece;
	for (char c : text) {
		if (delimiters.find(c) != std::string_view::npos) {
			if (!piece.empty())
				tokens.push_back(piece);
			piece.clear();
		} else {
			piece += c;
		}
	}
	if (!piece.empty())
		tokens.push_back(piece);
	return tokens;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	if (size == 0)
		return 0;
	size_t nDelims = data[0] % 4;
	if (nDelims > size - 1)
		nDelims = size - 1;
	// Delimiters and text are C strings: each ends at its first NUL.
	std::string delimiters(reinterpret_cast<const char *>(data + 1), nDelims);
	delimiters.resize(strlen(delimiters.c_str()));
	std::string text(reinterpret_cast<const char *>(data + 1 + nDelims), size - 1 - nDelims);
	text.resize(strlen(text.c_str()));

	const std::vector<std::string> expected = Reference(text, delimiters);

	SZ_LIST *list = KLIBCSzListAlloc(0);
	if (!list)
		abort();
	const int n = KLIBCStrTok(text.c_str(), delimiters.c_str(), &list);
	if (n != static_cast<int>(expected.size()) || list->count != n)
		abort();
	for (int i = 0; i < n; i++) {
		const char *token = KLIBCSzListGet(list, i);
		if (!token || expected[static_cast<size_t>(i)] != token)
			abort();
	}
	KLIBCSzListFree(list);

	std::string copy = text;
	char *cursor = copy.data();
	size_t i = 0;
	while (const char *token = KLIBCStrTokNext(&cursor, delimiters.c_str())) {
		if (i >= expected.size() || expected[i] != token)
			abort();
		i++;
	}
	if (i != expected.size() || cursor != nullptr)
		abort();
	return 0;
}
