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

/* ---------------------------------------------------------------------- */
/* Key-value configuration files                                           */
/* ---------------------------------------------------------------------- */
/*
 * Format shared by the reader and the writer:
 *  - Lines end in "\n"; the last line may lack it. A "\r" before the "\n" is
 *    dropped by trimming and otherwise kept.
 *  - A line whose first character is ';' or '#' is a comment (only the first
 *    character counts).
 *  - Any other line is split at '='; empty fields are skipped. The key is the
 *    first non-empty field, trimmed by KLIBCStrTrimSpace (space, tab, CR, LF,
 *    then one pair of enclosing double quotes). Keys compare byte for byte.
 *  - The value is the rest of the line after the '=' that ends the key field,
 *    trimmed the same way; further '=' belong to the value. "k=" and "k" carry
 *    the key but no value; k="" and "k=  " carry the empty value.
 *  - Several lines may carry one key: readers take the first, the writer keeps
 *    the first and drops the rest.
 *  - A line starting with '[' whose last non-white character is ']' is a
 *    section header. Sections do not scope keys; only KLIBCFileEnumSection
 *    treats them specially.
 *
 * SZ_LIST is the string list record of the string-lists section; the lists
 * taken here must already be allocated, are passed by address because an
 * append may move them, and stay owned by the caller.
 */

/* Forward declaration; the string-lists section defines struct _tag_SZ_LIST_
 * and declares the typedef under the same guard. */
#ifndef KLIBC_SZ_LIST_TYPEDEF
#define KLIBC_SZ_LIST_TYPEDEF
typedef struct _tag_SZ_LIST_ SZ_LIST;
#endif

/* KLIBCFileGetKeyValue flag: keep scanning, the last line with a value wins. */
#define GET_KEY_LAST_MATCH 0x1

/* Writer entry format used when the caller passes NULL: key, then value. */
#define KLIBC_KEY_VALUE_DEFAULT_FORMAT "%s=%s\n"
/* Size of the buffer the temporary file name "<path>.XXXXXX" is built in. */
#define KLIBC_KEY_VALUE_TMP_PATH_SIZE 4096
/* Size of the buffer the "\n"-prefixed entry format is built in. */
#define KLIBC_KEY_VALUE_FORMAT_SIZE 4095
/* Value buffer of KLIBCFileCheckKeyValue: values of 512 bytes or more fail. */
#define KLIBC_KEY_VALUE_CHECK_SIZE 512
/* Line buffer of KLIBCFileEnumSection: longer header lines end the scan. */
#define KLIBC_SECTION_LINE_SIZE 1024

/*
 * Reads the value of key from the key-value file at path into buf (size
 * bytes). flags: 0 (first matching line wins) or GET_KEY_LAST_MATCH.
 * Returns the value's length plus one (the bytes it needs with its terminator)
 * when found; buf then holds the terminated value. buf NULL with size 0 is a
 * size query: nothing is copied, the needed size is returned.
 * Returns 0 with KERR_KEY_NOT_FOUND when no line carries a value for key (in
 * first-match mode a first matching line without value ends the search).
 * Returns -1 on failure: KERR_BAD_PARAM (flags < 0, path or key NULL, buf NULL
 * with size != 0), KERR_OPEN, KERR_BUFFER_SMALL (the value needs more than
 * size bytes and is not copied). On failure buf holds its old contents or,
 * with GET_KEY_LAST_MATCH, an earlier complete value.
 */
int KLIBCFileGetKeyValue(const char *path, const char *key, char *buf, int size, int flags);

/*
 * Sets key to value in the key-value file at path. format is a printf format
 * with two "%s", key first, value second; NULL means "%s=%s\n".
 * A missing file is created holding only the entry (process creation mode).
 * Otherwise the file is rewritten through a temporary "<path>.XXXXXX" beside
 * it, synced and renamed over path, and the directory is synced: the first
 * line carrying key is replaced in place (its key text kept as written), later
 * ones are dropped, every other line is kept byte for byte, and without such a
 * line the entry is appended (after a "\n" when the last line lacks one).
 * Owner, group and permission bits of the old file are kept.
 * Returns 1 on success, -1 on failure: KERR_BAD_PARAM (path, key or value
 * NULL), KERR_OPEN (path exists but cannot be read, is a directory, or the
 * file/temporary cannot be created), KERR_STAT, KERR_WRITE, KERR_RENAME. A
 * failure leaves the old file untouched and no temporary file behind.
 */
int KLIBCFileSetKeyValue(const char *path, const char *key, const char *value, const char *format);

/*
 * Returns 1 when line carries key (a non-comment line whose first non-empty
 * '='-field, trimmed, equals key), else 0. line is modified: a terminator is
 * written over the '=' that ends its first field; pass a copy to keep it.
 * NULL line or key: 0 with KERR_BAD_PARAM. Out of memory: 0, nothing recorded.
 */
