// The update log, the progress file and the locked writer behind the latter:
// what the appliance's user interface reads while and after an update runs.
//
// These units sit in vos_settings beside the process-wide settings, so every
// subsystem that reports progress or writes the update log can link them.
#pragma once

#include "klibc.h"

#ifdef __cplusplus
extern "C" {
#endif

#define UPDT_LOG_PATH "/var/log/tavoupdate.log"
#define UPDT_PROGRESS_PATH "/tmp/update.progress"
#define UPDT_MESSAGE_PATH "/tmp/update.message"
/* Key of the refusal reason in the message file. */
#define UPDT_MESSAGE_KEY "extramsg"

/* Stage letters of the progress record. */
#define UPDT_STAGE_ANALYZE 'A'      /* checks, also option errors */
#define UPDT_STAGE_PROGRAM 'P'      /* boot partitions, factory partition, BIOS */
#define UPDT_STAGE_COPY 'C'         /* staging of the system archive */
#define UPDT_STAGE_READY 'R'        /* update complete */
#define UPDT_STAGE_SILENT_READY 'S' /* update complete, run with -s */

/* Appends "<local time>\t<szText>" and a newline to the update log, the time
 * as "%Y/%m/%d %H:%M:%S" (empty when it cannot be had). A null text does
 * nothing. Failures are silent. */
void UPDTLog(const char *szText);

/* Writes the progress record "%c:%d:      " (values above 100 written as
 * 100) over the start of the progress file, waiting briefly for its lock.
 * Returns the result of UPDTFileWriteLocked; callers may ignore it. */
int UPDTProgressSet(char cStage, int nValue);

/* Sets UPDT_MESSAGE_KEY to szText in the message file ("%s=\"%s\"\n" lines),
 * keeping its other lines, as KLIBCFileSetKeyValue does. The file lies in a
 * world-writable directory and is written by root, so before the writer opens
 * it by name the name must hold a regular file of this user: a symbolic link,
 * a file of another user or anything else planted there (a directory aside,
 * which the writer refuses) is removed and the file created afresh (empty,
 * never following a link). Returns KLIBCFileSetKeyValue's result, or -1 with
 * KERR_OPEN (module "updater_log") when the name cannot be had. */
int UPDTMessageSet(const char *szText);

/* Makes szPath afresh as a file of this process: whatever is at the name is
 * removed, then the file is created exclusively, never through a link, mode
 * 0644 (before the umask), open for reading and writing. For fixed names in
 * directories every user may write to. The descriptor, or -1 (errno set). */
int UPDTFileCreateAfresh(const char *szPath);

/* Leaves a regular file of this user with a single name at szPath, for a
 * writer that then opens it by name (the key-value writer): a symbolic link,
 * another user's file, a second name of another file or anything else there
 * is removed and the file created afresh, empty (mode 0644 before the umask),
 * never following a link. A directory is left alone (writers refuse it).
 * FALSE when the name cannot be had. */
BOOL UPDTOwnRegularFile(const char *szPath);

/* Writes szText over the start of szPath without truncating it, under an
 * exclusive flock. Without bWait one refused lock gives up; with it, 20 more
 * tries follow, 337 microseconds apart, and a lock still taken after them is
 * logged and the file made afresh. The file is created when missing (mode
 * 0644 before the umask); a symbolic link at szPath is never followed, and
 * anything there but a regular file of this user with a single name is
 * replaced by a new file. 0 written; -1 the file can neither be opened nor
 * created (or an argument is null); -2 the lock was not obtained; -3 the
 * write failed. */
int UPDTFileWriteLocked(const char *szPath, const char *szText, BOOL bWait);

/* The cause of a failed update in plain words, with its values ("update
 * build 25001 is not newer than installed build 25001"): the step that finds
 * the fault records it, and the update sequence reports it once, beside its
 * result, in syslog and the update log. The last text recorded stands; the
 * sequence clears it before each step that can fail, so a text left by a
 * step that went on anyway is never reported. The text is cut at
 * UPDT_CAUSE_SIZE - 1 bytes; newlines in it become blanks. One record per
 * process: the update program is single-threaded. */
#define UPDT_CAUSE_SIZE 512
void UPDTCauseSet(const char *szFormat, ...) __attribute__((format(printf, 1, 2)));
/* The recorded text, "" when none. */
const char *UPDTCauseGet(void);
void UPDTCauseClear(void);

#ifdef __cplusplus
}
#endif
