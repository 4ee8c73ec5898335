// Staging of the system archive "hda1.tgz" and its companions on the target
// volume under the names the next boot looks for, the checksum file beside
// the staged archive, and the clean-up of staged files after a failure.
#pragma once

#include "klibc.h"
#include "updater_util.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Staged names below gszTargetVolume. */
#define TAVO_STAGED_TAR "TavoUpgrade.tar"
#define TAVO_STAGED_TGZ "TavoUpgrade.tar.gz"
#define TAVO_STAGED_PACKAGES "TavoUpgradePackages"
#define TAVO_STAGED_INDEXDB "TavoUpgradeIndexdb.txz"
#define TAVO_STAGED_HDPACK "TavoUpgradeTavohdpackImg.txz"
#define TAVO_STAGED_SAS_TOOL "sas_fw_upgrade_tool"
/* Free space beyond the extraction sizes needed to decompress, in KiB. */
#define TAVO_STAGE_MARGIN_KB 10240

/* Stages "hda1.tgz" of gszUpdateDir: decompressed with xz as
 * "TavoUpgrade.tar" when bDecompress (-x) or when the volume has room for the
 * extraction sizes of pPatchInfo plus 10 MiB, else moved as
 * "TavoUpgrade.tar.gz"; writes the volume's checksum file for it, then moves
 * the companions. Progress "C" 0..70 while decompressing, "C" 70 after.
 * 0; -1 when the archive cannot be staged or its checksum not written (a
 * companion that cannot be moved is only logged). */
int UPDTStageSystemArchive(BOOL bDecompress, const UPDT_PATCH_INFO *pPatchInfo);

/* Writes "checksum.tavo" beside szPath with the one entry line of szPath.
 * 0; -1 on failure (logged). The current directory is kept. */
int UPDTWriteStagedChecksum(const char *szPath);

/* Removes every staged file and directory that exists on the target volume
 * (not its checksum file). Failures are logged and ignored. */
void UPDTRemoveStagedFiles(void);

#ifdef __cplusplus
}
#endif
