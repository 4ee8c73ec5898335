/*
 * A C program built only from an installed tree: klibc.h and libklibc.a found
 * through `pkg-config klibc`. It writes and reads back a key-value file in the
 * directory given as its argument, checks the error record of a failed read
 * and upper-cases a UTF-8 text, which needs ICU through the same link line.
 * Exit status 0 when every step gives the documented answer.
 */
#include <stdio.h>
#include <string.h>

#include <klibc.h>

static int failed(const char *what)
{
	fprintf(stderr, "klibc_consumer: %s\n", what);
	return 1;
}

int main(int argc, char **argv)
{
	if (argc != 2)
		return failed("usage: klibc_consumer DIR");

	char path[512];
	snprintf(path, sizeof(path), "%s/consumer.conf", argv[1]);
	if (KLIBCFileSetKeyValue(path, "unique", "tavology_x86_heron8p", NULL) != 1)
		return failed("set key value");

	char value[64] = "";
	if (KLIBCFileGetKeyValue(path, "unique", value, sizeof(value), 0) != (int)strlen("tavology_x86_heron8p") + 1 ||
	    strcmp(value, "tavology_x86_heron8p") != 0)
		return failed("get key value");

	snprintf(path, sizeof(path), "%s/missing.conf", argv[1]);
	if (KLIBCFileGetKeyValue(path, "unique", value, sizeof(value), 0) != -1 || KLIBCErrGet() != KERR_OPEN)
		return failed("missing file: want -1 with KERR_OPEN");

	char upper[32];
	/* "straße" upper-cases to "STRASSE" under full case mapping. */
	if (KLIBCUnicodeUtf8StrUpper("stra\xc3\x9f" "e", upper, sizeof(upper)) != 7 || strcmp(upper, "STRASSE") != 0)
		return failed("UTF-8 upper-casing");

	puts("klibc_consumer: ok");
	return 0;
}
