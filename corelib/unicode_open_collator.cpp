// The process-wide root-locale collator behind the case-insensitive helpers.
#include <unicode/ucol.h>

#include <atomic>
#include <mutex>

#include "klibc.h"

namespace {

constexpr const char kModule[] = "unicode_open_collator";

std::atomic<UCollator *> gpCollator{nullptr};
std::mutex gCollatorMutex;

} // namespace

extern "C" UCollator *KLIBCUnicodeOpenCollator(void)
{
	if (UCollator *open = gpCollator.load(std::memory_order_acquire))
		return open;
	// Serialised so that concurrent first calls open a single collator.
	std::lock_guard<std::mutex> guard(gCollatorMutex);
	if (UCollator *open = gpCollator.load(std::memory_order_relaxed))
		return open;
	UErrorCode status = U_ZERO_ERROR;
	UCollator *collator = ucol_open("", &status);
	if (!collator || U_FAILURE(status)) {
		if (collator)
			ucol_close(collator);
		KLIBC_ERR_SET(KERR_OPEN, kModule);
		return nullptr;
	}
	// Kept for the rest of the run, never closed.
	gpCollator.store(collator, std::memory_order_release);
	return collator;
}