int KLIBCFileLineKeyMatch(char *line, const char *key);

/*
 * TRUE when the first value of key in the file at path equals expected
 * ignoring ASCII case (for flags such as support_dual_head="yes"), else FALSE.
 * NULL argument: FALSE with KERR_BAD_PARAM. A missing file, a missing key or a
 * value of KLIBC_KEY_VALUE_CHECK_SIZE bytes or more: FALSE (the reader's code
 * stays in the record).
 */
BOOL KLIBCFileCheckKeyValue(const char *path, const char *key, const char *expected);

/*
 * Appends to *list the name of every section header "[name]" of the file at
 * path, in file order (inner spaces kept). Returns the number of items in the
 * list afterwards (items held before included), or -1: KERR_BAD_PARAM (path
 * or list NULL), KERR_OPEN, a failed append (its code), or a header line of
 * KLIBC_SECTION_LINE_SIZE bytes or more (nothing recorded). Items appended
 * before a failure stay in the list; *list may have been moved.
 */
int KLIBCFileEnumSection(const char *path, SZ_LIST **list);

/* ---------------------------------------------------------------------- */
/* File and directory helpers                                              */
/* ---------------------------------------------------------------------- */

/* Flags of KLIBCFileLineMatch, passed on by KLIBCFileEnumDir. Without PREFIX
 * or SUFFIX the pattern may occur anywhere in the line. */
#define LINE_MATCH_PREFIX 0x002
#define LINE_MATCH_SUFFIX 0x004
#define LINE_MATCH_IGNORE_CASE 0x400
/* Kinds listed by KLIBCFileEnumDir; neither set means both. */
#define ENUM_DIR_DIRS 0x040
#define ENUM_DIR_FILES 0x080

/* Size of the "<dir>/<name>" buffer of KLIBCFileEnumDir. */
#define KLIBC_ENUM_DIR_PATH_SIZE 4096
/* Line buffer of KLIBCFileReadLines: lines are stored in pieces of at most
 * KLIBC_READ_LINES_BUF_SIZE - 1 bytes. */
#define KLIBC_READ_LINES_BUF_SIZE 1024

/* TRUE when path names an existing regular file (symbolic links followed);
 * FALSE otherwise, also for NULL. Records nothing. */
BOOL KLIBCFileExist(const char *path);

/*
 * Makes sure path is a regular file: an existing one is left as it is (time
 * stamps included), otherwise an empty file is created. Returns 0 when a
 * regular file exists afterwards, -1 on failure: KERR_BAD_PARAM for NULL;
 * nothing is recorded when creation fails (the failure is logged).
 */
int KLIBCFileTouch(const char *path);

/*
 * Appends to *list the bare names of the entries of dir (never "." or "..")
 * that are directories (ENUM_DIR_DIRS) or regular files (ENUM_DIR_FILES),
 * symbolic links followed, dangling ones skipped, in directory order. With a
 * pattern, only names that KLIBCFileLineMatch(name, pattern, flags) accepts.
 * Returns the number of items in the list afterwards, or -1: KERR_BAD_PARAM
 * (dir or list NULL, flags < 0), KERR_OPEN. A failing append is skipped.
 */
int KLIBCFileEnumDir(const char *dir, const char *pattern, SZ_LIST **list, int flags);

/*
 * Returns 1 when line matches pattern, else 0. flags: LINE_MATCH_PREFIX (line
 * begins with pattern), LINE_MATCH_SUFFIX (pattern stands right before the
 * line's last "\n", or its end), neither (pattern occurs anywhere), plus
 * LINE_MATCH_IGNORE_CASE (both compared upper-cased). A line starting with ';'
 * or '#' never matches; an empty pattern matches every other line.
 * 0 with KERR_BAD_PARAM (NULL line or pattern, flags < 0), KERR_NO_MEMORY, or
 * the upper-casing's code.
 */
int KLIBCFileLineMatch(const char *line, const char *pattern, int flags);

/*
 * Appends the lines of the file at path to *list, each with its "\n"; a line
 * longer than KLIBC_READ_LINES_BUF_SIZE - 1 bytes becomes several items.
 * Returns 0 at end of file, -1 on failure: KERR_BAD_PARAM (path, list or
 * *list NULL), KERR_OPEN, a failed append (its code), a read error (nothing
 * recorded). Items appended before a failure stay in the list.
 */
int KLIBCFileReadLines(const char *path, SZ_LIST **list);

/* @@KLIBC_SECTIONS@@ further sections follow, one per concern. */

#ifdef __cplusplus
}
#endif

#endif /* KLIBC_H */
