// End to end: whole updates whose update directory, target volume (-v) or
// both carry names built to break a command line: a blank, quotes that
// would close a quoted word, "$(...)", backquotes, ";" and newlines, each
// with a command behind it. That command is a stand-in that records its
// calls, so its record proves whether any of them ran. Each name is run on
// its own, and the names stay within the 31 characters the target volume
// keeps, so every payload arrives whole. A name that the program quotes
// right changes nothing: each run must end exactly as the run with plain
// names in the same place (same exit status; after a success the new
// kernel and the Congratulations line), with the boot lock's counter back at
// 0 and nothing left mounted.
// ctest runs each name once, in one of the three places in turn;
// VOS_CAMPAIGN_FULL=1 (make hostile) runs every name in every place. A
// planted program that quotes without escaping shows the check fails.
#include <gtest/gtest.h>

#include "campaign_fixture.h"

using namespace vos::e2e;
using vos::sim::Appliance;
using vos::sim::RunResult;

namespace {

// Short, so that a target volume with a payload stays within 31 characters.
const std::string kIntruder = "/usr/bin/vq";
// The longest target volume the program keeps whole.
constexpr size_t kTargetMax = 31;

struct Name {
	const char *what;
	std::string leaf; // a directory name on /volume1
};

const std::vector<Name> &Names()
{
	static const std::vector<Name> names = {
		{"every character", "b 'c\"$(vq)`vq`;vq\nvq"},
		{"blank", "up date"},
		{"single quote", "u' ;vq s; 'd"},
		{"double quote", "u\" ;vq d; \"d"},
		{"command substitution", "u$(vq c)d"},
		{"backquote", "u`vq b`d"},
		{"semicolon", "u;vq s;d"},
		{"newline", "u\nvq n\nd"},
	};
	return names;
}

enum class Where { UpdateDir, TargetVolume, Both };

const char *WhereText(Where w)
{
	switch (w) {
	case Where::UpdateDir:
		return "update directory";
	case Where::TargetVolume:
		return "target volume";
	case Where::Both:
		return "both";
	}
	return "";
}

// Runs the update with leaf as the hostile part of the names where asked;
// program, when given, is started instead of the update's own updater (it
// runs from the update directory).
RunResult RunWithNames(const std::string &upd, Where where, const std::string &leaf, const std::string &program = "")
{
	const std::string updateDir = where == Where::TargetVolume ? kUpdateDir : "/volume1/" + leaf + "/@autoupdate";
	const std::string target = where == Where::UpdateDir ? "/volume1" : "/volume1/" + leaf;
	Appliance a("x86-raid");
	a.Tool(kIntruder, 0);
	a.File(target + "/.keep", "");
	a.Put(upd, updateDir);
	std::string cmd = updateDir + "/updater";
	if (!program.empty()) {
		a.File("/usr/local/sbin/vos-planted", program, 0755);
		cmd = "/usr/local/sbin/vos-planted";
	}
	return a.Exec({cmd, "-v", target}, updateDir);
}

// What a run with a hostile name did that the run with the plain name in the
// same place did not; empty when it ended the same way.
std::string HostileBroken(const RunResult &r, int plainStatus, const std::string &kernel)
{
	std::string broken;
	auto add = [&broken](const std::string &s) { broken += (broken.empty() ? "" : "; ") + s; };
	if (!r.Calls(kIntruder).empty())
		add("a command hidden in a name ran");
	if (r.InstallCount() != 0)
		add("install counter " + r.InstallHistory());
	if (r.Mounts().find("/tmp/bootmnt") != std::string::npos)
		add("boot partition left mounted");
	if (r.ExitStatus() != plainStatus)
		add("exit " + std::to_string(r.ExitStatus()) + " where the plain name gives " + std::to_string(plainStatus));
	const std::vector<std::string> log = r.UpdateLog();
	const std::string last = log.empty() ? "" : log.back();
	if (plainStatus == 0) {
		if (r.DeviceFile("tavoboot2", "zImage").value_or("") != kernel)
			add("the new kernel is not on the boot partition");
		if (last.find("Congratulations") == std::string::npos)
			add("last log line [" + last + "]");
	} else if (last.find("Failed to accomplish the update! (errno = " + std::to_string(plainStatus) + ")") ==
		   std::string::npos) {
		add("last log line [" + last + "]");
	}
	return broken;
}

TEST(HostileNames, NoCommandRunsFromANameAndTheUpdateEndsAsForPlainNames)
{
	TempDir tmp;
	const std::string upd = BuildUpdate(tmp);
	ASSERT_FALSE(upd.empty());
	const std::string kernel = ReadFile(upd + "/zImage");

	struct Job {
		Where where;
		const Name *name; // null: the plain name
	};
	const Where places[] = {Where::UpdateDir, Where::TargetVolume, Where::Both};
	std::vector<Job> list;
	for (Where w : places)
		list.push_back({w, nullptr});
	for (size_t i = 0; i < Names().size(); ++i)
		for (size_t k = 0; k < 3; ++k)
			if (CampaignFull() || k == i % 3)
				list.push_back({places[k], &Names()[i]});
	for (const Name &n : Names())
		ASSERT_LE(("/volume1/" + n.leaf).size(), kTargetMax) << n.what;
	std::vector<std::function<RunResult()>> jobs;
	for (const Job &j : list)
		jobs.push_back([&upd, j] { return RunWithNames(upd, j.where, j.name ? j.name->leaf : "plain"); });
	std::vector<RunResult> runs = RunAll(jobs);

	std::map<Where, int> plainStatus;
	int tried = 0, violations = 0;
	for (size_t i = 0; i < runs.size(); ++i) {
		const RunResult &r = runs[i];
		const Job &j = list[i];
		SCOPED_TRACE(std::string(WhereText(j.where)) + ": " + (j.name ? j.name->what : "plain"));
		ASSERT_FALSE(r.UpdateLog().empty()) << r.Errors();
		if (!j.name) {
			// Plain names: a whole update.
			EXPECT_EQ(HostileBroken(r, 0, kernel), "") << r.Errors();
			plainStatus[j.where] = r.ExitStatus();
			continue;
		}
		++tried;
		const std::string broken = HostileBroken(r, plainStatus[j.where], kernel);
		EXPECT_EQ(broken, "");
		violations += !broken.empty();
		printf("hostile %-16s %-22s exit %d%s\n", WhereText(j.where), j.name->what, r.ExitStatus(),
		       broken.empty() ? "" : " VIOLATION");
	}
	printf("hostile names: %d runs, %d ended unlike the plain name\n", tried, violations);
}

// A program that puts the update directory into a command line wrapped in
// quotes without escaping the quotes inside: the check must fail it, both
// where a hidden command runs and where the line only breaks.
TEST(HostileNames, CheckFailsAProgramThatQuotesWithoutEscaping)
{
	TempDir tmp;
	const std::string upd = BuildUpdate(tmp);
	ASSERT_FALSE(upd.empty());
	const std::string kernel = ReadFile(upd + "/zImage");
	const std::string planted = "#!/bin/sh\nsh -c \"ls '$PWD' >/dev/null\" || exit 15\nexec \"$PWD/updater\" \"$@\"\n";
	const std::vector<std::pair<const Name *, bool>> cases = {
		{nullptr, false}, {&Names()[2], true}, {&Names()[0], true}};
	std::vector<std::function<RunResult()>> jobs;
	for (const auto &c : cases)
		jobs.push_back([&, c] { return RunWithNames(upd, Where::UpdateDir, c.first ? c.first->leaf : "plain", planted); });
	std::vector<RunResult> runs = RunAll(jobs);
	for (size_t i = 0; i < runs.size(); ++i) {
		SCOPED_TRACE(cases[i].first ? cases[i].first->what : "plain");
		const std::string broken = HostileBroken(runs[i], 0, kernel);
		EXPECT_EQ(!broken.empty(), cases[i].second) << broken << runs[i].Errors();
		printf("planted unescaped quotes, %s: %s\n", cases[i].first ? cases[i].first->what : "plain",
		       broken.empty() ? "ended as the plain name" : broken.c_str());
	}
}

} // namespace
