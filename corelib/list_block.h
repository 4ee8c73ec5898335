// Layout helpers shared by the string-list units: the slot array right after
// the 32-byte header and the string area that grows down from the block end.
#pragma once

#include <stdint.h>

#include "klibc.h"

namespace klibc::szlist {

constexpr int kHeaderSize = 32;
static_assert(sizeof(SZ_LIST) == kHeaderSize, "SZ_LIST header must stay 32 bytes");
constexpr int kSlotSize = static_cast<int>(sizeof(char *));

inline char **Slots(SZ_LIST *list)
{
	return reinterpret_cast<char **>(reinterpret_cast<char *>(list) + kHeaderSize);
}

inline char *BlockEnd(SZ_LIST *list) { return reinterpret_cast<char *>(list) + list->size; }

// Header of a fresh, empty block of size bytes; the last byte becomes the
// common empty string.
inline void InitHeader(SZ_LIST *list, int size)
{
	list->size = size;
	list->count = 0;
	list->free = size - kHeaderSize;
	list->mode = 0;
	list->top = BlockEnd(list);
	list->empty = list->top - 1;
	*list->empty = '\0';
}

} // namespace klibc::szlist
