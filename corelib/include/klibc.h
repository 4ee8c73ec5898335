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

/* UChar, the UTF-16 code unit of the Unicode helpers. */
#include <unicode/umachine.h>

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

/* The source unit a module's diagnostic lines name: its file name, unless the
 * module defines another unit it belongs to before including this header. */
#ifndef KLIBC_LOG_UNIT
#define KLIBC_LOG_UNIT __FILE_NAME__
#endif
/* The diagnostic line: "<unit>:<line> <message>" to syslog. */
#define KLIBC_LOG(prio, fmt, ...) KLIBC_LOG_AS(KLIBC_LOG_UNIT, prio, fmt, ##__VA_ARGS__)
/* The same line for a message that names a unit of its own. */
#define KLIBC_LOG_AS(unit, prio, fmt, ...) \
	syslog((prio), "%s:%d " fmt, (unit), __LINE__, ##__VA_ARGS__)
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
 * with size != 0), KERR_OPEN, KERR_NO_MEMORY, KERR_BUFFER_SMALL (the value
 * needs more than size bytes and is not copied; a negative size with a buf
 * gives this too). A read error ends the scan like the end of the file.
 * On failure buf holds its old contents or, with GET_KEY_LAST_MATCH, an
 * earlier complete value.
 */
int KLIBCFileGetKeyValue(const char *path, const char *key, char *buf, int size, int flags);

/*
 * Sets key to value in the key-value file at path. format is a printf format
 * with two "%s", key first, value second; NULL means "%s=%s\n".
 * The file is always written whole to a temporary "<path>.XXXXXX" beside it,
 * synced and renamed over path, and then the directory is synced, so readers
 * see the old or the new file and never a mix. A missing file becomes one
 * holding only the entry, with the mode any file of this process gets (0666
 * less the umask). Otherwise the first line carrying key is replaced in place
 * (its key text kept as written, up to the "=" ending the key field), later
 * ones are dropped, every other line is kept byte for byte, and without such a
 * line the entry is appended (after a "\n" when the last line lacks one);
 * owner, group and permission bits of the old file are kept. A symbolic link
 * at path is replaced by the new file, never followed for writing. In a
 * directory others may add names to (writable by group or others, or sticky,
 * as /tmp is), a symbolic link or another user's file at path is refused
 * (KERR_OPEN): its lines and its owner are not the caller's to take over.
 * Returns 1 on success, -1 on failure: KERR_BAD_PARAM (path, key or value
 * NULL, or a "\n" in key or value, which would add lines of its own),
 * KERR_OPEN (path exists but cannot be opened for reading, is a directory, is
 * refused as above, or the temporary cannot be created), KERR_STAT, KERR_WRITE (also a read error
 * while copying), KERR_NO_MEMORY, KERR_RENAME. A failure leaves the old file
 * untouched and no temporary file behind.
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
 * list afterwards (items held before included), or -1: KERR_BAD_PARAM (path,
 * list or *list NULL), KERR_OPEN, a failed append (its code), or a header
 * line of KLIBC_SECTION_LINE_SIZE bytes or more (nothing recorded). Items appended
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
 * stamps included), otherwise an empty file is created (0666 less the
 * umask). Creation never follows a symbolic link at path and never opens
 * something else that is already there (a FIFO, a device). Returns 0 when a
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
 * (dir, list or *list NULL, flags < 0), KERR_OPEN. A failing append is
 * skipped, and so is a name whose "<dir>/<name>" does not fit
 * KLIBC_ENUM_DIR_PATH_SIZE.
 */
int KLIBCFileEnumDir(const char *dir, const char *pattern, SZ_LIST **list, int flags);

/*
 * Returns 1 when line matches pattern, else 0. flags: LINE_MATCH_PREFIX (line
 * begins with pattern), LINE_MATCH_SUFFIX (pattern stands right before the
 * line's last "\n", or its end), neither (pattern occurs anywhere), plus
 * LINE_MATCH_IGNORE_CASE (both compared whole in their upper-case forms, also
 * when these need more bytes than the texts). A line starting with ';' or '#'
 * never matches; an empty pattern matches every other line.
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

/* ---------------------------------------------------------------------- */
/* String lists                                                            */
/* ---------------------------------------------------------------------- */
/*
 * SZ_LIST is one heap block: this 32-byte header, then the slot array (one
 * string pointer per item, growing upward), a free gap, and the string area
 * (copies of the items with their terminators, stored from the end of the
 * block downward). The list owns its strings; the caller owns the list and
 * frees it with KLIBCSzListFree, never the strings.
 *
 * Strings returned by the list point into the block and stay valid until the
 * block moves (an insert that grows it), is reset or freed. Operations that
 * may grow the block take the list by address and store the new block there.
 * Iterate with KLIBCSzListGet from 0 to count - 1.
 */
