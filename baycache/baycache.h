/*
 * baycache.h - the enclosure serial-number cache.
 *
 * "/tmp/enc_sn_cache" maps every external enclosure (expansion unit) attached
 * to the appliance to its chassis and module serial numbers, so that other
 * programs can look them up without asking the enclosures. It is a key-value
 * file of the core library, two lines per external enclosure in enumeration
 * order:
 *
 *     <unique id in lower-case hex>_chassis_sn=<chassis serial number>
 *     <unique id in lower-case hex>_module_sn=<module serial number>
 *
 * The cache is rebuilt in "/tmp/enc_sn_cache_tmp" and renamed into place only
 * when complete; a failed rebuild leaves the previous cache as it was.
 *
 * Shipped as the relocatable object baycache.o, which needs only the core
 * library (libklibc.a), the enclosure library and the C library. Not
 * thread-safe: the temporary file has a fixed name, so two rebuilds must not
 * run at the same time.
 */
#ifndef TAVO_BAYCACHE_H
#define TAVO_BAYCACHE_H

#include "enclosure.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Kinds of serial number the cache keeps. */
typedef enum _tag_TAVO_SN_TYPE_ {
	TAVO_UNKNOWN_SN = 0,
	TAVO_CHASSIS_SN = 1, /* from the expander EEPROM */
	TAVO_MODULE_SN = 2
} TAVO_SN_TYPE;

/*
 * Rebuilds "/tmp/enc_sn_cache" from the enclosures the enclosure library
 * lists. While the library reports an incomplete list it enumerates again
 * every 500 ms, ten enumerations at most, then uses what it has. Serial
 * numbers that cannot be read are retried every 20 ms, eleven reads at most,
 * after which the rebuild is abandoned. Failures are logged to syslog.
 */
void TAVOEnclosureSnCacheUpdate(void);

/*
 * Reads one serial number of pEnclosureInfo (snType TAVO_CHASSIS_SN or
 * TAVO_MODULE_SN) and writes it under its key to "/tmp/enc_sn_cache_tmp".
 * Returns 0 when the entry was written, -1 otherwise (logged).
 */
int TAVOEnclosureSetSnToCache(ENCLOSURE_INFO *pEnclosureInfo, TAVO_SN_TYPE snType);

#ifdef __cplusplus
}
#endif

#endif /* TAVO_BAYCACHE_H */
