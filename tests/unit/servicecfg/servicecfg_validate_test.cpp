// The schema check of default service definitions, on files in a temporary
// directory: the first violation, its message and the error record.
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "servicecfg.h"
#include "support/syslog_capture.h"
#include "support/temp_dir.h"

namespace fs = std::filesystem;
using vos::test::ClearSyslog;
using vos::test::SyslogLines;
using vos::test::SyslogHas;
using vos::test::SyslogTexts;

namespace {

// Each test gets its own temporary directory; path_ is the single definition file that each case
// rewrites.
class ValidateTest : public ::testing::Test {
protected:
	void SetUp() override
	{
		ASSERT_FALSE(tmp_.path().empty());
		dir_ = tmp_.path();
		path_ = dir_ + "/svc.cfg";
	}
	vos::test::TempDir tmp_{"servicecfg_validate_test"};
	std::string dir_;
	std::string path_;
};

struct SchemaCase {
	const char *name;
	const char *json;
	const char *violation; // first message, or null when valid
};

// Well-typed optional keys and unknown keys such as "whatever" pass; auto_start, init_job_map and
// its upstart are required; any array present must be non-empty; a top-level array is taken as an
// object without keys, so the first required key is reported.
const SchemaCase kCases[] = {
	{"minimal", R"({"auto_start":"yes","init_job_map":{"upstart":["svc"]}})", nullptr},
	{"every optional key well typed and unknown keys",
	 R"({"service_name":"s","user_controllable":"yes","support_one_click_enable":"no","auto_start":"no",
	     "required_resource":{"volume":["v"],"share":["s"],"custom":["c"]},
	     "init_job_map":{"upstart":["u"],"sysv":["s"]},"required_tavoservice":["a"],
	     "conflict_tavoservice":["b"],"firewall_section_map":["f"],"status_hook":"h","start_hook":"h",
	     "stop_hook":"h","restart_hook":"h","reload_hook":"h","display_name":"d","skip_bootup_check":"yes",
	     "request_service":["r"],"set_start_on_bootup":"yes","set_stop_on_bootup":"no",
	     "is_package":"yes","pause":"no","whatever":[]})",
	 nullptr},
	{"auto_start missing", R"({"init_job_map":{"upstart":["svc"]}})", "required key [auto_start] not exist"},
	{"auto_start null", R"({"auto_start":null,"init_job_map":{"upstart":["svc"]}})",
	 "[auto_start] json type is not correct"},
	{"init_job_map missing", R"({"auto_start":"yes"})", "required key [init_job_map] not exist"},
	{"init_job_map an array", R"({"auto_start":"yes","init_job_map":["svc"]})",
	 "[init_job_map] json type is not correct"},
	{"upstart missing", R"({"auto_start":"yes","init_job_map":{"sysv":["svc"]}})",
	 "required key [upstart] not exist"},
	{"upstart empty", R"({"auto_start":"yes","init_job_map":{"upstart":[]}})", "[upstart] json array is empty"},
	{"sysv a string", R"({"auto_start":"yes","init_job_map":{"upstart":["u"],"sysv":"s"}})",
	 "[sysv] json type is not correct"},
	{"empty volume array", R"({"auto_start":"yes","required_resource":{"volume":[]},"init_job_map":{"upstart":["u"]}})",
	 "[volume] json array is empty"},
	{"required_resource not an object",
	 R"({"auto_start":"yes","required_resource":"vol","init_job_map":{"upstart":["u"]}})",
	 "[required_resource] is not a json type object"},
	{"empty optional top-level array",
	 R"({"auto_start":"yes","init_job_map":{"upstart":["u"]},"request_service":[]})",
	 "[request_service] json array is empty"},
	{"hook of the wrong type", R"({"auto_start":"yes","init_job_map":{"upstart":["u"]},"stop_hook":1})",
	 "[stop_hook] json type is not correct"},
	// Rows are walked in order: service_name (row 1) is reported, not the
	// missing auto_start (row 4).
	{"first violation wins", R"({"service_name":7})", "[service_name] json type is not correct"},
	{"top level is an array", R"([1,2])", "required key [auto_start] not exist"},
};

TEST_F(ValidateTest, SchemaRows)
{
	for (const SchemaCase &c : kCases) {
		// trunc rewrites the file whole so no text of the previous case remains.
		std::ofstream(path_, std::ios::trunc) << c.json;
		ClearSyslog();
		// The error record and the log are cleared so both reflect only this validation.
		KLIBCErrSet(0, nullptr, 0);
		const int rc = servicecfg_validate(path_.c_str());
		if (!c.violation) {
			EXPECT_EQ(0, rc) << c.name;
			EXPECT_TRUE(SyslogLines().empty()) << c.name << ": " << SyslogLines().front().text;
			continue;
		}
		EXPECT_EQ(-1, rc) << c.name;
		EXPECT_EQ(SERVICECFG_ERR_FORMAT, KLIBCErrGet()) << c.name;
		// A failure logs exactly two lines, in this order: the first violation, then the failure
		// line naming the file.
		const std::vector<std::string> expected = {c.violation, "[" + path_ + "] CheckFromat failed"};
		EXPECT_EQ(expected, SyslogTexts()) << c.name;
	}
}

