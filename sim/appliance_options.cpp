// The command line of vos-appliance (appliance_options.h).
#include "appliance_options.h"

#include <getopt.h>

#include <cstdio>
#include <cstdlib>

namespace vos::launcher {
namespace {

// Preset given to ResolveScenario when neither -p nor any scenario file or fragment sets "preset";
// the usage text repeats this name, so the two change together.
constexpr const char kDefaultPreset[] = "x86-raid";

// ParseOptions sends this text to stdout for --help and to stderr for usage errors, and exits
// after either.
void Usage(FILE *to)
{
	fputs("usage: vos-appliance [options] [--] command [argument...]\n"
	      "Runs the command inside a throwaway simulated appliance and exits with its status\n"
	      "(128 + signal when it was killed, 125 when the appliance could not be built).\n"
	      "  -p, --preset NAME      start from this preset (default x86-raid)\n"
	      "  -s, --scenario FILE    merge this JSON scenario file (repeatable)\n"
	      "  -j, --json TEXT        merge this JSON fragment (repeatable, after the files)\n"
	      "  -o, --out DIR          write the run's records into DIR (kept)\n"
	      "  -P, --put HOST=PATH    copy a host file or directory into the appliance\n"
	      "  -e, --export PATH      copy this appliance path into DIR/files after the run; the\n"
	      "                         updater's /tmp/update.progress, /tmp/update.message,\n"
	      "                         /var/log/tavoupdate.log and /tmp/customized_reason always are\n"
	      "  -C, --cwd DIR          working directory of the command (default /)\n"
	      "  -t, --timeout SECONDS  kill the command after this long (default 600)\n"
	      "  -q, --quiet            no closing line on standard error\n"
	      "      --print-scenario   print the resolved scenario and exit\n"
	      "At the end one line on standard error gives the command's end (exit N, signal N,\n"
	      "timeout) and where the records are (DIR of -o; without -o they are not kept).\n",
	      to);
}

} // namespace

Options ParseOptions(int argc, char **argv)
{
	// --print-scenario has no short letter, so its val is 1, which getopt_long returns as is and
	// case 1 catches; the null entry ends the table.
	static const option kLong[] = {
		{"preset", required_argument, nullptr, 'p'}, {"scenario", required_argument, nullptr, 's'},
		{"json", required_argument, nullptr, 'j'},   {"out", required_argument, nullptr, 'o'},
		{"put", required_argument, nullptr, 'P'},    {"export", required_argument, nullptr, 'e'},
		{"cwd", required_argument, nullptr, 'C'},    {"timeout", required_argument, nullptr, 't'},
		{"print-scenario", no_argument, nullptr, 1}, {"help", no_argument, nullptr, 'h'},
		{"quiet", no_argument, nullptr, 'q'},
		{nullptr, 0, nullptr, 0},
	};
	Options o;
	int c;
	// '+': stop at the first non-option, the command's own options follow.
	while ((c = getopt_long(argc, argv, "+p:s:j:o:P:e:C:t:qh", kLong, nullptr)) != -1) {
		switch (c) {
		case 'p': o.preset = optarg; break;
		case 's': o.scenario_files.push_back(optarg); break;
		case 'j': o.fragments.push_back(optarg); break;
		case 'o': o.out_dir = optarg; break;
		case 'P': {
			std::string arg = optarg;
			size_t eq = arg.find('=');
			// Accepts only a non-empty HOST and a path starting with '/': "a=/b" passes with eq 1,
			// while "=/b" (eq 0), "a=" (nothing after '=') and "a=b" (not absolute) exit with
			// status 2.
			if (eq == std::string::npos || eq == 0 || eq + 1 >= arg.size() || arg[eq + 1] != '/') {
				fprintf(stderr, "vos-appliance: --put wants HOST=/ABSOLUTE/PATH, got '%s'\n", optarg);
				exit(2);
			}
			// Splits at the first '=', so HOST cannot contain '=' while the appliance path may,
			// e.g. "a=/b=c" gives "a" and "/b=c".
			o.puts.emplace_back(arg.substr(0, eq), arg.substr(eq + 1));
			break;
		}
		case 'e': o.exports.push_back(optarg); break;
		case 'C': o.cwd = optarg; break;
		// atoi takes the leading digits; text that does not start with a number yields 0.
		case 't': o.timeout_s = atoi(optarg); break;
		case 1: o.print_scenario = true; break;
		case 'q': o.quiet = true; break;
		case 'h': Usage(stdout); exit(0);
		default: Usage(stderr); exit(2);
		}
	}
	// Everything from optind on is the command and its own arguments, since '+' stopped option
	// parsing at the first non-option or after "--".
	for (int i = optind; i < argc; ++i)
		o.argv.emplace_back(argv[i]);
	// --print-scenario needs no command; any other run without one is a usage error.
	if (o.argv.empty() && !o.print_scenario) {
		Usage(stderr);
		exit(2);
	}
	return o;
}

vos::sim::Json BuildScenario(const Options &o, std::string *err)
{
	// Starts from an empty object; each source must be a JSON object and is merged over what came
	// before, so later keys win and nested objects combine.
	vos::sim::Json doc(json_object_new_object());
	for (const auto &file : o.scenario_files) {
		vos::sim::Json part(json_object_from_file(file.c_str()));
		if (!part || !json_object_is_type(part.get(), json_type_object)) {
			*err = "cannot read scenario " + file + ": " + json_util_get_last_err();
			return {};
		}
		vos::sim::MergeInto(doc.get(), part.get());
	}
	for (const auto &text : o.fragments) {
		vos::sim::Json part(json_tokener_parse(text.c_str()));
		if (!part || !json_object_is_type(part.get(), json_type_object)) {
			*err = "--json wants a JSON object, got: " + text;
			return {};
		}
		vos::sim::MergeInto(doc.get(), part.get());
	}
	// -p is applied last and overwrites any "preset" a file or fragment set; without it the
	// documents' own "preset", or else kDefaultPreset, decides.
	if (!o.preset.empty())
		json_object_object_add(doc.get(), "preset", json_object_new_string(o.preset.c_str()));
	// A document carrying "complete": true comes back as a copy and no preset is loaded.
	return vos::sim::ResolveScenario(doc.get(), kDefaultPreset, err);
}

} // namespace vos::launcher
