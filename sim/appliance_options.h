// The command line of vos-appliance and the scenario it asks for.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "scenario.h"

namespace vos::launcher {

struct Options {
	std::string preset;
	std::vector<std::string> scenario_files;
	std::vector<std::string> fragments;
	std::string out_dir;
	std::vector<std::pair<std::string, std::string>> puts; // host path, appliance path
	std::vector<std::string> exports;
	std::string cwd = "/";
	int timeout_s = 600;
	bool print_scenario = false;
	bool quiet = false;
	std::vector<std::string> argv;
};

// Parses the command line; prints the usage and exits (0 for --help, 2 for a
// bad option or a missing command) when there is nothing to run.
Options ParseOptions(int argc, char **argv);

// The preset, the scenario files and the JSON fragments merged in that
// order, resolved; an empty Json and *err set when one cannot be read.
vos::sim::Json BuildScenario(const Options &o, std::string *err);

} // namespace vos::launcher
