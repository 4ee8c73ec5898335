/*
 * storage.h - the storage inventory: the storage manager's volume table,
 * volume path parsing, mounted file systems and free space, directory
 * creation, and the volume information list.
 *
 * Results follow the core library's conventions (klibc.h): -1 (or NULL) for
 * failure, with the calling thread's error record set where a function says
 * so; a success never clears the record. Lists and records handed out here are
 * owned by the caller and freed with the matching *Free function.
 *
 * Thread safety: single-threaded use. TAVOFSMkdirP changes the process's
 * file-creation mask for the duration of a call.
 */
#ifndef VOS_STORAGE_H
#define VOS_STORAGE_H

#include <stdint.h>
#include <sys/types.h>

#include "klibc.h"

#ifdef __cplusplus
extern "C" {
#endif

/* ---------------------------------------------------------------------- */
/* Volume table and volume paths                                           */
/* ---------------------------------------------------------------------- */

/* The storage manager's table of data volumes; read only, never written. */
#define VOLUME_TABLE_PATH "/run/tavostorage/volumetab"

/* Error codes of the storage inventory, recorded in the error record. */
#define STORAGE_ERR_EXIST 0x0800   /* a path component exists as a non-directory */
#define STORAGE_ERR_VOL_INFO 0x8300 /* building the volume records failed */
#define STORAGE_ERR_NOT_DIR 0xA100  /* an inner path component is not a directory */
#define STORAGE_ERR_MKDIR 0x3C00    /* a directory could not be created */
#define STORAGE_ERR_VOLTAB 0xF100   /* a table line could not be parsed, or the table not read */

/* Path types, from the mount-root naming scheme. */
#define VOL_TYPE_INTERNAL 1 /* "/volume<N>": the appliance's own disks */
#define VOL_TYPE_EUNIT 2    /* "/volumeX<N>": an expansion unit */
#define VOL_TYPE_USB 4      /* "/volumeUSB<N>" */
#define VOL_TYPE_SATA 8     /* "/volumeSATA<N>": external SATA disk */
#define VOL_TYPE_GLUSTER 64 /* "/volumeGluster<N>": cluster file system */

/* Row status and task. */
#define VOL_STATUS_NORMAL 1
#define VOL_STATUS_CRASHED 2
#define VOL_TASK_NONE 1
#define VOL_TASK_BUILDING 2

/* Container types. */
#define VOL_CNR_CROSS 1
#define VOL_CNR_INTERNAL 2
#define VOL_CNR_EUNIT 4
#define VOL_CNR_OTHER 8

/* Locations: single bits, so that a mask selects several at once. */
#define VOL_LOC_INTERNAL 1
#define VOL_LOC_EUNIT 2
#define VOL_LOC_USB 4
#define VOL_LOC_ESATA 8

#define VOLTAB_TEXT_SIZE 128 /* 127 characters + terminator */

/* One line of the volume table, heap-allocated zeroed. */
typedef struct _tag_VOLTAB_ROW_ {
	char szDevicePath[VOLTAB_TEXT_SIZE];
	char szMountPoint[VOLTAB_TEXT_SIZE];
	uint32_t nStatus;    /* VOL_STATUS_* */
	uint32_t nTask;      /* VOL_TASK_* */
	uint32_t nContainer; /* VOL_CNR_* */
	uint32_t nLocation;  /* VOL_LOC_* */
	struct _tag_VOLTAB_ROW_ *pNext;
} VOLTAB_ROW;

/* Decisions of a volume table filter. */
#define VOLTAB_FILTER_KEEP 0      /* keep the row and go on */
#define VOLTAB_FILTER_DROP 1      /* drop the row and go on */
#define VOLTAB_FILTER_KEEP_STOP 2 /* keep the row and stop reading */
#define VOLTAB_FILTER_ABORT 3     /* drop everything; VolumeTableEnum fails */

typedef int (*VOLTAB_FILTER_FUNC)(const VOLTAB_ROW *pRow, void *pUserData);

typedef struct _tag_VOLTAB_FILTER_ {
	VOLTAB_FILTER_FUNC pfnFilter; /* NULL keeps every row */
	void *pUserData;
} VOLTAB_FILTER;

/*
 * Reads the volume table into *ppHead, keeping the rows the filter keeps, in
 * reverse file order. The caller sets *ppHead to NULL before the call. Returns
 * 0 on success (a missing table leaves *ppHead untouched: no volumes); -1 on a
 * null head (KERR_BAD_PARAM), a failed list allocation, an unreadable table or
 * an abort decision, and then *ppHead is untouched. Lines that cannot be parsed
 * are skipped (recording STORAGE_ERR_VOLTAB) and do not fail the call. A null
 * filter, or a filter without a function, keeps every row. Free the list with
 * VolumeTableFree.
 */
int VolumeTableEnum(VOLTAB_ROW **ppHead, const VOLTAB_FILTER *pFilter);

/* Frees every row of a list; NULL is allowed. */
void VolumeTableFree(VOLTAB_ROW *pHead);

/*
 * The location filter: pMask points to a signed 32-bit mask of VOL_LOC_* bits
 * (NULL counts as 0). Returns VOLTAB_FILTER_ABORT for a null row,
 * VOLTAB_FILTER_DROP when the row's location shares no bit with the mask,
 * VOLTAB_FILTER_KEEP otherwise.
 */
int VolumeTableLocationFilter(const VOLTAB_ROW *pRow, void *pMask);

/* A volume path's number and type, from VolumePathParse. */
typedef struct _tag_VOL_PATH_INFO_ {
	int32_t nVolNum;
	int32_t nPathType; /* VOL_TYPE_* */
} VOL_PATH_INFO;

/*
 * Classifies a path by its volume mount-root prefix. Returns 1 and fills
 * *pInfo when the path is a volume path, 0 when it is not (pInfo untouched),
 * -1 on a null argument (KERR_BAD_PARAM). Only internal and expansion-unit
 * paths require digits after the prefix.
 */
int VolumePathParse(const char *szPath, VOL_PATH_INFO *pInfo);

/* The mount root of the volume or share that holds a path. */
typedef struct _tag_VOL_PATH_BASE_ {
	char szBasePath[VOLTAB_TEXT_SIZE];
	uint32_t nPathType; /* VOL_TYPE_* */
} VOL_PATH_BASE;

/*
 * Reduces a path to the mount root of its volume, snapshot or external share.
 * Returns 0 and fills *pBase, or -1 when the path has no known form (pBase
 * untouched) or an argument is null (KERR_BAD_PARAM).
 */
int VolumePathParseBase(const char *szPath, VOL_PATH_BASE *pBase);

/* ---------------------------------------------------------------------- */
/* File-system information and free space                                  */
/* ---------------------------------------------------------------------- */

/* The kernel's mount table, read with setmntent/getmntent_r. */
#define FS_MOUNT_TABLE_PATH "/proc/mounts"
/* Line buffer of the mount-table reader. */
#define FS_MOUNT_LINE_SIZE 4096

#define FS_STATE_RW 1
#define FS_STATE_RO 2

/* File-system type codes. 4, 15 to 17 and 19 are not produced. */
#define FS_TYPE_FAT 0
#define FS_TYPE_EXT3 1
#define FS_TYPE_EXT4 2
#define FS_TYPE_BTRFS 3
#define FS_TYPE_NTFS 5
#define FS_TYPE_CIFS 6
#define FS_TYPE_HFSPLUS 7
#define FS_TYPE_ISO9660 8
#define FS_TYPE_UDF 9
#define FS_TYPE_GLUSTERFS 10
#define FS_TYPE_UBIFS 11
#define FS_TYPE_GVFS 12
#define FS_TYPE_AUFS 13
#define FS_TYPE_NFS 14
#define FS_TYPE_EXFAT 18
#define FS_TYPE_ARCVVFS 20

#define FS_INFO_TEXT_SIZE 256 /* 255 characters + terminator */

/* One mounted file system, heap-allocated zeroed. */
typedef struct _tag_FS_INFO_ {
	char szMountPoint[FS_INFO_TEXT_SIZE]; /* the requested mount point */
	char szDevice[FS_INFO_TEXT_SIZE];     /* mount source */
	uint64_t ullAvail;       /* bytes available to unprivileged users */
	uint64_t ullTotal;       /* block size x total blocks */
	uint32_t nState;         /* FS_STATE_* */
	uint32_t nFsType;        /* FS_TYPE_* */
	uint64_t ullFreeInodes;
	uint64_t ullTotalInodes;
} FS_INFO;

/* Flags of FS_PATH_FILTER; 0 takes every mount. */
#define FS_PATH_RW 1
#define FS_PATH_RO 2

typedef struct _tag_FS_PATH_FILTER_ {
	const char *szPrefix; /* mount-point prefix, NULL for any */
	uint32_t nFlags;      /* FS_PATH_RW | FS_PATH_RO, or 0 */
} FS_PATH_FILTER;

/*
 * Describes the file systems mounted at the mount points of pList. On success
 * returns the number of records made and *prgpFSInfo holds a heap array of
 * one pointer per list entry, in list order; an entry is NULL when its mount
 * point is not mounted, cannot be read with statfs or has an unknown type.
 * The caller frees each record with FSInfoFree, then the array with free().
 * Returns -1 on a null argument, an unreadable mount table or a failed
 * allocation (KERR_NO_MEMORY), and then *prgpFSInfo is NULL.
 */
int FSInfoGetAll(SZ_LIST *pList, FS_INFO ***prgpFSInfo);

/*
 * Describes the file system mounted at szPath. Returns 1 with *ppInfo owned by
 * the caller (free with FSInfoFree), 0 when szPath is not a mount point with a
 * known file system (*ppInfo NULL), -1 on error.
 */
int FSInfoGet(const char *szPath, FS_INFO **ppInfo);

/* Frees a record; NULL is allowed. */
void FSInfoFree(FS_INFO *pInfo);

/* Bytes available to unprivileged users on the file system holding szPath;
 * 0 when it cannot be read, so an unreadable volume looks full. */
uint64_t FSGetFsAvailSize(const char *szPath);

/*
 * Appends to *ppList the mount points of the mount table that pass the filter
 * (NULL takes all; "aufs" mounts are never taken), in table order; a mount
 * point mounted twice is listed twice. Returns 0, or -1 on a null or
 * unallocated list or an unreadable mount table.
 */
int FSPathEnum(const FS_PATH_FILTER *pFilter, SZ_LIST **ppList);

/*
 * Creates every missing directory of szPath. mode -1 means 0777 under the
 * process's file-creation mask; any other mode is applied exactly. When uid
 * or gid is given (not -1), every directory created gets that owner, a
 * missing one of the two being the effective id. A non-directory in the way
 * is replaced when bReplaceNonDir is set; otherwise the call fails with errno
 * EEXIST (last component, STORAGE_ERR_EXIST) or ENOTDIR (STORAGE_ERR_NOT_DIR).
 * A failed creation records STORAGE_ERR_MKDIR. When ppStop is given it points
 * into szPath: on failure at the character that ends the failing prefix, on
 * success one past the last component processed. Directories created before a
 * failure stay. Returns 0 or -1.
 */
int TAVOFSMkdirP(const char *szPath, const char **ppStop, BOOL bReplaceNonDir, int uid, int gid, int mode);

/* ---------------------------------------------------------------------- */
/* Volume information list                                                 */
/* ---------------------------------------------------------------------- */

#define VOL_INFO_TEXT_SIZE 32 /* 31 characters + terminator */

/* One volume, heap-allocated zeroed. */
typedef struct _tag_VOL_INFO_ {
	int32_t nVolNum;
	int32_t nPathType;   /* VOL_TYPE_* */
	uint32_t nContainer; /* VOL_CNR_* of the table row */
	int32_t nFsType;     /* FS_TYPE_*, -1 when not mounted */
	char szDevicePath[VOL_INFO_TEXT_SIZE];
	int32_t bMounted;
	char szMountPoint[VOL_INFO_TEXT_SIZE];
	uint64_t ullAvail;
	uint64_t ullTotal;
	int32_t bWritable; /* mounted, not crashed and read-write */
	struct _tag_VOL_INFO_ *pNext;
} VOL_INFO;

/*
 * Builds one record per table row and appends them, in reverse row order,
 * behind the last record of *ppHead (which may be NULL). Rows of internal or
 * expansion-unit volumes holding cluster file-system bricks are left out
 * unless bIncludeGlusterBricks is set; bFirstOnly stops after the first
 * record. Returns 0, or -1 on a null head (KERR_BAD_PARAM), a failed
 * allocation (KERR_NO_MEMORY) or a mount point that is not a volume path; on
 * -1 the caller's list is as it was.
 */
int VolumeVolInfoListByTab(VOL_INFO **ppHead, const VOLTAB_ROW *pRows, BOOL bFirstOnly, BOOL bIncludeGlusterBricks);

/*
 * The internal and expansion-unit volumes sorted by volume number, or NULL.
 * The error record's code tells an empty list (0) from a failure:
 * STORAGE_ERR_VOLTAB when the table could not be read, STORAGE_ERR_VOL_INFO
 * when the records could not be built. Free with VolumeVolInfoListFree.
 */
VOL_INFO *VolumeMountVolInfoEnum(BOOL bFirstOnly, BOOL bIncludeGlusterBricks);

/*
 * The volumes of the locations in nLocationMask (VOL_LOC_*; 0 counts as
 * internal): the internal and expansion-unit ones sorted (both whenever
 * either bit is set), then the external ones in table order (rows come back
 * in reverse and records are built in reverse again). A failure of the
 * external part keeps the internal part. Free with VolumeVolInfoListFree.
 */
VOL_INFO *VolumeMountVolAllEnum(BOOL bFirstOnly, int nLocationMask, BOOL bIncludeGlusterBricks);

/* Reorders the list by ascending nVolNum and returns its new head. The
 * order among equal numbers is not defined. */
VOL_INFO *VolumeVolInfoListSort(VOL_INFO *pHead);

/* Frees every record; NULL is allowed. */
void VolumeVolInfoListFree(VOL_INFO *pHead);

/*
 * 1 when this host is a storage node of the cluster file system and the
 * volume holding szPath carries brick entries ("@brick" in a name at its
 * root), 0 when not, a negative value on error.
 */
int VolumeIsUsedByGlusterfs(const char *szPath);

#ifdef __cplusplus
}
#endif

#endif /* VOS_STORAGE_H */
