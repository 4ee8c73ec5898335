// Virtual-machine cluster compatibility: what the cluster package's tools say
// about the cluster this host belongs to, whether the new system version stays
// compatible with it, and the preparation for an update and its rollback.
//
// Every operation asks the package's tools (run and waited for, never through
// a shell) and a few fixed files; the program itself never talks to other
// hosts. Results are plain ints as documented per function; none of them
// throws. Single-threaded use: the privilege section changes the process's
// effective ids for the duration of a file read.
#pragma once

#include "klibc.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Files and tools of the cluster package. */
#define UPDT_CCC_INFO_CONF "/usr/tavo/etc/ccc/cccinfo.conf"
#define UPDT_CCC_INCOMPATIBLE_FLAG "/usr/tavo/etc/ccc/incompatible.upgrading"
#define UPDT_CCC_FORCE_FLAG "/tmp/.ccc.force.incompatible.upgrade"
#define UPDT_CCC_RECORD_OVERRIDE "/tmp/ccc.compatibility.record.overwrite.qc"
#define UPDT_CCC_TOOL "/var/packages/Hypervane/target/bin/tavoccctool"
#define UPDT_CCC_PREPARER_SYSTEM "/usr/tavo/bin/tavocccupgradeprepare"
#define UPDT_CCC_PREPARER_PACKAGE "/var/packages/Hypervane/target/bin/tavocccupgradeprepare"
#define UPDT_CCC_GUEST_TOOL "/var/packages/Hypervane/target/bin/tavocccguest"

/* The build and critical (small-fix) number from which the new version's
 * cluster protocol stays compatible, unless the override file says otherwise. */
#define UPDT_CCC_COMPATIBLE_BUILD 23527
#define UPDT_CCC_COMPATIBLE_CRITICAL 0

/* 1 when "runccc" in the cluster file is "yes" (any case), else 0. */
int UPDTCccIsRunning(void);
/* 1 when the cluster is already under an incompatible upgrade, else 0. */
int UPDTCccIsIncompatibleUpgrading(void);
/* The installed build and small-fix number from "/etc.defaults/VERSION" (an
 * absent key reads as 0). 0, or -1 when the build number cannot be read; the
 * out values are written only on success. */
int UPDTCccGetSysBuild(int *pnBuild, int *pnSmallFix);
/* The compatibility record: the override file's two numbers when it is present
 * and holds both, else the defaults above. Always 0. */
int UPDTCccGetCompatibleRecord(int *pnBuild, int *pnCritical);
/* 0 compatible, 2 incompatible, 1 the numbers could not be read. */
int UPDTCccCheckCompatible(void);
/* 0 go on, 1 the cluster is not healthy, 2 guests still run, -1 error. */
int UPDTCccPreHardCheck(void);
/* 0 nothing to report, 1 the host will be incompatible with its cluster after
 * the update, -1 error. */
int UPDTCccPreSoftCheck(void);
/* 0 prepared (or nothing to do), 1 the cluster is already under an
 * incompatible upgrade, 4 no preparer was found or it failed to run, any other
 * positive value the preparer's exit status, -1 error. */
int UPDTCccUpgradePrepare(void);
/* 0 when the cluster tool ran its rollback, -1 when it is missing or failed to
 * run. */
int UPDTCccPrepareRollback(void);

#ifdef __cplusplus
}
#endif
