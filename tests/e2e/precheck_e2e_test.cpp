// The pre-update checks end to end: "updater -p" run from an update directory
// inside throwaway appliances, checked through its exit status, the verdict
// file "/tmp/customized_reason" it leaves for the user interface, its syslog
// lines and the calls the package tool stand-in recorded.
//
// The texts are the English ones the build ships beside the program; the
// expected reasons are put together here from that file, so the tests hold
// whatever the wording.
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "update_fixture.h"
#include "testbed.h"

namespace {

namespace fs = std::filesystem;
using vos::e2e::kUpdateDir;
using vos::e2e::kUpdater;
using vos::e2e::ReadFile;
using vos::e2e::TempDir;
using vos::e2e::WriteFile;
using vos::sim::Appliance;
using vos::sim::RunResult;

constexpr const char kVerdict[] = "/tmp/customized_reason";
constexpr const char kPackageTool[] = "/usr/tavo/bin/tavopkg";
constexpr const char kCccForceFlag[] = "/tmp/.ccc.force.incompatible.upgrade";
constexpr const char kLdapConfig[] = "/usr/tavo/etc/tavoservice.d/ldap-server.cfg";
constexpr const char kLdapEnabled[] = R"({"auto_start":"yes","init_job_map":{"upstart":["ldap-server"]}})";
constexpr const char kLdapDisabled[] = R"({"auto_start":"no","init_job_map":{"upstart":["ldap-server"]}})";
constexpr const char kOldVerdict[] = "can_continue=no\nreason=from an earlier run\n";
constexpr int kInform = 62;

std::string ShippedStringsPath()
{
	return (fs::path(vos::sim::UpdaterPath()).parent_path() / "texts" / "enu" / "strings").string();
}

// The texts of a strings file by key (key="value" lines).
std::map<std::string, std::string> Texts(const std::string &path = ShippedStringsPath())
{
	std::map<std::string, std::string> texts;
	std::istringstream in(ReadFile(path));
	std::string line;
	while (std::getline(in, line)) {
		size_t eq = line.find('=');
		if (line.empty() || line[0] == '#' || eq == std::string::npos)
			continue;
		std::string value = line.substr(eq + 1);
		if (value.size() >= 2 && value.front() == '"' && value.back() == '"')
			value = value.substr(1, value.size() - 2);
		texts[line.substr(0, eq)] = value;
	}
	return texts;
}

// The text of key with its "%s" replaced by value.
std::string Filled(const std::string &key, const std::string &value)
{
	std::string text = Texts().at(key);
	size_t at = text.find("%s");
	return at == std::string::npos ? text : text.replace(at, 2, value);
}

std::string Text(const std::string &key) { return Texts().at(key); }

struct Verdict {
	std::string canContinue;
	std::string reason;
	bool operator==(const Verdict &) const = default;
};

std::ostream &operator<<(std::ostream &os, const Verdict &v)
{
	return os << "{can_continue=" << v.canContinue << ", reason=" << v.reason << "}";
}

// The verdict file as the user interface reads it; nothing when absent.
// Every line must be one of the two keys, each key once.
std::optional<Verdict> ReadVerdict(const RunResult &r)
{
	std::optional<std::string> text = r.File(kVerdict);
	if (!text)
		return std::nullopt;
	Verdict v;
	std::map<std::string, int> seen;
	std::istringstream in(*text);
	std::string line;
	while (std::getline(in, line)) {
		size_t eq = line.find('=');
		std::string key = line.substr(0, eq);
		std::string value = eq == std::string::npos ? "" : line.substr(eq + 1);
		++seen[key];
		if (key == "can_continue")
			v.canContinue = value;
		else if (key == "reason")
			v.reason = value;
		else
			v.canContinue = "<unexpected line: " + line + ">";
	}
	if (seen["can_continue"] != 1 || seen["reason"] != 1)
		v.canContinue = "<malformed: " + *text + ">";
	return v;
}

Verdict Blocked(const std::string &reason) { return {"no", reason}; }
Verdict Informed(const std::string &reason) { return {"yes", reason}; }

// An update directory on the host: VERSION and the shipped texts, as the
// upgrade service unpacks them next to the program.
class UpdateDir {
public:
	explicit UpdateDir(const std::string &packageExtractKb = "1000")
	{
		WriteFile(dir() + "/VERSION", "unique=\"tavology_x86_heron8p\"\nmajorversion=\"7\"\nminorversion=\"2\"\n"
					      "buildphase=\"0\"\nbuildnumber=\"25100\"\nextractsize=\"1000\"\n"
					      "packageextractsize=\"" +
						      packageExtractKb +
						      "\"\nindexdbextractsize=\"0\"\ntavohdpackimgextractsize=\"0\"\n");
		WriteFile(dir() + "/texts/enu/strings", ReadFile(ShippedStringsPath()));
	}
	const std::string &dir() const { return tmp_.path(); }

private:
	TempDir tmp_;
};

// Runs "updater -p" with more options from the update directory.
RunResult RunPrecheck(Appliance &a, const UpdateDir &upd, const std::vector<std::string> &args = {})
{
	a.PutUpdate(upd.dir(), kUpdateDir);
	std::vector<std::string> argv = {kUpdater, "-p"};
	argv.insert(argv.end(), args.begin(), args.end());
	return a.Exec(argv, kUpdateDir);
}

// The package tool answers "installed" (0) for these identifiers only.
void InstalledPackages(Appliance &a, const std::vector<std::string> &ids)
{
	std::string rules;
	for (const std::string &id : ids)
		rules += R"({"args": ["version", ")" + id + R"("], "exit": 0},)";
	a.Merge(R"({"tools": {"/usr/tavo/bin/tavopkg": {"rules": [)" + rules + R"({"exit": 1}]}}})");
}

// The cluster tool of the vm-cluster preset, with the answer to the question
// whether every guest has stopped (0 yes, 1 cluster unhealthy, 2 guests run).
void ClusterAnswers(Appliance &a, int nStopAnswer)
{
	a.Merge(R"({"tools": {"/var/packages/Hypervane/target/bin/tavoccctool": {"rules": [
		{"args": ["--cluster-size"], "exit": 3},
		{"args": ["--is-all-vm-stop-in-cluster"], "exit": )" +
		std::to_string(nStopAnswer) + R"(},
		{"exit": 0}]}}})");
}

