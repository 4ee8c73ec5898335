// Whether an update fits the appliance: the update's version record against
// the installed system, the system partition's size against the unpacked
// update, and (for older installed systems) the internal volumes' free space
// against the packages the update carries.
//
// Sizes are in KB (1024 bytes); disk partitions are measured in 512-byte
// sectors. The partition queries ask "/sbin/sfdisk" (never through a shell).
#pragma once

#include <stdint.h>

#include "klibc.h"
#include "updater_util.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Result code of the space failures (and of a volume check that cannot run). */
#define UPDT_ERR_NO_SPACE 16
/* Result code when the root partition cannot be mounted in a network install. */
#define UPDT_ERR_ROOT_MOUNT 5
/* Result code when the update's "unique" differs from the installed one. */
#define UPDT_ERR_UNIQUE 12

/* Margin added to the update's extraction size for the system partition. */
#define UPDT_SYS_PARTITION_MARGIN_KB 10240
/* Capacity credited to a partition 1 that can be grown in place. */
#define UPDT_SYS_PARTITION_GROWN_KB 361431
/* Partition 3 must start beyond this sector for partition 1 to grow. */
#define UPDT_SYS_PARTITION_P3_MIN_START 1333331ULL
/* The two sizes (in sectors) of a partition 1 that can be grown. */
#define UPDT_SYS_PARTITION_SMALL_A 530082
#define UPDT_SYS_PARTITION_SMALL_B 273042
/* Installed builds up to this one get the volume check. */
#define UPDT_VOLUME_CHECK_MAX_BUILD 7277

#define UPDT_RAID_SYS_DEVICE "/dev/md0"
#define UPDT_SYS_DISK "/dev/sda"
#define UPDT_SFDISK_TOOL "/sbin/sfdisk"

/*
 * Reads the update's version record from gszUpdateDir into *pPatch (zeroed
 * first) and checks, stopping at the first refusal: the system partition's
 * size, the installed system's version record, the upgrade path, the
 * platform identity ("unique"), the volumes' free space when the installed
 * build is 7277 or lower, and in a network install the upgrade path against
 * the system on the root partition (mounted at "/tmpRoot" for it).
 * Returns 0 when the update fits, else the result code: 5, 6, 7, 8, 9, 10,
 * 12, 13, 16 or 20. The space failures (16) leave the user-facing reason
 * under "extramsg" in "/tmp/update.message". With bNetworkInstall,
 * "/tmpRoot" is unmounted on every way out.
 */
int32_t CheckPackageSize(BOOL bNetworkInstall, UPDT_PATCH_INFO *pPatch);

/*
 * The volume walk of the space check: some internal volume mounted read-write
 * ("/volume<N>") must have more than 2 x llPackageExtractSize KB available;
 * with no internal volume mounted there is nothing to check. szFunc names the
 * caller in the log lines. With bStoreMessage, a walk that finds no room
 * leaves the user-facing reason under "extramsg" in "/tmp/update.message".
 * 1 when there is room, 0 when there is not or the walk cannot run (the list
 * cannot be allocated or the mount points cannot be listed).
 */
int UPDTVolumeSpaceCheck(int64_t llPackageExtractSize, const char *szFunc, BOOL bStoreMessage);

/* 1 when the system partition holds llExtractSize KB plus the 10240 KB
 * margin, else 0 (also when its size cannot be read; logged). */
int UPDTCheckSysPartitionSize(int64_t llExtractSize);

/* 1 when partition 1 of "/dev/sda", llSize1 sectors long, can be grown in
 * place: one of the two small layouts, with partition 3 starting beyond
 * sector 1333331. Else 0 (also when partition 3 cannot be read; logged). */
int UPDTIsSysPartitionResizable(int64_t llSize1);

/* Asks sfdisk for partition nPart of szDisk ("/dev/sda" or "sda"): its size
 * in sectors, with the start sector in *pullStart and the partition type in
 * *pullType. -1 for a bad argument, when sfdisk cannot be started, prints
 * nothing or prints a line that RCPartitionLineParse refuses; the outputs are
 * written only on success. */
int64_t RCPartitionConfigs(int nPart, const char *szDisk, uint64_t *pullStart, uint64_t *pullType);

/* Parses one partition line of "sfdisk -l -uS": fields separated by runs of
 * blanks and tabs, device (empty when the line begins with a blank), start,
 * end, size in sectors, type in hexadecimal. Start, size and type must each
 * be followed by a blank or tab and the end field must be there. The size,
 * with the start and type stored, or -1 (nothing stored). */
int64_t RCPartitionLineParse(const char *szLine, uint64_t *pullStart, uint64_t *pullType);

#ifdef __cplusplus
}
#endif
