// Platform queries: capabilities from the platform settings, the roles the
// appliance plays (dual head, disaster recovery, high availability, cluster
// file system), its serial numbers and the notice line of the usage text.
//
// Answers are cached in marker files under /tmp that every process on the
// appliance shares, and some also in the process; see each function. Not
// thread safe: the process caches are plain statics.
#pragma once

#include <stdint.h>

#include "klibc.h"

#ifdef __cplusplus
extern "C" {
#endif

#define SYSINFO_DEFAULTS_CONF "/etc.defaults/tavoinfo.conf"
#define SYSINFO_CURRENT_CONF "/etc/tavoinfo.conf"

#define SYSINFO_MARKER_DUALHEAD "/tmp/.dualhead"
#define SYSINFO_MARKER_NOT_DUALHEAD "/tmp/.not.dualhead"
#define SYSINFO_MARKER_SYSTEMDR "/tmp/.systemdr.running"
#define SYSINFO_MARKER_NOT_SYSTEMDR "/tmp/.systemdr.not.running"
#define SYSINFO_MARKER_HA "/tmp/.ha.running"
#define SYSINFO_MARKER_NOT_HA "/tmp/.ha.not.running"
#define SYSINFO_HA_ROLE_ACTIVE "/tmp/ha_role_active"

#define SYSINFO_SERIAL_PATH "/proc/sys/kernel/tavo_serial"
#define SYSINFO_CUSTOM_SERIAL_PATH "/proc/sys/kernel/tavo_custom_serial"
/* Selectors of dsinfo_get_serial_number. */
#define SYSINFO_SERIAL 0
#define SYSINFO_CUSTOM_SERIAL 1
/* Longest serial text read from the kernel files. */
#define SYSINFO_SERIAL_MAX 35

#define GLUSTER_CONF_PATH "/var/packages/Brickloom/etc/tavogluster.conf"

/* 1 when key is "yes" (ASCII case ignored) in the platform defaults, else 0;
 * values of 5 characters or more, a missing key or file, or a null key: 0. */
int conf_key_is_yes(const char *szKey);

/* Cached in the process after the first call. */
int conf_usbkelp(void);
int conf_support_raid(void);
int conf_support_sas(void);

/* 1 or 0; cached in the process and in the markers /tmp/.dualhead and
 * /tmp/.not.dualhead (a marker wins over the settings). */
int conf_support_dual_head(void);

/* 1 or 0; cached in the markers /tmp/.systemdr.running and
 * /tmp/.systemdr.not.running, read again on every call. */
int conf_systemdr_running(void);

/* 1 or 0; only the negative answer is cached, in /tmp/.ha.not.running. */
int ha_is_running(void);

/* 1 when high availability runs and /tmp/ha_role_active is a regular file. */
int ha_is_role_active(void);

/* Copies the serial number (nSelector 0) or the custom serial number (1),
 * without its trailing newline, into szBuf. 0 on success. -1 on failure: a
 * null buffer or size below 1 (KERR_BAD_PARAM); another selector (nothing
 * recorded); the kernel file cannot be read; a serial that does not fit the
 * buffer with its terminator (szBuf cleared, KERR_BAD_PARAM). */
int dsinfo_get_serial_number(char *szBuf, int32_t cbBuf, int32_t nSelector);

/* Reads key from the cluster file-system membership file; results as
 * KLIBCFileGetKeyValue. 0 (buffer untouched) when the file is not a regular
 * file; -1 for a null key. */
int gluster_conf_value_get(const char *szKey, char *szBuf, int cbBuf);
/* Role bits 1 to 15; 0 when absent or out of range; negative on a read error. */
int gluster_role_get(void);
/* 0 when not a member of a cluster file system; else as gluster_role_get. */
int gluster_member_role_get(void);
/* 1 when a member whose role has a bit of nMask, 0 when not, negative on a
 * read error. */
int gluster_member_role_test(int nMask);

/* The installed system's version file. */
#define TAVO_INSTALLED_VERSION_PATH "/etc.defaults/VERSION"

/* Reads the installed build number (key "buildnumber" of the installed
 * version file) into szBuf as text. Results as KLIBCFileGetKeyValue: above 0
 * when read, 0 when absent, below 0 on an error (recorded), including a value
 * that does not fit cbBuf. */
int installed_build_get(char *szBuf, int cbBuf);

/* The kernel's hardware version file. */
#define TAVO_HW_VERSION_PATH "/proc/sys/kernel/tavo_hw_version"

/* The system partition's device: "/dev/md0" on RAID platforms, else
 * "/dev/sda1", cut to cbDevPath - 1 characters. 0, or -1 for a null buffer,
 * a size of 0 or a SAS platform (logged). */
int disk_sys_device_path_get(char *szDevPath, size_t cbDevPath);

/* The first line of the hardware version file, cut at "-j" when it holds
 * that. 0, or -1 for a null buffer or an unreadable file. */
int hw_version_get(char *szBuf, size_t cbBuf);

/* Prints the build notice line on standard output. */
void updater_build_notice_print(void);

#ifdef __cplusplus
}
#endif
