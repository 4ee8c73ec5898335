/*
 * enclosure_sim.h - test control of the enclosure-library stand-in.
 *
 * The stand-in answers the five calls of enclosure.h from a table a test
 * fills: the enclosures to list (internal or external, with their serial
 * numbers), how many enumerations report an incomplete list, whether the
 * enumeration fails or finds nothing, and how many serial-number reads fail
 * before one succeeds. It counts what it was asked so a test can check that
 * every list was freed and how often each serial number was read.
 *
 * Single-threaded, like the tests that use it. C-compatible, so the C link
 * check uses it too.
 */
#ifndef TAVO_ENCLOSURE_SIM_H
#define TAVO_ENCLOSURE_SIM_H

#include "enclosure.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Most enclosures the table holds. */
#define ENC_SIM_MAX_ENCLOSURES 16
/* A failure count meaning "every read fails". */
#define ENC_SIM_ALWAYS_FAIL (-1)

/* One row of the table; the strings are copied by enclosure_sim_add. */
typedef struct _tag_ENC_SIM_ENCLOSURE_ {
	ENCLOSURE_UNIQUE_ID unique;
	int isInternal;
	/* Chassis serial number: its first 32 bytes go into the EEPROM record's
	 * serialNum, unterminated when it is 32 bytes or longer. */
	const char *szChassisSn;
	/* The EEPROM record's flags, which follow serialNum in memory. */
	uint32_t eepromFlags;
	/* Module serial number, written terminated into the caller's buffer. */
	const char *szModuleSn;
	/* Reads that fail before one succeeds (counted over the whole test),
	 * or ENC_SIM_ALWAYS_FAIL. */
	int chassisFailures;
	int moduleFailures;
	/* Left out of every list that reports listNotAllReady, as an enclosure
	 * the library has not described yet. */
	int hiddenWhileNotReady;
} ENC_SIM_ENCLOSURE;

/* What TAVOEnclosureEnumByValidLink does. */
typedef enum _tag_ENC_SIM_ENUM_MODE_ {
	ENC_SIM_ENUM_LIST = 0,    /* returns 0 and a list of the table's rows */
	ENC_SIM_ENUM_FAIL = 1,    /* returns -1 and no list */
	ENC_SIM_ENUM_NO_LIST = 2  /* returns 0 and leaves the list NULL */
} ENC_SIM_ENUM_MODE;

/* Empties the table, the counters and the modes. Lists still held by the
 * caller stay valid and may still be freed. */
void enclosure_sim_reset(void);
/* Appends a row; the list order is the order of the rows. Returns its index,
 * or -1 when the table is full or a serial number is longer than 63 bytes. */
int enclosure_sim_add(const ENC_SIM_ENCLOSURE *pRow);
void enclosure_sim_set_enum_mode(ENC_SIM_ENUM_MODE mode);
/* The first n enumerations set listNotAllReady; a negative n means all. */
void enclosure_sim_set_not_ready(int n);

/* Enumerations made, and lists made but not yet freed. */
int enclosure_sim_enum_calls(void);
int enclosure_sim_lists_held(void);
/* Reads of row index's chassis (EEPROM) and module serial numbers. */
int enclosure_sim_chassis_reads(int index);
int enclosure_sim_module_reads(int index);
/* Calls that passed a record or list the stand-in did not hand out (or that
 * was already freed), or a buffer of the wrong size. */
int enclosure_sim_bad_calls(void);

#ifdef __cplusplus
}
#endif

#endif /* TAVO_ENCLOSURE_SIM_H */
