/*
 * enclosure.h - the enclosure library of the appliance, as far as the
 * enclosure serial-number cache uses it.
 *
 * The enclosure library enumerates the storage enclosures reachable over SAS
 * (the head unit's own enclosure and the expansion units chained to it) and
 * reads their EEPROMs and module serial numbers. It is not part of this
 * system: the appliance provides it, and this header declares the records
 * with the layouts the library gives them and the five calls the cache
 * object makes. A program built for the appliance takes the library's own
 * header and library instead; tests link the stand-in in sim/enclosure/,
 * which implements these calls (see enclosure_sim.h there).
 *
 * Records are plain C structures; every enumeration is 32 bits wide and BOOL
 * is the system's 32-bit truth value.
 */
#ifndef TAVO_ENCLOSURE_H
#define TAVO_ENCLOSURE_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Same definition as the core library's; a repeated identical typedef is fine. */
typedef int BOOL;

/* An enclosure's identity on the SAS fabric. */
typedef unsigned long long ENCLOSURE_UNIQUE_ID;

/* The maker's enclosure models; 0 when the model was not identified. */
typedef enum _tag_ENCLOSURE_MODEL_ID_ {
	ENCLOSURE_MODEL_UNKNOWN = 0,
	ENCLOSURE_MODEL_ID_MAX = 0x7FFFFFFF
} ENCLOSURE_MODEL_ID;

typedef enum _tag_ENCLOSURE_POWER_CTRL_ {
	ENCLOSURE_POWER_CTRL_NONE = 0,
	ENCLOSURE_POWER_CTRL_ON_OFF = 1,
	ENCLOSURE_POWER_CTRL_DEEP_SLEEP = 2
} ENCLOSURE_POWER_CTRL;

typedef enum _tag_ENCLOSURE_FAN_CTRL_ {
	ENCLOSURE_FAN_CTRL_NONE = 0,
	ENCLOSURE_FAN_CTRL_SES = 1
} ENCLOSURE_FAN_CTRL;

/* What a wide port's target phys are used for; the values are the library's. */
typedef enum _tag_WIDEPORT_PHY_USAGE_ {
	WIDEPORT_PHY_USAGE_UNKNOWN = 0,
	WIDEPORT_PHY_USAGE_MAX = 0x7FFFFFFF
} WIDEPORT_PHY_USAGE;

typedef enum _tag_WIDEPORT_PORT_TYPE_ {
	WIDEPORT_PORT_UPLINK = 0,
	WIDEPORT_PORT_DOWNLINK = 1
} WIDEPORT_PORT_TYPE;

/* One SAS expander of an enclosure; pNext chains the others. */
typedef struct _tag_EXPANDER_INFO_LIST_ {
	int master;
	unsigned long long address;
	char szExpanderDevNode[32];
	char szExpanderName[64];
	char szModelName[64];
	struct _tag_EXPANDER_INFO_LIST_ *pNext;
} EXPANDER_INFO_LIST;

/* One wide port of an enclosure and the enclosure at its other end. */
typedef struct _tag_WIDEPORT_INFO_ {
	WIDEPORT_PHY_USAGE targetPhyUsage;
	ENCLOSURE_UNIQUE_ID targetUnique;
	WIDEPORT_PORT_TYPE targetPortType;
	WIDEPORT_PORT_TYPE localPortType;
	BOOL blLinkIsValid;
} WIDEPORT_INFO;

struct _tag_ENCLOSURE_INFO_;
/* Disk-slot callbacks the library fills in; the cache never calls them. */
typedef int (*ENCLOSURE_SET_DISKS_FN)(struct _tag_ENCLOSURE_INFO_ *pEnclosure);

/* One enclosure as the library describes it. */
typedef struct _tag_ENCLOSURE_INFO_ {
	int isInternal;
	ENCLOSURE_MODEL_ID modelID;
	int fanNumber;
	int fanModuleNumber;
	int powerNumber;
	int diskMax;
	int widePortNumber;
	ENCLOSURE_UNIQUE_ID enclosureUnique;
	char szEnclosureName[64];
	ENCLOSURE_POWER_CTRL powerCtrl;
	ENCLOSURE_FAN_CTRL fanCtrl;
	int *diskId;
	int cacheMax;
	int *cacheId;
	EXPANDER_INFO_LIST expanderInfoList;
	WIDEPORT_INFO *widePortInfo;
	int iHostId;
	int iChainId;
	BOOL blPseudoEnc;
	ENCLOSURE_SET_DISKS_FN fpTAVOSetEncDisks;
	ENCLOSURE_SET_DISKS_FN fpTAVOSetAllEncDisks;
} ENCLOSURE_INFO;

/* A node of the enumeration result. listNotAllReady is meaningful on the
 * first node only: 1 while the library has not yet described every
 * enclosure. */
typedef struct _tag_ENCLOSURE_LIST_ {
	ENCLOSURE_INFO *pEnclosure;
	struct _tag_ENCLOSURE_LIST_ *pNext;
	int listNotAllReady;
} ENCLOSURE_LIST;

/* The EEPROM record of an enclosure's expander. serialNum is the chassis
 * serial number and is not necessarily terminated. */
typedef struct _tag_EXPANDER_EEPROM_DATA_ {
	char serialNum[32];
	uint32_t flags;
	uint32_t modelId;
} EXPANDER_EEPROM_DATA;

/* Size of the text buffer TAVOEnclosureModuleSerialNumGet fills. */
#define ENCLOSURE_MODULE_SN_SIZE 33

/*
 * Enumerates the enclosures behind valid links. On success *ppList holds a new
 * list that the caller frees with TAVOEnclosureListFree, or stays NULL when
 * there is nothing to list; *pblLinkValid tells whether the links were valid.
 * Returns -1 on failure.
 */
int TAVOEnclosureEnumByValidLink(ENCLOSURE_LIST **ppList, BOOL *pblLinkValid);

/* Frees every node of pList and every record they point to. */
void TAVOEnclosureListFree(ENCLOSURE_LIST *pList);

/* 1 when pEnclosure is the head unit's own enclosure. */
int TAVOEnclosureIsInternal(ENCLOSURE_INFO *pEnclosure);

/*
 * Reads the expander EEPROM of pEnclosure into pBuf (cbBuf bytes, room for
 * an EXPANDER_EEPROM_DATA) and stores the length read in *pcbData.
 * Returns 0 when the EEPROM data was read.
 */
int TAVOEnclosureEepromStrGet(ENCLOSURE_INFO *pEnclosure, void *pBuf, int cbBuf, int *pcbData);

/*
 * Writes the module serial number of pEnclosure into szBuf (cbBuf bytes) as a
 * terminated text. Returns 0 when it did.
 */
int TAVOEnclosureModuleSerialNumGet(ENCLOSURE_INFO *pEnclosure, char *szBuf, int cbBuf);

#ifdef __cplusplus
}
#endif

#endif /* TAVO_ENCLOSURE_H */