std::vector<std::string> PackageToolQueries(const RunResult &r)
{
	std::vector<std::string> ids;
	for (const vos::sim::ToolCall &c : r.Calls(kPackageTool))
		ids.push_back(c.argv.size() == 3 && c.argv[1] == "version" ? c.argv[2] : "<bad call>");
	return ids;
}

// ------------------------------------------------------------ start of a run

TEST(Precheck, PassiveHighAvailabilityNodeAnswersZeroAndTouchesNothing)
{
	// Disaster recovery would block on any other node: the passive node
	// does not even look.
	struct Case {
		const char *what;
		bool bActive;
		int status;
		std::optional<std::string> verdictText;
	};
	const Case cases[] = {
		{"passive node", false, 0, kOldVerdict},
		{"active node", true, kInform, "can_continue=no\nreason=" + Text("block_new_vos_dr_desc") + "<br>\n"},
	};
	UpdateDir upd;
	for (const Case &c : cases) {
		Appliance a("ha-active");
		if (!c.bActive)
			a.Merge(R"({"files": {"/tmp/ha_role_active": null}})");
		a.Set("/settings/runsystemdr", "yes").File(kVerdict, kOldVerdict);
		RunResult r = RunPrecheck(a, upd);
		EXPECT_EQ(c.status, r.ExitStatus()) << c.what << "\n" << r.Errors();
		EXPECT_EQ(c.verdictText, r.File(kVerdict)) << c.what;
		EXPECT_EQ(!c.bActive, PackageToolQueries(r).empty()) << c.what;
	}
}

