// vos-verify-update: checks a signed update directory before its own program
// is started. The upgrade service runs this installed copy: the program that
// an update carries cannot vouch for the update itself.
//
//   vos-verify-update [-k KEYDIR] UPDATE_DIR
//
// Exit status 0 when the manifest's signature is valid under one of the
// public keys in KEYDIR and the directory holds exactly the signed files;
// otherwise the status of the first problem (see update_sign.h and
// docs/vos-verify-update.8), with one line per problem on stderr.
#include <getopt.h>
#include <stdio.h>

#include <string>

#include "update_sign.h"

namespace {

void Usage(FILE *fp)
{
	fprintf(fp,
	        "Usage: vos-verify-update [-k KEYDIR] UPDATE_DIR\n"
	        "\n"
	        "Verifies the signed manifest of an unpacked VOS update.\n"
	        "  -k, --keys DIR   public keys (*.pub) to accept (default %s)\n"
	        "  -h, --help       this text\n"
	        "\n"
	        "Exit status: 0 verified, 1 bad command line, 2 no manifest (not signed),\n"
	        "3 bad or unknown signature, 4 a file changed, 5 a file missing, 6 a file not\n"
	        "listed, 7 not a regular file, 8 key directory unreadable, 9 no key installed,\n"
	        "10 the update or its manifest cannot be read.\n",
	        vos::kDefaultKeyDir);
}

} // namespace

int main(int argc, char **argv)
{
	static const struct option kLong[] = {
		{"keys", required_argument, nullptr, 'k'},
		{"help", no_argument, nullptr, 'h'},
		{nullptr, 0, nullptr, 0},
	};
	std::string keyDir = vos::kDefaultKeyDir;
	int c;
	while ((c = getopt_long(argc, argv, "k:h", kLong, nullptr)) != -1) {
		switch (c) {
		case 'k': keyDir = optarg; break;
		case 'h': Usage(stdout); return 0;
		default: Usage(stderr); return static_cast<int>(vos::VerifyStatus::kUsage);
		}
	}
	if (optind + 1 != argc || keyDir.empty()) {
		Usage(stderr);
		return static_cast<int>(vos::VerifyStatus::kUsage);
	}
	const std::string updateDir = argv[optind];

	const vos::VerifyReport report = vos::VerifyUpdate(keyDir, updateDir);
	for (const std::string &line : report.warnings)
		fprintf(stderr, "vos-verify-update: %s\n", line.c_str());
	for (const std::string &line : report.problems)
		fprintf(stderr, "vos-verify-update: %s\n", line.c_str());
	if (report.status != vos::VerifyStatus::kOk) {
		fprintf(stderr, "vos-verify-update: %s: refused\n", updateDir.c_str());
		return static_cast<int>(report.status);
	}
	printf("vos-verify-update: %s: verified: %zu files, %llu bytes, for %s %s, signed with key %s (%s)\n",
	       updateDir.c_str(), report.manifest.entries.size(), report.llBytes, report.manifest.unique.c_str(),
	       report.manifest.version.c_str(), report.keyId.c_str(), report.keyFile.c_str());
	return 0;
}
