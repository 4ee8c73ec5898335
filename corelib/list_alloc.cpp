// Allocates an empty string list: one heap block for header, slots and strings.
#include <stdlib.h>

#include "klibc.h"
#include "list_block.h"

namespace {
constexpr const char kModule[] = "list_alloc";
}

extern "C" SZ_LIST *KLIBCSzListAlloc(int size)
{
	if (size < KLIBC_SZ_LIST_MIN_SIZE)
		size = KLIBC_SZ_LIST_MIN_SIZE;
	auto *list = static_cast<SZ_LIST *>(malloc(static_cast<size_t>(size)));
	if (!list) {
		KLIBC_ERR_SET(KERR_NO_MEMORY, kModule);
		return nullptr;
	}
	klibc::szlist::InitHeader(list, size);
	return list;
}
