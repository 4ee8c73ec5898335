// The per-thread error record and its accessors.
#include "klibc.h"

namespace {
// Each thread gets its own record, starting at zero and null, so a failure recorded on one thread
// never shows in another's getters.
thread_local ERROR_RECORD tRecord = {0, nullptr, 0};
}

extern "C" void KLIBCErrSet(int code, const char *module, int line)
{
	tRecord.code = code;
	// Only the pointer is kept; the module text itself is not copied.
	tRecord.module = module;
	tRecord.line = line;
}

extern "C" int KLIBCErrGet(void) { return tRecord.code; }

extern "C" const char *KLIBCErrorGetFile(void) { return tRecord.module; }

extern "C" int KLIBCErrorGetLine(void) { return tRecord.line; }