TEST(Precheck, StringsFileThatCannotBeFoundEndsWith62AndNoVerdict)
{
	struct Case {
		const char *what;
		std::vector<std::string> args;
		std::string stringsPath; // as logged
	};
	// "../x" would name "<update>/x/strings", which exists: a language
	// code never leads out of the texts directory.
	const Case cases[] = {
		{"language without texts", {"-l", "xyz"}, kUpdateDir + "/texts/xyz/strings"},
		{"language code with a path", {"-l", "../x"}, kUpdateDir + "/texts/../x/strings"},
	};
	UpdateDir upd;
	WriteFile(upd.dir() + "/x/strings", ReadFile(ShippedStringsPath()));
	for (const Case &c : cases) {
		Appliance a;
		a.File(kVerdict, kOldVerdict);
		RunResult r = RunPrecheck(a, upd, c.args);
		EXPECT_EQ(kInform, r.ExitStatus()) << c.what << "\n" << r.Errors();
		EXPECT_EQ(std::nullopt, r.File(kVerdict)) << c.what << ": the old verdict is deleted, no new one";
		EXPECT_TRUE(r.SyslogHas("Failed to get strings! " + c.stringsPath + "[", "err")) << c.what;
	}

	// The same update answers normally in its own language.
	Appliance a;
	RunResult r = RunPrecheck(a, upd, {"-l", "enu"});
	EXPECT_EQ(0, r.ExitStatus()) << r.Errors();
	EXPECT_EQ(Informed(""), ReadVerdict(r));
}

// ------------------------------------------------------------- hard checks

TEST(Precheck, VirtualMachineClusterThatIsNotReadyBlocks)
{
	struct Case {
		int nStopAnswer;
		int status;
		Verdict verdict;
		std::string logged;
	};
	// The force flag makes the new version incompatible with the cluster,
	// so the hard check asks about the guests and the soft check informs.
	const Case cases[] = {
		{1, kInform, Blocked(Text("hvn_incompatible_upgrade_suggest")), "hvn related check fail 1."},
		{2, kInform, Blocked(Text("hvn_incompatible_upgrade_suggest")), "hvn related check fail 2."},
		{0, kInform, Informed(Text("hvn_will_enter_incompatible_after_update_desc") + "<br>"),
		 "Inform user or block update flow"},
		// An answer the check does not know: logged, and the run goes on.
		{7, kInform, Informed(Text("hvn_will_enter_incompatible_after_update_desc") + "<br>"),
		 "Unknown error -1 when precheck"},
	};
	UpdateDir upd;
	for (const Case &c : cases) {
		Appliance a("vm-cluster");
		a.File(kCccForceFlag, "");
		ClusterAnswers(a, c.nStopAnswer);
		RunResult r = RunPrecheck(a, upd);
		EXPECT_EQ(c.status, r.ExitStatus()) << c.nStopAnswer << "\n" << r.Errors();
		EXPECT_EQ(c.verdict, ReadVerdict(r)) << c.nStopAnswer;
		EXPECT_TRUE(r.SyslogHas(c.logged, "err")) << c.nStopAnswer;
	}
}

