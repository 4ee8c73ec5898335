// Service configuration files at the appliance's own paths: layering, files
// that are deleted, kept or moved aside, run keys, the config-info arrays and
// the durable write.
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "servicecfg.h"
#include "support/appliance_files.h"
#include "support/syslog_capture.h"

namespace fs = std::filesystem;
using vos::test::ClearSyslog;
using vos::test::SyslogLines;
using vos::test::ReadFile;
using vos::test::SyslogHas;
using vos::test::SyslogTexts;

namespace {

// The three layers of a service's configuration, lowest first: default definition, override,
// runtime file; LayersReplaceWholeTopLevelKeys shows the later layers winning.
const std::string kDefaultDir = "/usr/tavo/etc/tavoservice.d";
const std::string kOverrideDir = "/usr/tavo/etc/tavoservice.override";
const std::string kRuntimeDir = "/run/tavoservice/service";

// Each layer holds one <service>.cfg per service; e.g. DefaultPath("smbd") is kDefaultDir +
// "/smbd.cfg".
std::string DefaultPath(const std::string &s) { return kDefaultDir + "/" + s + ".cfg"; }
std::string OverridePath(const std::string &s) { return kOverrideDir + "/" + s + ".cfg"; }
std::string RuntimePath(const std::string &s) { return kRuntimeDir + "/" + s + ".cfg"; }

// Creates missing parent directories first, so a test can write into a layer directory that an
// earlier step removed.
void Put(const std::string &path, const std::string &text)
{
	fs::create_directories(fs::path(path).parent_path());
	vos::test::WriteFile(path, text);
}

// Smallest default that passes the schema: auto_start plus init_job_map with a non-empty upstart
// array.
constexpr const char kMinimal[] = R"({"auto_start":"yes","init_job_map":{"upstart":["svc"]}})";

// The JSON text of an object, compact and with its keys sorted, for exact
// comparisons that do not depend on key order.
std::string Canonical(json_object *obj)
{
	// A null object prints as "<null>", so a failed load compares as text.
	if (!obj)
		return "<null>";
	// Arrays, strings and numbers use json-c's compact form; only objects need their keys ordered.
	if (!json_object_is_type(obj, json_type_object))
		return json_object_to_json_string_ext(obj, JSON_C_TO_STRING_PLAIN | JSON_C_TO_STRING_NOSLASHESCAPE);
	// The set sorts and drops duplicate keys; members are then fetched in that order, and the
	// recursion sorts nested objects too.
	std::set<std::string> keys;
	json_object_object_foreach(obj, k, v)
	{
		(void)v;
		keys.insert(k);
	}
	std::string out = "{";
	for (const std::string &k : keys) {
		json_object *v = nullptr;
		json_object_object_get_ex(obj, k.c_str(), &v);
		// A comma goes before every member but the first: out holds only "{" until a member is
		// added. E.g. {"b":1,"a":{"d":2,"c":3}} becomes {"a":{"c":3,"d":2},"b":1}.
		out += (out.size() > 1 ? "," : "") + ("\"" + k + "\":") + Canonical(v);
	}
	return out + "}";
}

// The merged configuration across the layers as canonical text; the reference returned by
// servicecfg_root_object_get is released here.
std::string Effective(const std::string &serv)
{
	json_object *obj = servicecfg_root_object_get(serv.c_str());
	std::string text = Canonical(obj);
	json_object_put(obj);
	return text;
}

// One layer file on its own, unmerged, to check exactly what a write left on disk.
std::string FileObject(const std::string &path)
{
	json_object *obj = json_object_from_file(path.c_str());
	std::string text = Canonical(obj);
	json_object_put(obj);
	return text;
}

std::vector<std::string> Items(SZ_LIST *list)
{
	std::vector<std::string> items;
	for (int i = 0; i < list->count; ++i)
		items.push_back(KLIBCSzListGet(list, i));
	return items;
}

// Sorted so the result does not depend on directory order; used to spot temporaries left behind.
std::vector<std::string> DirEntries(const std::string &dir)
{
	std::vector<std::string> names;
	for (const auto &e : fs::directory_iterator(dir))
		names.push_back(e.path().filename().string());
	std::sort(names.begin(), names.end());
	return names;
}

TEST(ServiceConfigTest, LayersReplaceWholeTopLevelKeys)
{
	VOS_REQUIRE_APPLIANCE();
	Put(DefaultPath("layers"), R"({"auto_start":"yes","init_job_map":{"upstart":["u"]},"x":"d","only_d":1,
	                             "nested":{"a":1,"b":2}})");
	EXPECT_EQ(R"({"auto_start":"yes","init_job_map":{"upstart":["u"]},"nested":{"a":1,"b":2},"only_d":1,"x":"d"})",
		  Effective("layers"))
		<< "a service with only a default file";
	// Override and runtime replace whole top-level keys: nested from the override becomes {"a":9},
	// dropping b rather than merging; x from runtime beats both; keys found in only one layer all
	// survive.
	Put(OverridePath("layers"), R"({"x":"o","only_o":2,"nested":{"a":9}})");
	Put(RuntimePath("layers"), R"({"x":"r","only_r":3})");
	EXPECT_EQ(R"({"auto_start":"yes","init_job_map":{"upstart":["u"]},"nested":{"a":9},"only_d":1,"only_o":2,)"
		  R"("only_r":3,"x":"r"})",
		  Effective("layers"));
}

