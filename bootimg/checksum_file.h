// The checksum file "checksum.tavo" that describes a directory of boot files,
// its verifier and the sample its lines carry.
//
// One entry line per file, five fields separated by blanks or
// tabs: CRC and size as "/usr/bin/cksum -o 3" prints them, the file's name
// relative to the directory, the size plus a sample offset, and the sum of
// the 4 bytes at that offset. An optional last line
// "# Tavocksum <sizes> <offset fields> <samples>" holds the three sums of the
// entry lines before it. FIFOs, devices and symbolic links have fixed values
// (see TAVOChecksumSample).
#pragma once

#include "klibc.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Result codes of the checksum reader. They are returned, not recorded in
 * the error record. */
#ifndef KERR_READ
#define KERR_READ 0x0A00 /* fewer bytes read than asked */
#endif
#ifndef KERR_SEEK
#define KERR_SEEK 0x2600
#endif
#ifndef KERR_CKSUM_BAD_PARAM
#define KERR_CKSUM_BAD_PARAM 0x3100 /* no directory given */
#endif
#ifndef KERR_CKSUM_BAD_OFFSET
#define KERR_CKSUM_BAD_OFFSET 0x3200 /* sample field below the size */
#endif
#ifndef KERR_CKSUM_MISMATCH
#define KERR_CKSUM_MISMATCH 0x3800
#endif

#define TAVO_CKSUM_FILE "checksum.tavo"
/* Keyword of the total line. */
#define TAVO_CKSUM_TOTAL_KEY "Tavocksum"
/* Where the verifier keeps the cksum tool's answer for one file. */
#define TAVO_CKSUM_TMP "/tmp/cksum.tmp"
/* The CRC tool and its arguments. */
#define TAVO_CKSUM_TOOL "/usr/bin/cksum"

/* Reading limits of the checksum file. */
#define TAVO_CKSUM_LINE_MAX 511  /* characters read per line at most */
#define TAVO_CKSUM_FIELD_MAX 15  /* fields 1, 2, 4, 5 and the keyword */
#define TAVO_CKSUM_NAME_MAX 255  /* field 3 */
#define TAVO_CKSUM_PATH_SIZE 256 /* directory + "/" + name */

/* Fixed sample values of files that have no data to sample. */
#define TAVO_CKSUM_EMPTY_SAMPLE 2767
#define TAVO_CKSUM_FIFO_OFFSET 51
#define TAVO_CKSUM_FIFO_SAMPLE 1824
#define TAVO_CKSUM_CHR_OFFSET 130
#define TAVO_CKSUM_CHR_SAMPLE 1814
#define TAVO_CKSUM_BLK_OFFSET 117
#define TAVO_CKSUM_BLK_SAMPLE 2552

/* 0 when szDir matches its checksum file; -1 otherwise (logged). */
int TAVOBootVerifyPatch(const char *szDir);

/* Checks every entry of szDir/checksum.tavo and the total line if present.
 * 0 on a match, else the first failure's code: KERR_CKSUM_MISMATCH,
 * KERR_CKSUM_BAD_PARAM, KERR_OPEN, KERR_STAT, KERR_PIPE, KERR_WRITE,
 * KERR_CKSUM_BAD_OFFSET, KERR_SEEK, KERR_READ. Nothing is logged. */
int TAVOChecksumVerify(const char *szDir);

/*
 * Takes the sample of szPath (not following a symbolic link). *pllField is
 * the checksum line's field 4 (size plus offset); a negative value asks for a
 * new pseudo-random offset, which is how writers pick one. On 0: *pllField
 * holds the offset used, *pllSample the sample and *pllSize the size to list.
 * Codes as TAVOChecksumVerify.
 */
int TAVOChecksumSample(const char *szPath, long long *pllField, long long *pllSample, long long *pllSize);

/* Compares the first two fields of "/tmp/cksum.tmp" with szCrc and szSize as
 * texts. 0, KERR_CKSUM_MISMATCH or KERR_OPEN. */
int TAVOChecksumCompareCksum(const char *szCrc, const char *szSize);

#ifdef __cplusplus
}
#endif