TEST(Precheck, OldSystemsAreSentToAnIntermediateRelease)
{
	struct Case {
		const char *build;
		const char *major;
		const char *minor;
		const char *osName; // platform key, nullptr for none
		int status;
		std::optional<Verdict> verdict;
		std::string logged;
	};
	const Case cases[] = {
		{"7320", "6", "2", "TavoOS", kInform, Blocked(Filled("not_enough_version", "TavoOS 6.0-7321")),
		 "orgVOSVersion=602"},
		{"5000", "6", "0", nullptr, kInform, Blocked(Filled("not_enough_version", "VOS 5.2-5565")),
		 "orgVOSVersion=600"},
		{"4000", "4", "2", nullptr, kInform, Blocked(Filled("not_enough_version", "VOS 4.3")),
		 "orgVOSVersion=402"},
		{"7321", "6", "2", nullptr, 0, Informed(""), "CheckPackageSizeFullVolume, err=0"},
		// An installed version that cannot be read ends the run.
		{"0", "6", "2", nullptr, kInform, std::nullopt, "Failed to parse version to update"},
	};
	UpdateDir upd;
	for (const Case &c : cases) {
		Appliance a;
		a.Set("/version/buildnumber", c.build).Set("/version/majorversion", c.major);
		a.Set("/version/minorversion", c.minor);
		if (c.osName)
			a.Set("/platform/os_name", c.osName);
		RunResult r = RunPrecheck(a, upd);
		EXPECT_EQ(c.status, r.ExitStatus()) << c.build << "\n" << r.Errors();
		EXPECT_EQ(c.verdict, ReadVerdict(r)) << c.build;
		EXPECT_TRUE(r.SyslogHas(c.logged, "err")) << c.build;
	}
}

TEST(Precheck, TemplateTextsAreNeverFormats)
{
	// Conversions other than the one "%s" stay as they are written; "%%"
	// is one percent sign.
	UpdateDir upd;
	// The first line of a key wins: put the new one first.
	WriteFile(upd.dir() + "/texts/enu/strings",
		  "not_enough_version=\"100%% sure: %s, not %d %n %s %\"\n" + ReadFile(ShippedStringsPath()));
	Appliance a;
	a.Set("/version/buildnumber", "7000");
	RunResult r = RunPrecheck(a, upd);
	EXPECT_EQ(kInform, r.ExitStatus()) << r.Errors();
	EXPECT_EQ(Blocked("100% sure: VOS 6.0-7321, not %d %n %s %"), ReadVerdict(r));
}

TEST(Precheck, MissingTextIsLoggedAndCountsAsEmpty)
{
	// Without its text the version check has nothing to show and lets the
	// run go on; the soft stage then leaves its own verdict.
	UpdateDir upd;
	std::string strings;
	std::istringstream in(ReadFile(ShippedStringsPath()));
	for (std::string line; std::getline(in, line);)
		if (line.rfind("not_enough_version=", 0) != 0)
			strings += line + "\n";
	WriteFile(upd.dir() + "/texts/enu/strings", strings);
	Appliance a;
	a.Set("/version/buildnumber", "7000");
	RunResult r = RunPrecheck(a, upd);
	EXPECT_EQ(0, r.ExitStatus()) << r.Errors();
	EXPECT_EQ(Informed(""), ReadVerdict(r));
	EXPECT_TRUE(r.SyslogHas("Failed to find key [0x2000 ", "err"));
	EXPECT_FALSE(r.SyslogHas("Version not enough"));
}

TEST(Precheck, VerdictThatCannotBeWrittenChangesOnlyTheLog)
{
	UpdateDir upd;
	Appliance a;
	a.Set("/settings/runsystemdr", "yes").Merge(R"({"files": {"/tmp/customized_reason": {"dir": true}}})");
	RunResult r = RunPrecheck(a, upd);
	EXPECT_EQ(kInform, r.ExitStatus()) << r.Errors();
	EXPECT_TRUE(r.SyslogHas("Failed to set key value [0x0900 ", "err"));
	EXPECT_TRUE(r.SyslogHas("Failed to upgrade due to some reason in V5DR.", "err"));
}