TEST(ServiceConfigTest, BrokenLayers)
{
	VOS_REQUIRE_APPLIANCE();
	Put(DefaultPath("broken"), kMinimal);
	Put(OverridePath("broken"), R"({"x":"o"})");

	// Valid JSON that is not an object: the file goes, default and override stay.
	Put(RuntimePath("broken"), R"(["not","an","object"])");
	// Cleared first so SyslogHas sees only the messages of this load.
	ClearSyslog();
	EXPECT_EQ(R"({"auto_start":"yes","init_job_map":{"upstart":["svc"]},"x":"o"})", Effective("broken"));
	// The runtime layer is reported as type [2], and the message names the file it deletes.
	EXPECT_TRUE(SyslogHas(LOG_ERR, "Incorrect object format on service [broken] type [2] config, remove file [" +
					       RuntimePath("broken") + "]"));
	EXPECT_FALSE(fs::exists(RuntimePath("broken")));

	// Text that is not JSON at all counts as empty and is kept.
	Put(RuntimePath("broken"), R"({"x":)");
	// Text that cannot be parsed adds nothing to the merge, yet, unlike the wrong-typed file
	// above, it stays on disk unchanged.
	EXPECT_EQ(R"({"auto_start":"yes","init_job_map":{"upstart":["svc"]},"x":"o"})", Effective("broken"));
	EXPECT_EQ(R"({"x":)", ReadFile(RuntimePath("broken")).value_or(""));

	const struct {
		const char *name;
		const char *defaultText; // null: no default file
		std::string message;
	} defaults[] = {
		{"missing", nullptr, "service config for service [nodefault] is not exist"},
		{"an array", "[1]", "Incorrect object format on service [nodefault]"},
		{"invalid", R"({"auto_start":"yes"})", "Failed to validate service file [" + DefaultPath("nodefault") + "]"},
		{"not JSON", "{", "Failed to validate service file [" + DefaultPath("nodefault") + "]"},
	};
	// Any unusable default (missing, an array, failing the schema, not JSON) makes the whole load
	// return null despite a good override, which is left in place; each case logs its own error.
	for (const auto &d : defaults) {
		fs::remove(DefaultPath("nodefault"));
		if (d.defaultText)
			Put(DefaultPath("nodefault"), d.defaultText);
		Put(OverridePath("nodefault"), R"({"x":"o"})");
		ClearSyslog();
		EXPECT_EQ(nullptr, servicecfg_root_object_get("nodefault")) << d.name;
		EXPECT_TRUE(SyslogHas(LOG_ERR, d.message)) << d.name;
		EXPECT_TRUE(fs::exists(OverridePath("nodefault"))) << d.name;
	}
}