#ifndef KLIBC_SZ_LIST_TYPEDEF
#define KLIBC_SZ_LIST_TYPEDEF
typedef struct _tag_SZ_LIST_ SZ_LIST;
#endif

struct _tag_SZ_LIST_ {
	int size;    /* total bytes of the block, header included; >= 512 */
	int count;   /* number of items */
	int free;    /* bytes still available for slots and strings */
	int mode;    /* ordering mode; always 0 (insertion order) */
	char *top;   /* lowest byte used by the string area (block end when empty) */
	char *empty; /* last byte of the block: the terminator of the common empty
	              * string that fills gap items */
	/* the slot array (char *[count]) follows right after the header */
};

/* Smallest block a list is allocated with. */
#define KLIBC_SZ_LIST_MIN_SIZE 512

/* A new empty list of size bytes (raised to KLIBC_SZ_LIST_MIN_SIZE), or NULL
 * with KERR_NO_MEMORY. */
SZ_LIST *KLIBCSzListAlloc(int size);
/* Frees the list's block; NULL is ignored. */
void KLIBCSzListFree(SZ_LIST *list);
/*
 * Inserts a copy of text so that it stands at index. An index below count
 * shifts the items from index up by one; an index beyond count first fills
 * the slots between with gap items (the common empty string). Grows the block
 * by doubling as needed and stores the new block in *list.
 * Returns index, or -1: KERR_BAD_PARAM (list, *list or text NULL, index < 0),
 * KERR_NO_MEMORY (growth failed; *list is still a valid list holding the same
 * items as before the call).
 */
int KLIBCSzListInsert(SZ_LIST **list, int index, const char *text);
/* Appends a copy of text; returns the new item's index (the old count), or -1
 * as KLIBCSzListInsert. */
int KLIBCSzListAppend(SZ_LIST **list, const char *text);
/* The item's string (the empty string for a gap item), or NULL with
 * KERR_BAD_PARAM (list NULL, index < 0 or >= count). */
const char *KLIBCSzListGet(SZ_LIST *list, int index);
/* Index of the first item equal to text byte for byte, gap items skipped.
 * -1 when none matches (nothing recorded) or with KERR_BAD_PARAM for NULL. */
int KLIBCSzListFind(SZ_LIST *list, const char *text);
/* Removes item index and returns its string, which stays inside the block
 * until the list is reset, grown or freed. NULL with KERR_BAD_PARAM (list
 * NULL, index < 0 or >= count, empty list). */
const char *KLIBCSzListRemove(SZ_LIST *list, int index);
/* Empties the list, keeping its block; NULL is ignored. */
void KLIBCSzListReset(SZ_LIST *list);
/* A new list of twice the size holding the same items (strings of removed
 * items are dropped); the old block is freed. NULL with KERR_NO_MEMORY (or
 * KERR_BAD_PARAM for a NULL list), the old list then untouched. */
SZ_LIST *KLIBCSzListExpand(SZ_LIST *list);
/*
 * Joins the items with separator into buf (size bytes, cleared first).
 * Returns the joined length without terminator (0 for an empty list), or -1:
 * KERR_BAD_PARAM (list, separator or buf NULL, size <= 0), KERR_DUMP_OVERFLOW
 * (the text needs size bytes or more with its terminator; buf then holds the
 * items joined before the one that did not fit).
 */
int KLIBCSzListDump2Str(SZ_LIST *list, const char *separator, char *buf, int size);

/* ---------------------------------------------------------------------- */
/* Process execution                                                       */
/* ---------------------------------------------------------------------- */
/*
 * Programs are started by absolute path with an explicit argument list; no
 * shell and no PATH search is involved. argv[0] is always path itself; the
 * variadic arguments become argv[1] onward up to the terminating NULL. The
 * environment is inherited unless FORK_KEEP_PATH_ONLY is given.
 *
 * Two fork handlers are registered before main in every program that links
 * these operations; in the child of every fork they release the pipe
 * registry's lock and close the forking thread's lock-file streams.
 */

/* Fork flags, applied in the child in the order listed by KLIBCProcFork. */
#define FORK_NULL_STDIO 0x001       /* stdin, stdout, stderr on /dev/null */
#define FORK_CLOSE_LOCK_FILES 0x002 /* close the lock-file table's streams */
#define FORK_CLOSE_ALL_FDS 0x004    /* ... and every descriptor from 3 up */
#define FORK_KEEP_PATH_ONLY 0x008   /* environment cleared except PATH */
#define FORK_CHDIR_ROOT 0x010       /* working directory "/" */
#define FORK_NEW_SESSION 0x020      /* child starts a new session */
#define FORK_DOUBLE 0x040           /* caller waits for an intermediate, the
                                     * grandchild runs on */
