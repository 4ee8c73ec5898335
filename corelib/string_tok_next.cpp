// Cuts the next non-empty token off a text, in place.
#include <string.h>

#include "klibc.h"

extern "C" char *KLIBCStrTokNext(char **cursor, const char *delimiters)
{
	if (!cursor || !delimiters)
		return nullptr;
	while (*cursor) {
		char *piece = *cursor;
		char *cut = strpbrk(piece, delimiters);
		if (cut) {
			*cut = '\0';
			*cursor = cut + 1;
		} else {
			*cursor = nullptr;
		}
		// Runs of delimiters leave empty pieces; they are not tokens.
		if (*piece)
			return piece;
	}
	return nullptr;
}
