// Process-wide settings of the update program, filled by main from the command
// line and read by the update sequence, the boot image installation and the
// pre-update checks. Every text copied into one of these buffers is cut to the
// buffer's size less one.
#pragma once

#include "klibc.h"

#ifdef __cplusplus
extern "C" {
#endif

/* The target volume when the command line names none. */
#define UPDT_DEFAULT_TARGET_VOLUME "/volume1"

#define UPDT_TARGET_VOLUME_SIZE 32
#define UPDT_UPDATE_DIR_SIZE 256
#define UPDT_LANGUAGE_SIZE 8
#define UPDT_PROGRAM_PATH_SIZE 1024

extern char gszTargetVolume[UPDT_TARGET_VOLUME_SIZE]; /* UPDT_DEFAULT_TARGET_VOLUME */
extern char gszUpdateDir[UPDT_UPDATE_DIR_SIZE];       /* "" */
extern char gszLanguage[UPDT_LANGUAGE_SIZE];          /* "enu" */
extern char gszProgramPath[UPDT_PROGRAM_PATH_SIZE];   /* "" */
extern BOOL gbGroupUpdate;                            /* FALSE */
extern BOOL gbNetworkInstall;                         /* FALSE */
extern BOOL gbSupportEmmcBoot;                        /* read at start */

#ifdef __cplusplus
}

#include <string>

/* szName below the target volume and below the update directory: the one way
 * the program builds paths in either. */
inline std::string UPDTOnTargetVolume(const char *szName) { return std::string(gszTargetVolume) + "/" + szName; }
inline std::string UPDTInUpdateDir(const char *szName) { return std::string(gszUpdateDir) + "/" + szName; }
#endif