#define FORK_NORMAL_PRIORITY 0x080  /* nice value 0 */

/* The flag set of KLIBCProcExec: everything but FORK_DOUBLE and
 * FORK_CLOSE_ALL_FDS. */
#define FORK_FLAGS_EXEC 0xBB
/* The same without FORK_CHDIR_ROOT, for commands that use relative paths. */
#define FORK_FLAGS_EXEC_KEEP_CWD 0xAB

/* Exit status of a child whose program could not be executed (or whose
 * argument vector could not be built) in KLIBCProcExecl. */
#define KLIBC_EXEC_FAILED_STATUS 255

/*
 * Flushes all output streams, forks and prepares the child by flags: nice 0,
 * environment reduced to PATH, lock-file streams closed, standard streams on
 * /dev/null (unchanged if it cannot be opened), descriptors >= 3 closed,
 * double fork, new session, chdir "/", in that order.
 * Parent: the child's pid; with FORK_DOUBLE, 1 when the intermediate process
 * exited with code 0, else -1 (KERR_FORK when it did not exit with 0,
 * KERR_CHILD when it could not be waited for, a process reaped elsewhere
 * included). Child (grandchild with FORK_DOUBLE): 0, with SIGCHLD at its
 * default action. -1 with KERR_FORK when fork fails.
 */
pid_t KLIBCProcFork(int flags);

/*
 * Runs path with the arguments up to NULL in a child prepared by flags and
 * waits for it. SIGCHLD is at its default action for the call (an ignored
 * SIGCHLD or a no-child-wait flag of the caller is suspended, and the
 * caller's action restored), so the status can be collected; the child starts
 * with SIGCHLD at its default.
 * Returns the exit status 0..255 (255 also when path could not be executed),
 * or -1: KERR_CHILD when the fork or the wait failed (a child reaped
 * elsewhere included: its status is unknown) or the child died by a signal,
 * KERR_BAD_PARAM for a NULL path.
 * FORK_DOUBLE is not meaningful here.
 */
int KLIBCProcExecl(const char *path, int flags, ...) __attribute__((sentinel));

/* KLIBCProcExecl(path, FORK_FLAGS_EXEC, a1, a2, a3, a4, NULL): the first NULL
 * argument ends the list. */
int KLIBCProcExec(const char *path, const char *a1, const char *a2, const char *a3, const char *a4);

/* Forks (without flushing); the child's standard streams go to /dev/null and
 * its SIGCHLD to the default action.
 * The child's pid in the parent, 0 in the child, -1 when fork fails (logged,
 * nothing recorded). */
pid_t KLIBCProcForkCloseIo(void);

/*
 * Starts path with the arguments up to NULL, connected by a pipe, and returns
 * the caller's end as a stream. mode letters, any order: exactly one of 'r'
 * (read the program's stdout) and 'w' (write its stdin); with 'r', 'E' reads
 * its stderr instead and 'B' both; 'e' keeps the caller's end close-on-exec.
 * The program's other standard streams go to /dev/null, and it holds no pipe
 * of another stream opened here. While any such stream is open, SIGCHLD is at
 * its default action (the caller's action returns with the last close), so
 * the program's status can be collected.
 * NULL on failure: KERR_BAD_PARAM (NULL path or mode, a bad mode), KERR_PIPE,
 * KERR_NO_MEMORY, KERR_FORK, KERR_OPEN. The stream must be closed with
 * KLIBCProcPclose and no other way. Exec failure shows as exit status 127.
 */
FILE *KLIBCProcPopen(const char *path, const char *mode, ...) __attribute__((sentinel));
/* KLIBCProcPopen with the argument vector given as argv (argv[0] as the
 * program should see it, NULL-terminated). */
FILE *KLIBCProcPopenv(const char *path, const char *mode, char *const argv[]);
/*
 * Closes a stream of KLIBCProcPopen and waits for its program. Returns the
 * raw wait status (exit code in bits 8..15), or -1: KERR_BAD_PARAM (NULL),
 * KERR_NOT_POPEN (not a stream of KLIBCProcPopen, which is then left open; or
 * the wait failed, also when the program was reaped elsewhere: its status is
 * unknown).
 */
int KLIBCProcPclose(FILE *stream);

/*
 * Waits for the child pid as waitpid does with nOptions (0 or WNOHANG), and
 * waits again when a signal interrupts the wait. 1 when the child ended: its
 * wait status is in *pnStatus (when not NULL). 0 with WNOHANG while it runs.
 * -1 when the wait failed, errno as waitpid left it (ECHILD also for a child
 * reaped elsewhere: its status is unknown). Nothing is recorded or logged.
 */
