// vos-appliance: runs one command inside a throwaway simulated appliance.
// The launcher (appliance_launcher.h) says how; appliance_options.h lists the
// command line.

#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include "appliance_fs.h"
#include "appliance_launcher.h"
#include "appliance_options.h"

namespace fs = std::filesystem;
using namespace vos::launcher;
using vos::sim::Json;

int main(int argc, char **argv)
{
	Options o = ParseOptions(argc, argv);
	// A relative program path means the caller's directory, not the
	// appliance's working directory.
	if (!o.argv.empty() && o.argv[0].find('/') != std::string::npos && o.argv[0][0] != '/')
		o.argv[0] = fs::absolute(o.argv[0]).string();
	std::string err;
	Json scn = BuildScenario(o, &err);
	if (!scn) {
		fprintf(stderr, "vos-appliance: %s\n", err.c_str());
		return kLauncherFailure;
	}
	if (o.print_scenario) {
		puts(json_object_to_json_string_ext(scn.get(), JSON_C_TO_STRING_PRETTY | JSON_C_TO_STRING_NOSLASHESCAPE));
		return 0;
	}
	if (geteuid() != 0) {
		fprintf(stderr, "vos-appliance: must run as root (namespaces, loop devices, mounts)\n");
		return kLauncherFailure;
	}
	return Launch(o, scn.get());
}
