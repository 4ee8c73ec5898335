// Gathering checksum lines for a copy of boot files: the update's line of
// each copied file, picked by its name field, collected in a work file under
// /tmp and written out to the copy's own checksum file.
//
// The work files have fixed names in a directory every user may write to, so
// each is made afresh by this process with UPDTFileCreateAfresh (never
// through a link planted there) and is then used only through the descriptor
// that made it, never opened again by name.
#pragma once

#include <sys/types.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Appends to fd the entry line of the checksum file szCksumFile whose third
 * field (the name) is szName, ignoring case. When it has none and szAltName
 * is given, the line of szAltName is appended with its name field replaced by
 * szName. Only the first such line is taken: one line per file.
 * 0 appended; 1 no such line; -1 the checksum file cannot be read or the
 * line cannot be written (errno set). */
int TAVOChecksumLineAppend(const char *szCksumFile, const char *szName, const char *szAltName, int fd);

/* Writes everything fdSrc holds, from its start, into szDest (created with
 * nMode or truncated; a symbolic link there is refused, not followed) and
 * syncs it. 0, or -1 (errno set). */
int TAVOWorkFileCopyTo(int fdSrc, const char *szDest, mode_t nMode);

#ifdef __cplusplus
}
#endif