TEST(Precheck, NearlyFullVolumeHoldingALunBlocks)
{
	struct Case {
		const char *what;
		const char *configPath;
		const char *config;
		int freeKb;
		bool bBlocked;
	};
	const char *const kTarget = "/volume1/@iSCSITrg/iscsi_lun.conf";
	const char *const kLun = "/volume1/@iSCSI/LUN/iscsi_lun.conf";
	const Case cases[] = {
		{"target configuration, exactly 100 MiB free", kTarget, "[lun-1]\nsize=1024\n", 102400, true},
		{"LUN configuration, exactly 100 MiB free", kLun, "name=x\n[lun-1]\n[lun-2]\n", 102400, true},
		{"one KB more is not examined", kTarget, "[lun-1]\nsize=1024\n", 102401, false},
		{"a configuration without LUNs", kTarget, "size=1024\n", 102400, false},
	};
	UpdateDir upd;
	for (const Case &c : cases) {
		Appliance a;
		a.File(c.configPath, c.config).VolumeSet(0, R"({"free_kb": )" + std::to_string(c.freeKb) + "}");
		RunResult r = RunPrecheck(a, upd);
		ASSERT_NE(125, r.LauncherStatus()) << r.Errors();
		EXPECT_EQ(c.bBlocked ? kInform : 0, r.ExitStatus()) << c.what << "\n" << r.Errors();
		EXPECT_EQ(c.bBlocked ? Blocked(Text("full_volume_desc") + "<br>[/volume1]") : Informed(""),
			  ReadVerdict(r))
			<< c.what;
		EXPECT_EQ(c.bBlocked, r.SyslogHas("Out of free space for iSCSI LUN updater. root path: /volume1"))
			<< c.what;
	}
}

TEST(Precheck, LdapServerOfOlderSystemsBlocksOnHighAvailability)
{
	struct Case {
		const char *preset;
		const char *build;
		const char *config;
		bool bBlocked;
	};
	const Case cases[] = {
		{"ha-active", "15016", kLdapEnabled, true},
		{"ha-active", "15017", kLdapEnabled, false},
		{"ha-active", "15016", kLdapDisabled, false},
		{"x86-raid", "15016", kLdapEnabled, false},
	};
	UpdateDir upd;
	for (const Case &c : cases) {
		Appliance a(c.preset);
		a.Set("/version/buildnumber", c.build).File(kLdapConfig, c.config);
		RunResult r = RunPrecheck(a, upd);
		const std::string what = std::string(c.preset) + " " + c.build + " " + c.config;
		EXPECT_EQ(c.bBlocked ? kInform : 0, r.ExitStatus()) << what << "\n" << r.Errors();
		EXPECT_EQ(c.bBlocked ? Blocked(Text("ldap_with_dpx_desc") + "<br>") : Informed(""), ReadVerdict(r))
			<< what;
	}
}

TEST(Precheck, PackagesThatCannotRunOnHighAvailabilityBlock)
{
	UpdateDir upd;
	Appliance a("ha-active");
	InstalledPackages(a, {"Exastor", "Revivor"});
	RunResult r = RunPrecheck(a, upd);
	EXPECT_EQ(kInform, r.ExitStatus()) << r.Errors();
	EXPECT_EQ(Blocked(Filled("not_supported_pkg_for_dpx", "Revivor, Exastor")), ReadVerdict(r));
	EXPECT_EQ((std::vector<std::string>{"Hypervane", "Revivor", "Postrix-Server", "Exastor"}),
		  PackageToolQueries(r));
	EXPECT_TRUE(r.SyslogHas("Failed to check if any conflict pkg exists.", "err"));

	// Without high availability nobody asks.
	Appliance single;
	InstalledPackages(single, {"Exastor", "Revivor"});
	RunResult s = RunPrecheck(single, upd);
	EXPECT_EQ(0, s.ExitStatus()) << s.Errors();
	EXPECT_EQ(Informed(""), ReadVerdict(s));
	EXPECT_TRUE(PackageToolQueries(s).empty());
}

