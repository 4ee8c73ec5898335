// The factory partition ("/dev/tavoboot1"): its GRUB configuration, replaced
// when the update brings a newer GRUB version (or the installed system is
// old), and the special refresh of its kernel, ramdisk and GRUB file in group
// updates. The current directory is the update directory; every mount goes
// through the boot lock.
#pragma once

#include "klibc.h"

#ifdef __cplusplus
extern "C" {
#endif

#define TAVO_GRUB_CONF "TavoBootLoader.conf"
#define TAVO_GRUB_VER_FILE "GRUB_VER"
#define TAVO_GRUB_VER_KEY "GRUB_VERSION"
#define TAVO_GRUB_DIR "EFI/boot/"
/* Installed builds below this one always get the configuration. */
#define TAVO_GRUB_BUILD_THRESHOLD 23640
/* Marker of a group update asking for the special factory refresh. */
#define TAVO_UPDATE_BOOT1_MARKER ".update_tavoboot1"

/* One attempt. 0 when nothing had to change or the configuration was
 * installed (also when the hardware version or the installed build cannot be
 * read); -1 on failure (logged). */
int UPDTFactoryPartitionUpdate(void);

/* Up to five attempts of UPDTFactoryPartitionUpdate, then one more unmount
 * form. 0 after the first successful attempt; else the last result. */
int UPDTFactoryPartitionUpdateRetry(void);

/* Copies "rd.gz", "zImage" and "grub.conf" onto the factory partition, up to
 * five attempts. 0; -1 after the fifth failure (logged). */
int UPDTUpdateBoot1Specially(void);

#ifdef __cplusplus
}
#endif
