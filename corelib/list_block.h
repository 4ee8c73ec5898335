// Layout helpers shared by the string-list units: the slot array right after
// the 32-byte header and the string area that grows down from the block end.
#pragma once

#include <stdint.h>
#include <string.h>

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

// Bytes the string area grows by to store text of n bytes (terminator
// included). An empty text stored first would land on the common empty string
// and pass for a gap item; it goes one byte lower instead.
inline int64_t StringCost(SZ_LIST *list, size_t n)
{
	return static_cast<int64_t>(n) + (n == 1 && list->top == BlockEnd(list) ? 1 : 0);
}

// Copies text (n bytes with terminator) below the string top, which the
// caller has checked has StringCost bytes of room; returns the copy.
inline char *StoreString(SZ_LIST *list, const char *text, size_t n)
{
	list->top -= StringCost(list, n);
	memcpy(list->top, text, n);
	return list->top;
}

} // namespace klibc::szlist
