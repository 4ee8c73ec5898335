// The pre-update checks of main (-p) and the verdict they leave for the user
// interface.
#pragma once

#include "klibc.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Result of the pre-update checks (updater -p) when the verdict file holds
 * something for the user: a block or a notice. */
#define UPDT_PRECHECK_INFORM 62
/* The pre-update verdict read by the user interface: a key-value file with
 * "can_continue" ("yes" or "no") and "reason" (HTML, possibly empty). */
#define UPDT_PRECHECK_REASON_PATH "/tmp/customized_reason"
/* The update's texts, below the program's own directory: directory, then
 * language code. */
#define UPDT_PRECHECK_STRINGS_FORMAT "%s/texts/%s/strings"

/* -p: the pre-update checks; 0 or 62. */
int UPDTPreCheck(void);

#ifdef __cplusplus
}
#endif
