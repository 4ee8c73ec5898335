// The BIOS flash with the vendor's tool "H2OFFT-Lx64", when the update
// carries an image.
#pragma once

#include "klibc.h"

#ifdef __cplusplus
extern "C" {
#endif

#define TAVO_BIOS_IMAGE "bios.ROM"
#define TAVO_BIOS_TOOL "H2OFFT-Lx64"
#define TAVO_BIOS_TOOL_INI "platform.ini"
#define TAVO_BIOS_MODULE "phy_alloc_0810_x64.ko"
#define TAVO_BIOS_MODULE_NAME "phy_alloc"

/* Flashes "bios.ROM" of the current directory, which must also hold the tool
 * and its "platform.ini". 0 when there is no image or the tool reported
 * success (exit status 0 or 4); -1 on any failure (logged; the error record
 * holds KERR_CHILD when the tool failed). The tool's kernel module is unloaded
 * in every case. */
int UPDTBiosUpdate(void);

#ifdef __cplusplus
}
#endif