TEST(ServiceConfigTest, RunKeysAndPackages)
{
	VOS_REQUIRE_APPLIANCE();
	const struct {
		const char *extra; // keys added to a valid default
		int rc;
		int runKey;
		int enabled;
	} cases[] = {
		{R"("auto_start":"yes")", 0, SERVICE_RUNKEY_YES, 1},
		{R"("auto_start":"YES")", 0, SERVICE_RUNKEY_YES, 1},
		{R"("auto_start":"yes","pause":"no")", 0, SERVICE_RUNKEY_YES, 1},
		{R"("auto_start":"yes","pause":"Yes")", 0, SERVICE_RUNKEY_PAUSE, 1},
		{R"("auto_start":"no","pause":"yes")", 0, SERVICE_RUNKEY_NO, 0},
		{R"("auto_start":"pause")", 0, SERVICE_RUNKEY_PAUSE, 1},
		{R"("auto_start":"maybe")", -1, 0, 0},
		{R"("auto_start":"yes","pause":true)", -1, 0, 0},
	};
	// auto_start is read case-insensitively; pause "yes" turns yes into SERVICE_RUNKEY_PAUSE but
	// leaves no as no; an unknown auto_start or a non-string pause fails with
	// SERVICECFG_ERR_FORMAT.
	for (const auto &c : cases) {
		Put(DefaultPath("runkey"), std::string("{") + c.extra + R"(,"init_job_map":{"upstart":["u"]}})");
		int32_t runKey = 0;
		// The error record is cleared so a format error can only come from this call.
		KLIBCErrSet(0, nullptr, 0);
		EXPECT_EQ(c.rc, servicecfg_service_runkey_get("runkey", &runKey)) << c.extra;
		if (c.rc == 0)
			EXPECT_EQ(c.runKey, runKey) << c.extra;
		else
			EXPECT_EQ(SERVICECFG_ERR_FORMAT, KLIBCErrGet()) << c.extra;
		// Enabled is 1 for yes and pause, 0 for no and for each case that fails to read.
		EXPECT_EQ(c.enabled, service_is_enabled("runkey")) << c.extra;
	}
	// An override turning the service off wins over the default.
	Put(DefaultPath("runkey"), kMinimal);
	Put(OverridePath("runkey"), R"({"auto_start":"no"})");
	EXPECT_EQ(0, service_is_enabled("runkey"));
	// An unknown service counts as disabled, not as an error.
	EXPECT_EQ(0, service_is_enabled("no-such-service"));

	const struct {
		const char *value; // null: key absent
		int isPackage;
	} packages[] = {{"\"yes\"", 1}, {"\"YES\"", 0}, {"\"no\"", 0}, {"1", 0}, {nullptr, 0}};
	// is_package is matched exactly and with case: only the string "yes" gives 1; "YES", "no", the
	// number 1 or no key give 0.
	for (const auto &p : packages) {
		std::string text = R"({"auto_start":"yes","init_job_map":{"upstart":["u"]})";
		if (p.value)
			text += std::string(R"(,"is_package":)") + p.value;
		Put(DefaultPath("pkg"), text + "}");
		EXPECT_EQ(p.isPackage, service_is_package("pkg")) << (p.value ? p.value : "absent");
	}

	ClearSyslog();
	// A null service name gives 0 from both predicates, and the argument check is logged.
	EXPECT_EQ(0, service_is_package(nullptr));
	EXPECT_EQ(0, service_is_enabled(nullptr));
	EXPECT_TRUE(SyslogHas(LOG_ERR, "Invaild Argument (((void *)0) != szService)=[0]\n"));
}

