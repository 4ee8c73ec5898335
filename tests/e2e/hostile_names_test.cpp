// End to end: whole updates whose update directory, target volume (-v) or
// both carry names built to break a command line: a blank, quotes that
// would close a quoted word, "$(...)", backquotes, ";" and newlines, each
// with a command behind it. That command is a stand-in that records its
// calls, so its record proves whether any of them ran. Each run must end as
// the same run with plain names does, or fail cleanly (its failure line in
// the update log, the boot lock's counter back at 0, nothing left mounted).
// ctest tries the name that carries every character at once; VOS_CAMPAIGN_FULL=1
// (make hostile) tries each one on its own as well.
#include <gtest/gtest.h>

#include "campaign_fixture.h"

using namespace vos::e2e;
using vos::sim::Appliance;
using vos::sim::RunResult;

namespace {

const std::string kIntruder = "/usr/bin/vos-intruder";

struct Name {
	const char *what;
	std::string leaf; // a directory name on /volume1
};

const std::vector<Name> &Names()
{
	static const std::vector<Name> names = {
		{"every character", "a b'c\"d$(vos-intruder dollar)`vos-intruder backquote`;vos-intruder semicolon;\n"
				    "vos-intruder newline\n' ;vos-intruder quote; '\" ;vos-intruder dquote; \""},
		{"blank", "up date"},
		{"single quote", "up' ;vos-intruder single; 'date"},
		{"double quote", "up\" ;vos-intruder double; \"date"},
		{"command substitution", "up$(vos-intruder dollar)date"},
		{"backquote", "up`vos-intruder backquote`date"},
		{"semicolon", "up;vos-intruder semicolon;date"},
		{"newline", "up\nvos-intruder newline\ndate"},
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

// Runs the update with leaf as the hostile part of the names where asked.
RunResult RunWithNames(const std::string &upd, Where where, const std::string &leaf)
{
	const std::string updateDir = where == Where::TargetVolume ? kUpdateDir : "/volume1/" + leaf + "/@autoupdate";
	const std::string target = where == Where::UpdateDir ? "/volume1" : "/volume1/" + leaf;
	Appliance a("x86-raid");
	a.Tool(kIntruder, 0);
	a.File(target + "/.keep", "");
	a.Put(upd, updateDir);
	return a.Exec({updateDir + "/updater", "-v", target}, updateDir);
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
	std::vector<Job> list;
	for (Where w : {Where::UpdateDir, Where::TargetVolume, Where::Both}) {
		list.push_back({w, nullptr});
		for (const Name &n : Names()) {
			list.push_back({w, &n});
			if (!CampaignFull())
				break;
		}
	}
	std::vector<std::function<RunResult()>> jobs;
	for (const Job &j : list)
		jobs.push_back([&upd, j] { return RunWithNames(upd, j.where, j.name ? j.name->leaf : "plain"); });
	std::vector<RunResult> runs = RunAll(jobs);

	std::map<Where, int> plainStatus;
	int tried = 0, same = 0, cleanFailures = 0;
	for (size_t i = 0; i < runs.size(); ++i) {
		const RunResult &r = runs[i];
		const Job &j = list[i];
		SCOPED_TRACE(std::string(WhereText(j.where)) + ": " + (j.name ? j.name->what : "plain"));
		EXPECT_TRUE(r.Calls(kIntruder).empty()) << "a command hidden in a name ran";
		EXPECT_EQ(r.InstallCount(), 0) << r.InstallHistory();
		EXPECT_EQ(r.Mounts().find("/tmp/bootmnt"), std::string::npos);
		ASSERT_FALSE(r.UpdateLog().empty()) << r.Errors();
		if (!j.name) {
			// Plain names: a whole update.
			EXPECT_EQ(r.ExitStatus(), 0) << r.Errors();
			EXPECT_EQ(r.DeviceFile("tavoboot2", "zImage").value_or(""), kernel);
			plainStatus[j.where] = r.ExitStatus();
			continue;
		}
		++tried;
		if (r.ExitStatus() == plainStatus[j.where]) {
			++same;
			EXPECT_EQ(r.DeviceFile("tavoboot2", "zImage").value_or(""), kernel);
			EXPECT_NE(r.UpdateLog().back().find("Congratulations"), std::string::npos) << r.UpdateLog().back();
		} else {
			++cleanFailures;
			EXPECT_NE(r.ExitStatus(), 0);
			EXPECT_NE(r.UpdateLog().back().find("Failed to accomplish the update!"), std::string::npos)
				<< r.UpdateLog().back();
		}
		printf("hostile %-16s %-22s exit %d\n", WhereText(j.where), j.name->what, r.ExitStatus());
	}
	printf("hostile names: %d runs, %d ended as with plain names, %d failed cleanly\n", tried, same,
	       cleanFailures);
}

} // namespace
