// Empties a string list and keeps its block for reuse.
#include "klibc.h"
#include "list_block.h"

extern "C" void KLIBCSzListReset(SZ_LIST *list)
{
	if (!list)
		return;
	list->count = 0;
	list->top = klibc::szlist::BlockEnd(list);
	list->free = list->size - klibc::szlist::kHeaderSize;
}
