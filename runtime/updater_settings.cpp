// Storage and defaults of the process-wide settings.
#include "updater_settings.h"

extern "C" {
// Sizes include the terminator, so the defaults fit: "/volume1" takes 9 of 32 bytes, "enu" 4 of 8.
char gszTargetVolume[UPDT_TARGET_VOLUME_SIZE] = UPDT_DEFAULT_TARGET_VOLUME;
char gszUpdateDir[UPDT_UPDATE_DIR_SIZE] = "";
char gszLanguage[UPDT_LANGUAGE_SIZE] = "enu";
char gszProgramPath[UPDT_PROGRAM_PATH_SIZE] = "";
BOOL gbGroupUpdate = FALSE;
BOOL gbNetworkInstall = FALSE;
BOOL gbSupportEmmcBoot = FALSE;
}