TEST(ServiceConfigTest, StringValues)
{
	VOS_REQUIRE_APPLIANCE();
	Put(DefaultPath("strings"), R"({"auto_start":"yes","init_job_map":{"upstart":["u"]},"display_name":"File Station",
	                              "n":5})");
	char buf[8];
	// Returns 1 when found, copying at most size-1 characters plus a terminator: "File Station" in
	// 8 bytes becomes "File St".
	EXPECT_EQ(1, servicecfg_string_value_get("strings", "display_name", buf, sizeof(buf)));
	EXPECT_STREQ("File St", buf) << "cut to the buffer";
	// An absent key gives 0; a non-string value gives -1 with SERVICECFG_ERR_FORMAT; a zero-size
	// buffer gives -1 with KERR_BAD_PARAM.
	EXPECT_EQ(0, servicecfg_string_value_get("strings", "absent", buf, sizeof(buf)));
	EXPECT_EQ(-1, servicecfg_string_value_get("strings", "n", buf, sizeof(buf)));
	EXPECT_EQ(SERVICECFG_ERR_FORMAT, KLIBCErrGet());
	EXPECT_EQ(-1, servicecfg_string_value_get("strings", "n", buf, 0));
	EXPECT_EQ(KERR_BAD_PARAM, KLIBCErrGet());
}

TEST(ServiceConfigTest, ConfigInfoGet)
{
	VOS_REQUIRE_APPLIANCE();
	Put(DefaultPath("info"), R"({"auto_start":"yes","init_job_map":{"upstart":["u1","u2"]},
	     "required_resource":{"volume":["/volume1","/volume2"],"custom":["inner"]},"custom":["top"],
	     "request_service":["a","b"]})");
	// The override's request_service replaces the default's whole array, so the result is b, c
	// without a.
	Put(OverridePath("info"), R"({"request_service":["b","c"]})");
	// volume is read under required_resource and upstart under init_job_map, while custom reads
	// the top-level array, not the one inside required_resource; keys the file lacks give an empty
	// list with rc 0.
	const struct {
		int key;
		std::vector<std::string> items;
	} cases[] = {
		{SERVICECFG_INFO_VOLUME, {"/volume1", "/volume2"}},
		{SERVICECFG_INFO_SHARE, {}},
		{SERVICECFG_INFO_UPSTART, {"u1", "u2"}},
		{SERVICECFG_INFO_SYSV, {}},
		{SERVICECFG_INFO_CUSTOM, {"top"}},
		{SERVICECFG_INFO_REQUEST_SERVICE, {"b", "c"}},
		{SERVICECFG_INFO_FIREWALL_SECTION, {}},
	};
	for (const auto &c : cases) {
		SZ_LIST *list = KLIBCSzListAlloc(512);
		EXPECT_EQ(0, servicecfg_config_info_get("info", c.key, &list)) << c.key;
		EXPECT_EQ(c.items, Items(list)) << c.key;
		KLIBCSzListFree(list);
	}
	// Items already in the list are not repeated.
	SZ_LIST *list = KLIBCSzListAlloc(512);
	// The existing u2 stays first and is not repeated; only u1 is appended.
	KLIBCSzListAppend(&list, "u2");
	EXPECT_EQ(0, servicecfg_config_info_get("info", SERVICECFG_INFO_UPSTART, &list));
	EXPECT_EQ((std::vector<std::string>{"u2", "u1"}), Items(list));

	// 0, 3, 512 and a two-flag combination are refused with KERR_BAD_PARAM, and the list keeps its
	// two items, as checked after the loop.
	for (int key : {0, 3, 512, SERVICECFG_INFO_VOLUME | SERVICECFG_INFO_CUSTOM}) {
		KLIBCErrSet(0, nullptr, 0);
		EXPECT_EQ(-1, servicecfg_config_info_get("info", key, &list)) << key;
		EXPECT_EQ(KERR_BAD_PARAM, KLIBCErrGet()) << key;
	}
	EXPECT_EQ(2, list->count);
	KLIBCSzListFree(list);
}