int KLIBCProcWait(pid_t pid, int *pnStatus, int nOptions);
/* The exit code of a wait status: 0..255 when the child exited, -1 when a
 * signal ended it (it did not finish its work). */
int KLIBCProcExitCode(int nStatus);

/* fgets, retried up to three times while interrupted; errno is left as it was
 * before the call. NULL at end of input, on error, or with KERR_BAD_PARAM
 * (buf or stream NULL, size <= 0). */
char *KLIBCProcFgets(char *buf, int size, FILE *stream);
/* write, retried up to three times while interrupted; errno is left as it
 * was. Bytes written (a short write is returned as it is), or -1; with
 * KERR_BAD_PARAM for buf NULL, count 0 or fd < 0. */
ssize_t KLIBCProcWrite(int fd, const void *buf, size_t count);

/* ---------------------------------------------------------------------- */
/* String and Unicode helpers                                              */
/* ---------------------------------------------------------------------- */

/* Characters removed by KLIBCStrTrimSpace (vertical tab and form feed are
 * not among them). */
#define KLIBC_TRIM_SET " \t\n\r"

/*
 * Returns the next non-empty token of *cursor, cutting the text in place at
 * the first character of delimiters after it and moving *cursor past the cut
 * (to NULL when the text is used up). NULL when no token is left, or when
 * cursor, *cursor or delimiters is NULL. Records nothing.
 */
char *KLIBCStrTokNext(char **cursor, const char *delimiters);

/* Appends to *list every non-empty token of text (not trimmed), in order;
 * text is not modified. Returns the number appended, or -1: KERR_BAD_PARAM
 * (any pointer NULL), KERR_NO_MEMORY, a failed append (tokens appended before
 * it stay; *list may have moved). */
int KLIBCStrTok(const char *text, const char *delimiters, SZ_LIST **list);

/*
 * Removes leading and trailing KLIBC_TRIM_SET characters from src, then one
 * pair of enclosing double quotes (a lone quote stays). The result goes to
 * dst, or to the start of src when dst is NULL or src (in place); a separate
 * dst needs strlen(src) + 1 bytes. Returns the result's length, or -1 with
 * KERR_BAD_PARAM (src NULL, or dst inside src after its first byte).
 */
int KLIBCStrTrimSpace(char *src, char *dst);

/*
 * Writes value into dst (size bytes) as one shell word: enclosed in single
 * quotes, each embedded single quote written as '\''. The word stands for
 * exactly value in a /bin/sh command line, whatever it holds (blanks, quotes,
 * $, backquotes, ';', newlines). Returns the quoted length without
 * terminator, or -1: KERR_BAD_PARAM (value or dst NULL, size <= 0),
 * KERR_BUFFER_SMALL (dst then holds the empty string).
 */
int KLIBCStrShellQuote(const char *value, char *dst, int size);

struct UCollator;

/* The process-wide root-locale collator, opened on first use and never
 * closed; NULL with KERR_OPEN when it cannot be opened (a later call retries).
 * Opening is serialised, so the first calls may come from several threads. */
struct UCollator *KLIBCUnicodeOpenCollator(void);

/*
 * Upper-cases the terminated UTF-16 text src (root locale, full case mapping)
 * into *dest, a malloc'd buffer of capacity code units, which is replaced by a
 * larger one (and the old freed) when the result does not fit; the caller
 * frees *dest. Returns the result's length in code units, or -1:
 * KERR_BAD_PARAM (dest or src NULL, capacity <= 0), KERR_NO_MEMORY (*dest
 * unchanged), KERR_UNICODE.
 */
int KLIBCUnicodeUtf16StrUpper(const UChar *src, UChar **dest, int capacity);

/* Compares the UTF-8 texts a and b ignoring case (both upper-cased, then
 * compared by the root collation at default strength: accents count).
 * -1, 0 or 1 as a sorts before, equal to or after b; -2 on failure:
 * KERR_BAD_PARAM, KERR_OPEN (no collator), KERR_UNICODE (invalid UTF-8),
 * KERR_NO_MEMORY. */
int KLIBCUnicodeUtf8StrCaseCmp(const char *a, const char *b);

/*
 * Upper-cases the UTF-8 text src into dest (size bytes). Returns the result's
 * byte length, also when it does not fit: dest then holds the empty string.
 * size 0 (dest may be NULL) only measures. -1 on failure: KERR_BAD_PARAM (src
 * NULL, size < 0, dest NULL with size > 0), KERR_UNICODE, KERR_NO_MEMORY.
 */
int KLIBCUnicodeUtf8StrUpper(const char *src, char *dest, int size);

#ifdef __cplusplus
}
#endif

#endif /* KLIBC_H */
