/*
 * Links the shipped cache object (lib/baycache.o) from C with the core
 * library and the enclosure library (its stand-in here), and calls it the way
 * a C program of the appliance does.
 *
 * Without arguments it makes only calls that write no file, so it can run on
 * any machine. With "--rebuild" (inside the simulated appliance, where /tmp
 * belongs to the test) it also rebuilds "/tmp/enc_sn_cache" and checks its
 * contents.
 */
#include <stdio.h>
#include <string.h>

#include "baycache.h"
#include "enclosure_sim.h"

static int failures;

#define CHECK(cond)                                                         \
	do {                                                                \
		if (!(cond)) {                                              \
			fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, \
				__LINE__, #cond);                           \
			++failures;                                         \
		}                                                           \
	} while (0)

static void CheckWithoutFiles(void)
{
	ENC_SIM_ENCLOSURE row;
	memset(&row, 0, sizeof(row));
	row.unique = 0x5001;
	row.szChassisSn = "CHASSIS1";
	row.szModuleSn = "MODULE1";
	row.moduleFailures = ENC_SIM_ALWAYS_FAIL;
	enclosure_sim_reset();
	CHECK(enclosure_sim_add(&row) == 0);

	ENCLOSURE_LIST *pList = NULL;
	BOOL blLinkValid = 0;
	CHECK(TAVOEnclosureEnumByValidLink(&pList, &blLinkValid) == 0);
	CHECK(pList != NULL);
	if (!pList)
		return;

	/* An unknown kind is refused before anything is read. */
	CHECK(TAVOEnclosureSetSnToCache(pList->pEnclosure, TAVO_UNKNOWN_SN) == -1);
	CHECK(enclosure_sim_chassis_reads(0) == 0 && enclosure_sim_module_reads(0) == 0);
	/* A module serial number that never reads: eleven reads, then -1 and no
	 * file written. */
	CHECK(TAVOEnclosureSetSnToCache(pList->pEnclosure, TAVO_MODULE_SN) == -1);
	CHECK(enclosure_sim_module_reads(0) == 11);

	TAVOEnclosureListFree(pList);
	CHECK(enclosure_sim_lists_held() == 0);
	CHECK(enclosure_sim_bad_calls() == 0);
}

static void CheckRebuild(void)
{
	static const char kExpected[] = "a1b2_chassis_sn=CHASSIS-A\n"
					"a1b2_module_sn=MODULE-A\n";
	ENC_SIM_ENCLOSURE internal, external;
	memset(&internal, 0, sizeof(internal));
	memset(&external, 0, sizeof(external));
	internal.unique = 0x1;
	internal.isInternal = 1;
	internal.szChassisSn = "HEAD";
	internal.szModuleSn = "HEAD-MODULE";
	external.unique = 0xA1B2;
	external.szChassisSn = "CHASSIS-A";
	external.szModuleSn = "MODULE-A";
	enclosure_sim_reset();
	CHECK(enclosure_sim_add(&internal) == 0);
	CHECK(enclosure_sim_add(&external) == 1);

	TAVOEnclosureSnCacheUpdate();

	char buf[256];
	size_t cb = 0;
	FILE *fp = fopen("/tmp/enc_sn_cache", "r");
	CHECK(fp != NULL);
	if (fp) {
		cb = fread(buf, 1, sizeof(buf) - 1, fp);
		fclose(fp);
	}
	buf[cb] = '\0';
	CHECK(strcmp(buf, kExpected) == 0);
	if (strcmp(buf, kExpected) != 0)
		fprintf(stderr, "cache holds:\n%s", buf);
	CHECK(enclosure_sim_lists_held() == 0);
	CHECK(enclosure_sim_bad_calls() == 0);
}

int main(int argc, char **argv)
{
	CheckWithoutFiles();
	if (argc > 1 && strcmp(argv[1], "--rebuild") == 0)
		CheckRebuild();
	if (failures)
		fprintf(stderr, "%d check(s) failed\n", failures);
	return failures ? 1 : 0;
}