TEST(ServiceConfigTest, ConfigInfoSetWritesTheKeysFile)
{
	VOS_REQUIRE_APPLIANCE();
	// The runtime tree is removed so the set call must create its directories itself.
	fs::remove_all("/run/tavoservice");
	Put(DefaultPath("infoset"), kMinimal);
	// With umask 077, files and directories created with ordinary modes would come out 0600 and
	// 0700, so the 0644 and 0755 below show the code sets its modes regardless of the caller's
	// mask.
	const mode_t oldMask = umask(077);

	SZ_LIST *list = KLIBCSzListAlloc(512);
	KLIBCSzListAppend(&list, "pkg-a");
	KLIBCSzListAppend(&list, "pkg-b");
	// custom is written to the runtime file, which holds only that key because it did not exist
	// before.
	ASSERT_EQ(0, servicecfg_config_info_set("infoset", SERVICECFG_INFO_CUSTOM, list));
	EXPECT_EQ(R"({"custom":["pkg-a","pkg-b"]})", FileObject(RuntimePath("infoset")));
	struct stat st;
	ASSERT_EQ(0, stat(RuntimePath("infoset").c_str(), &st));
	EXPECT_EQ(0644u, st.st_mode & 07777) << "the written file is readable by every service";
	ASSERT_EQ(0, stat(kRuntimeDir.c_str(), &st));
	EXPECT_EQ(0755u, st.st_mode & 07777) << "directories are created as needed";
	EXPECT_FALSE(fs::exists(OverridePath("infoset"))) << "custom lives in the runtime file";

	// Other keys of the file survive; an empty list removes the key.
	Put(RuntimePath("infoset"), R"({"custom":["old"],"pause":"yes"})");
	// An empty list deletes the key but keeps pause; a null list in the next call does the same.
	KLIBCSzListReset(list);
	ASSERT_EQ(0, servicecfg_config_info_set("infoset", SERVICECFG_INFO_CUSTOM, list));
	EXPECT_EQ(R"({"pause":"yes"})", FileObject(RuntimePath("infoset")));
	ASSERT_EQ(0, servicecfg_config_info_set("infoset", SERVICECFG_INFO_CUSTOM, nullptr));
	EXPECT_EQ(R"({"pause":"yes"})", FileObject(RuntimePath("infoset")));
	// Only the final file remains: the write goes through a temporary that is renamed over the
	// target.
	EXPECT_EQ((std::vector<std::string>{"infoset.cfg"}), DirEntries(kRuntimeDir)) << "no temporary file left";

	// Keys with a parent go to the override file, under a parent object that
	// replaces one of another type.
	Put(OverridePath("infoset"), R"({"required_resource":"junk","x":1})");
	KLIBCSzListAppend(&list, "/volume3");
	// The volume key goes under required_resource in the override, where the string "junk" is
	// replaced by an object and x is kept; reading it back through the merge gives the new value.
	ASSERT_EQ(0, servicecfg_config_info_set("infoset", SERVICECFG_INFO_VOLUME, list));
	EXPECT_EQ(R"({"required_resource":{"volume":["/volume3"]},"x":1})", FileObject(OverridePath("infoset")));
	SZ_LIST *got = KLIBCSzListAlloc(512);
	EXPECT_EQ(0, servicecfg_config_info_get("infoset", SERVICECFG_INFO_VOLUME, &got));
	EXPECT_EQ((std::vector<std::string>{"/volume3"}), Items(got));
	KLIBCSzListFree(got);

	// A key of two bits is refused and nothing is written.
	const std::string before = ReadFile(OverridePath("infoset")).value_or("");
	KLIBCErrSet(0, nullptr, 0);
	// Refused before any write, so the override's bytes stay identical.
	EXPECT_EQ(-1, servicecfg_config_info_set("infoset", SERVICECFG_INFO_VOLUME | SERVICECFG_INFO_SHARE, list));
	EXPECT_EQ(KERR_BAD_PARAM, KLIBCErrGet());
	EXPECT_EQ(before, ReadFile(OverridePath("infoset")).value_or(""));

	KLIBCSzListFree(list);
	// Restores the caller's umask so later tests create files as usual.
	umask(oldMask);
}

