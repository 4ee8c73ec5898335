/*
 * klibc.h - the VOS core library: error record, key-value files, string lists,
 * process execution, string and Unicode helpers, file and directory helpers.
 *
 * This is the library's one public header. It is C-compatible: C programs and
 * the baycache object link the library through it.
 *
 * Error record rules (every operation follows them):
 *  - An operation reports failure through its result: -1 for integer results,
 *    NULL for pointers, FALSE for predicates, unless its comment says otherwise.
 *  - Every failure also records {code, module, line} in the calling thread's
 *    error record. A success never clears it, so read it only right after a
 *    failure result. Records of different threads never mix.
 *  - The module is stored by pointer: it is a string constant naming the
 *    operation's source unit (for example "file_get_key_value") and lives for
 *    the whole run.
 *  - Codes have a zero low byte and print as "0x%04X".
 *
 * Thread safety: every operation may be called from any thread unless its
 * comment says otherwise; the pipe registry of KLIBCProcPopen is lock-guarded.
 */
#ifndef KLIBC_H
#define KLIBC_H

#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <sys/types.h>
#include <syslog.h>

#ifdef __cplusplus
extern "C" {
#endif

/* ---------------------------------------------------------------------- */
/* Error state and logging conventions                                     */
/* ---------------------------------------------------------------------- */

typedef int BOOL;
#ifndef FALSE
#define FALSE 0
#endif
#ifndef TRUE
#define TRUE 1
#endif

typedef struct _tag_ERROR_RECORD_ {
	int code;           /* kind of the last failure; 0 until the first failure */
	const char *module; /* source module that recorded it; NULL until then */
	int line;           /* source line of the failure site */
} ERROR_RECORD;

#define KERR_BUFFER_SMALL 0x0100
#define KERR_NO_MEMORY 0x0200
#define KERR_NOT_EXIST 0x0700
#define KERR_OPEN 0x0900
#define KERR_WRITE 0x0B00
#define KERR_BAD_PARAM 0x0D00
#define KERR_KEY_NOT_FOUND 0x2000
#define KERR_STAT 0x2700
#define KERR_RENAME 0x2800
#define KERR_CHILD 0x2A00
#define KERR_UNICODE 0x8000
#define KERR_PIPE 0x8100
#define KERR_FORK 0x9700
#define KERR_DUMP_OVERFLOW 0xBF00
#define KERR_NOT_POPEN 0xE300

/* Overwrites the calling thread's record with all three fields. */
void KLIBCErrSet(int code, const char *module, int line);
/* The calling thread's code; 0 before any failure. */
int KLIBCErrGet(void);
/* The calling thread's module; NULL before any failure. */
const char *KLIBCErrorGetFile(void);
/* The calling thread's line; 0 before any failure. */
int KLIBCErrorGetLine(void);
/* Appends text and one "\n" to path (created if missing), flushes and syncs.
 * 0 on success; -1 with KERR_BAD_PARAM, KERR_OPEN or KERR_WRITE. */
int KLIBCErrorLogSet(const char *path, const char *text);

/* Records a failure at the current line of the calling module. */
#define KLIBC_ERR_SET(code, module) KLIBCErrSet((code), (module), __LINE__)

/* The diagnostic line: "<file>:<line> <message>" to syslog. */
#define KLIBC_LOG(prio, fmt, ...) \
	syslog((prio), "%s:%d " fmt, __FILE_NAME__, __LINE__, ##__VA_ARGS__)
/* Format and arguments of the "[0x%04X %s:%d]" suffix that reports a failed
 * core-library call with the error record. */
#define KLIBC_ERR_FMT "[0x%04X %s:%d]"
#define KLIBC_ERR_ARGS KLIBCErrGet(), KLIBCErrorGetFile(), KLIBCErrorGetLine()

/* @@KLIBC_SECTIONS@@ further sections follow, one per concern. */

#ifdef __cplusplus
}
#endif

#endif /* KLIBC_H */