TEST_F(ValidateTest, UnusableFiles)
{
	ClearSyslog();
	// A missing file gives KERR_NOT_EXIST and no log line, unlike the parse failures below.
	EXPECT_EQ(-1, servicecfg_validate(path_.c_str()));
	EXPECT_EQ(KERR_NOT_EXIST, KLIBCErrGet());
	EXPECT_TRUE(SyslogLines().empty()) << "a missing file is not logged";

	// Empty text, a cut-off object, plain words and a bare null are all treated as not JSON:
	// SERVICECFG_ERR_FORMAT and the not-a-json message.
	for (const char *text : {"", "{\"auto_start\":", "not json", "null"}) {
		std::ofstream(path_, std::ios::trunc) << text;
		ClearSyslog();
		EXPECT_EQ(-1, servicecfg_validate(path_.c_str())) << text;
		EXPECT_EQ(SERVICECFG_ERR_FORMAT, KLIBCErrGet()) << text;
		EXPECT_TRUE(SyslogHas(LOG_ERR, "[" + path_ + "] is not a json format file.")) << text;
	}

	ClearSyslog();
	// A null path gives KERR_BAD_PARAM with a generic log line.
	EXPECT_EQ(-1, servicecfg_validate(nullptr));
	EXPECT_EQ(KERR_BAD_PARAM, KLIBCErrGet());
	EXPECT_TRUE(SyslogHas(LOG_ERR, "Bad Parameters."));
}

TEST(ConfigPathTest, TypesAndArguments)
{
	char path[128];
	const struct {
		int type;
		const char *path;
	} types[] = {
		{SERVICECFG_TYPE_DEFAULT, "/usr/tavo/etc/tavoservice.d/smbd.cfg"},
		{SERVICECFG_TYPE_OVERRIDE, "/usr/tavo/etc/tavoservice.override/smbd.cfg"},
		{SERVICECFG_TYPE_RUNTIME, "/run/tavoservice/service/smbd.cfg"},
	};
	// Each layer type maps to its directory plus <serv>.cfg.
	for (const auto &t : types) {
		ASSERT_EQ(0, servicecfg_config_path_get(t.type, "smbd", path, sizeof(path)));
		EXPECT_STREQ(t.path, path);
	}
	// Size 10 keeps 9 characters and a terminator and still returns 0: cutting the path short is
	// not an error.
	ASSERT_EQ(0, servicecfg_config_path_get(SERVICECFG_TYPE_RUNTIME, "smbd", path, 10));
	EXPECT_STREQ("/run/tavo", path) << "cut to the buffer";

	const struct {
		int type;
		const char *serv;
		char *buf;
		int size;
		const char *logged; // null: nothing logged
	} bad[] = {
		{3, "smbd", path, sizeof(path), nullptr},
		{-1, "smbd", path, sizeof(path), nullptr},
		{0, nullptr, path, sizeof(path), "Invaild Argument (((void *)0) != szServ)=[0]\n"},
		{0, "smbd", nullptr, sizeof(path), "Invaild Argument (((void *)0) != szPath)=[0]\n"},
		{0, "smbd", path, 0, "Invaild Argument (0 < cbPath)=[0]\n"},
	};
	// Out-of-range types (3, -1) fail without a log line; a null name, a null buffer or a zero
	// size fail with their argument check logged; each case sets KERR_BAD_PARAM.
	for (const auto &b : bad) {
		ClearSyslog();
		KLIBCErrSet(0, nullptr, 0);
		EXPECT_EQ(-1, servicecfg_config_path_get(b.type, b.serv, b.buf, b.size));
		EXPECT_EQ(KERR_BAD_PARAM, KLIBCErrGet());
		if (b.logged)
			EXPECT_TRUE(SyslogHas(LOG_ERR, b.logged)) << b.logged;
		else
			EXPECT_TRUE(SyslogLines().empty());
	}
}

TEST(ListFromArrayTest, StringsOnceInOrder)
{
	// The array mixes strings with a number, a repeated "x" and a null; "s" and "o" are not
	// arrays.
	json_object *obj = json_tokener_parse(R"({"a":["x","y",3,"x",null,"z"],"s":"x","o":{}})");
	ASSERT_NE(nullptr, obj);
	SZ_LIST *list = KLIBCSzListAlloc(512);
	ASSERT_EQ(0, KLIBCSzListAppend(&list, "y"));
	// The existing y stays first, and only x and z are appended, once each, skipping non-strings
	// and repeats; the return of 3 matches both the list size and the distinct strings in the
	// array.
	EXPECT_EQ(3, servicecfg_list_get_from_array(obj, "a", &list));
	ASSERT_EQ(3, list->count);
	EXPECT_STREQ("y", KLIBCSzListGet(list, 0));
	EXPECT_STREQ("x", KLIBCSzListGet(list, 1));
	EXPECT_STREQ("z", KLIBCSzListGet(list, 2));
	// A non-array or absent key returns 0 and changes nothing; a null object, key or list pointer
	// returns -1, and the count stays 3.
	EXPECT_EQ(0, servicecfg_list_get_from_array(obj, "s", &list)) << "not an array";
	EXPECT_EQ(0, servicecfg_list_get_from_array(obj, "missing", &list));
	EXPECT_EQ(-1, servicecfg_list_get_from_array(nullptr, "a", &list));
	EXPECT_EQ(-1, servicecfg_list_get_from_array(obj, nullptr, &list));
	EXPECT_EQ(-1, servicecfg_list_get_from_array(obj, "a", nullptr));
	EXPECT_EQ(3, list->count);
	KLIBCSzListFree(list);
	json_object_put(obj);
}

} // namespace
