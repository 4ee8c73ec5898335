// Frees a string list; its strings live inside the same block.
#include <stdlib.h>

#include "klibc.h"

extern "C" void KLIBCSzListFree(SZ_LIST *list) { free(list); }