TEST(Precheck, SystemDisasterRecoveryBlocksUnlessItsServiceSaysOtherwise)
{
	UpdateDir upd;
	for (bool bSkip : {false, true}) {
		Appliance a;
		a.Set("/settings/runsystemdr", "yes");
		if (bSkip)
			a.File("/tmp/.skip_dr_upgrade_check", "");
		RunResult r = RunPrecheck(a, upd);
		EXPECT_EQ(bSkip ? 0 : kInform, r.ExitStatus()) << bSkip << "\n" << r.Errors();
		EXPECT_EQ(bSkip ? Informed("") : Blocked(Text("block_new_vos_dr_desc") + "<br>"), ReadVerdict(r))
			<< bSkip;
	}
}

// ------------------------------------------------------------- soft checks

TEST(Precheck, SoftFindingsAreJoinedAndTheUpdateMayGoOn)
{
	const std::string item = "<li style=\"list-style-position: inside;\">";
	struct Case {
		const char *what;
		const char *preset;
		std::vector<std::string> enabledPackages;
		const char *docSuiteVersion; // nullptr: not installed
		bool bCloudSuite;
		std::string packageExtractKb;
		bool bClusterIncompatible;
		int status;
		std::string reason;
	};
	const Case cases[] = {
		{"every section", "vm-cluster", {"Photonest", "VaultSync"}, "2.4.1", false, "10000000", true, kInform,
		 Text("incompatible_desc") + item + "Photonest</li>" + item + "VaultSync</li><br>" +
			 Text("full_volume_desc") + "<br>" + Text("update_to_desko3") + "<br>" +
			 Text("hvn_will_enter_incompatible_after_update_desc") + "<br>"},
		{"both package lists, shown names", "x86-raid", {"MediaHarbor", "Mailbeam", "Tunnelix"}, nullptr,
		 false, "1000", false, kInform,
		 Text("incompatible_desc") + item + "Mailbeam</li><br>" + Text("never_support_desc") + item +
			 "Tunnelix</li>" + item + "Media Harbor</li><br>"},
		{"document suite 1 with the cloud suite", "x86-raid", {}, "1.0", true, "1000", false, kInform,
		 Text("update_to_desko3_and_replace_cloud") + "<br>"},
		{"nothing to report", "vm-cluster", {"Hypervane"}, "3.0", true, "1000", false, 0, ""},
	};
	for (const Case &c : cases) {
		UpdateDir upd(c.packageExtractKb);
		Appliance a(c.preset);
		for (const std::string &id : c.enabledPackages)
			a.File("/var/packages/" + id + "/enabled", "");
		if (c.docSuiteVersion)
			a.File("/var/packages/Tabulon/INFO", std::string("package=\"Tabulon\"\nversion=\"") +
								     c.docSuiteVersion + "\"\n");
		if (c.bCloudSuite)
			a.File("/var/packages/NimbusDeck/INFO", "package=\"NimbusDeck\"\n");
		if (c.bClusterIncompatible)
			a.File(kCccForceFlag, "");
		RunResult r = RunPrecheck(a, upd);
		EXPECT_EQ(c.status, r.ExitStatus()) << c.what << "\n" << r.Errors();
		EXPECT_EQ(Informed(c.reason), ReadVerdict(r)) << c.what;
		EXPECT_EQ(c.status == kInform, r.SyslogHas("Inform user or block update flow", "err")) << c.what;
	}
}

TEST(Precheck, UpdateWithoutAReadableVersionFailsTheSoftChecks)
{
	UpdateDir upd;
	fs::remove(upd.dir() + "/VERSION");
	Appliance a;
	a.File(kVerdict, kOldVerdict);
	RunResult r = RunPrecheck(a, upd);
	EXPECT_EQ(kInform, r.ExitStatus()) << r.Errors();
	EXPECT_EQ(std::nullopt, r.File(kVerdict));
	EXPECT_TRUE(r.SyslogHas("Failed to get patch info, errorNum = 7", "err"));
	EXPECT_TRUE(r.SyslogHas("soft check failed", "err"));
}

} // namespace