TEST(ServiceConfigTest, FailedWriteLeavesTheOldFile)
{
	VOS_REQUIRE_APPLIANCE();
	// A directory at the target's name: the final rename fails.
	fs::remove_all(RuntimePath("blocked"));
	fs::create_directories(RuntimePath("blocked") + "/inside");
	json_object *obj = json_tokener_parse(R"({"a":1})");
	KLIBCErrSet(0, nullptr, 0);
	// The rename onto a non-empty directory fails with KERR_RENAME, and the directory and its
	// contents survive.
	EXPECT_EQ(-1, servicecfg_root_object_set("blocked", obj, SERVICECFG_TYPE_RUNTIME));
	EXPECT_EQ(KERR_RENAME, KLIBCErrGet());
	EXPECT_TRUE(fs::is_directory(RuntimePath("blocked") + "/inside"));
	// No temporary named blocked.cfg.* may remain after the failed rename.
	for (const std::string &name : DirEntries(kRuntimeDir))
		EXPECT_EQ(std::string::npos, name.find("blocked.cfg.")) << "temporary left: " << name;

	// Type 7 is not one of the three layer types; a null object or a null name is refused as well.
	EXPECT_EQ(-1, servicecfg_root_object_set("blocked", obj, 7));
	EXPECT_EQ(KERR_BAD_PARAM, KLIBCErrGet());
	EXPECT_EQ(-1, servicecfg_root_object_set("blocked", nullptr, SERVICECFG_TYPE_RUNTIME));
	EXPECT_EQ(-1, servicecfg_root_object_set(nullptr, obj, SERVICECFG_TYPE_RUNTIME));
	json_object_put(obj);
	fs::remove_all(RuntimePath("blocked"));
}

TEST(ServiceConfigTest, EnumerationMovesBrokenDefaultsAside)
{
	VOS_REQUIRE_APPLIANCE();
	// Starts from an empty definitions directory so only the entries below are seen.
	fs::remove_all(kDefaultDir);
	Put(DefaultPath("good"), kMinimal);
	Put(DefaultPath("broken"), R"({"auto_start":"yes"})");
	Put(kDefaultDir + "/notes.txt", "not a service");
	fs::create_directories(kDefaultDir + "/dir.cfg");

	ClearSyslog();
	SZ_LIST *list = KLIBCSzListAlloc(512);
	// servicecfg_enum lists full paths of valid definitions only; the one failing the schema is
	// moved to the error subdirectory, the .txt file is passed over, and the directory named
	// dir.cfg is left untouched.
	ASSERT_EQ(0, servicecfg_enum(&list));
	EXPECT_EQ((std::vector<std::string>{DefaultPath("good")}), Items(list));
	EXPECT_TRUE(fs::exists(kDefaultDir + "/error/broken.cfg"));
	EXPECT_FALSE(fs::exists(DefaultPath("broken")));
	EXPECT_TRUE(fs::is_directory(kDefaultDir + "/dir.cfg")) << "only regular files are looked at";
	EXPECT_TRUE(SyslogHas(LOG_ERR, "required key [init_job_map] not exist"));
	EXPECT_TRUE(SyslogHas(LOG_ERR, "[" + DefaultPath("broken") + "] CheckFromat failed"));

	// With the error directory already there the move still happens.
	Put(DefaultPath("other"), "[]");
	KLIBCSzListReset(list);
	// service_enum lists bare service names where servicecfg_enum lists paths.
	ASSERT_EQ(0, service_enum(&list));
	EXPECT_EQ((std::vector<std::string>{"good"}), Items(list));
	EXPECT_TRUE(fs::exists(kDefaultDir + "/error/other.cfg"));
	bool mkdirLogged = false;
	for (const std::string &t : SyslogTexts())
		mkdirLogged |= t.rfind("Failed to mkdir [" + kDefaultDir + "/error] errno=17/", 0) == 0;
	EXPECT_TRUE(mkdirLogged);

	fs::remove_all(kDefaultDir);
	KLIBCSzListReset(list);
	// Without the definitions directory, enumeration fails; a null list pointer fails as well.
	EXPECT_EQ(-1, servicecfg_enum(&list)) << "no definitions directory";
	EXPECT_EQ(-1, service_enum(nullptr));
	KLIBCSzListFree(list);
}

} // namespace
