// Platform queries at the appliance's own paths: yes-flags, the answers
// cached in marker files and in the process, serial numbers and the cluster
// file-system membership. Each query whose process cache matters runs in a
// fresh child process.
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "support/appliance_files.h"
#include "support/syslog_capture.h"
#include "sysinfo.h"

namespace fs = std::filesystem;
using vos::test::ClearSyslog;
using vos::test::SyslogLines;
using vos::test::ReadFile;
using vos::test::SyslogHas;
using vos::test::WriteFile;

namespace {

// Capability keys go into the defaults file and run-state keys into the current file, matching
// where each query is shown to pick them up.
constexpr const char kDefaults[] = "/etc.defaults/tavoinfo.conf";
constexpr const char kCurrent[] = "/etc/tavoinfo.conf";

// Writes a line of the form key="value". The write must report 1, or the test stops and names the
// key.
void SetKey(const char *path, const char *key, const char *value)
{
	ASSERT_EQ(1, KLIBCFileSetKeyValue(path, key, value, "%s=\"%s\"\n")) << key;
}

// The answer of fn in a child process of its own (fresh process caches).
int InChild(const std::function<int()> &fn)
{
	// The child exits with only the low 8 bits of fn's result, so an answer must fit in 0..255.
	// _exit skips atexit handlers and the test framework's teardown in the child. The parent gets
	// -1 if the child did not exit normally.
	pid_t pid = fork();
	if (pid == 0)
		_exit(fn() & 0xFF);
	int ws = 0;
	waitpid(pid, &ws, 0);
	return WIFEXITED(ws) ? WEXITSTATUS(ws) : -1;
}

// Marker files outlive the process and the test, so each test clears them to make the
// configuration the only input. fs::remove on a missing name simply returns false.
void RemoveMarkers()
{
	for (const char *m : {"/tmp/.dualhead", "/tmp/.not.dualhead", "/tmp/.systemdr.running",
			      "/tmp/.systemdr.not.running", "/tmp/.ha.running", "/tmp/.ha.not.running",
			      "/tmp/ha_role_active"})
		fs::remove(m);
}

// Only "yes" in any letter case counts; "yess", "yes12", an empty value or an absent key all give
// 0. conf_usbkelp is asked in a fresh child because it keeps its first answer for the life of the
// process.
TEST(ConfKeyTest, YesFlags)
{
	VOS_REQUIRE_APPLIANCE();
	const struct {
		const char *value; // null: key absent
		int yes;
	} cases[] = {{"yes", 1}, {"YES", 1}, {"Yes", 1}, {"no", 0}, {"yess", 0}, {"yes12", 0}, {"", 0}, {nullptr, 0}};
	for (const auto &c : cases) {
		if (c.value) {
			SetKey(kDefaults, "usbkelp", c.value);
		} else {
			// Deletes the usbkelp line together with its newline, so the key is truly absent
			// rather than empty.
			std::string text = ReadFile(kDefaults).value_or("");
			size_t at = text.find("usbkelp=");
			if (at != std::string::npos)
				text.erase(at, text.find('\n', at) - at + 1);
			WriteFile(kDefaults, text);
		}
		const char *label = c.value ? c.value : "absent";
		EXPECT_EQ(c.yes, conf_key_is_yes("usbkelp")) << label;
		EXPECT_EQ(c.yes, InChild(conf_usbkelp)) << label;
	}
	EXPECT_EQ(0, conf_key_is_yes(nullptr));
	EXPECT_EQ(0, conf_key_is_yes("no_such_key"));
}

TEST(ConfKeyTest, CapabilitiesAreCachedInTheProcess)
{
	VOS_REQUIRE_APPLIANCE();
	SetKey(kDefaults, "supportraid", "yes");
	SetKey(kDefaults, "supportsas", "no");
	SetKey(kDefaults, "usbkelp", "yes");
	// Expected trace: first = 1 | 0<<1 | 1<<2 = 5. Second is also 5, because the values were
	// cached. The result is 5 | 5<<3 | 1<<4 = 0x3D, and the mask 0x15 keeps bits 0, 2 and 4.
	EXPECT_EQ(0x15, InChild([] {
			  int first = conf_support_raid() | conf_support_sas() << 1 | conf_usbkelp() << 2;
			  KLIBCFileSetKeyValue(kDefaults, "supportraid", "no", "%s=\"%s\"\n");
			  KLIBCFileSetKeyValue(kDefaults, "supportsas", "yes", "%s=\"%s\"\n");
			  KLIBCFileSetKeyValue(kDefaults, "usbkelp", "no", "%s=\"%s\"\n");
			  int second = conf_support_raid() | conf_support_sas() << 1 | conf_usbkelp() << 2;
			  return first | second << 3 | (first == second) << 4;
		  }) & 0x15)
		<< "raid 1, sas 0, usbkelp 1, and the same after the settings changed";
}

// With no marker, the setting decides and the matching marker file is created. A marker that is
// already present overrides the setting in both directions, and no new marker is made.
TEST(MarkerTest, DualHead)
{
	VOS_REQUIRE_APPLIANCE();
	const struct {
		const char *name;
		const char *setting;
		const char *marker; // present before the call
		int answer;
		const char *created; // marker expected afterwards
	} cases[] = {
		{"no marker, yes", "yes", nullptr, 1, "/tmp/.dualhead"},
		{"no marker, yes in capitals", "YES", nullptr, 1, "/tmp/.dualhead"},
		{"no marker, no", "no", nullptr, 0, "/tmp/.not.dualhead"},
		{"negative marker wins over yes", "yes", "/tmp/.not.dualhead", 0, nullptr},
		{"positive marker wins over no", "no", "/tmp/.dualhead", 1, nullptr},
	};
	for (const auto &c : cases) {
		RemoveMarkers();
		SetKey(kDefaults, "support_dual_head", c.setting);
		if (c.marker)
			WriteFile(c.marker, "");
		EXPECT_EQ(c.answer, InChild(conf_support_dual_head)) << c.name;
		if (c.created) {
			EXPECT_TRUE(fs::is_regular_file(c.created)) << c.name;
		}
		if (!c.marker) {
			// Every case without a planted marker has a created marker, so this picks the opposite
			// marker, which must not exist.
			const char *other = std::string(c.created) == "/tmp/.dualhead" ? "/tmp/.not.dualhead" : "/tmp/.dualhead";
			EXPECT_FALSE(fs::exists(other)) << c.name;
		}
	}

	// One process looks once: neither a new setting nor a removed marker
	// changes its answer, and no marker is made on the second call.
	RemoveMarkers();
	SetKey(kDefaults, "support_dual_head", "no");
	// The child returns 1 only if the first "no" answer survived a removed marker and a changed
	// setting, and if no marker was created on the second call.
	EXPECT_EQ(1, InChild([] {
			  int first = conf_support_dual_head();
			  fs::remove("/tmp/.not.dualhead");
			  KLIBCFileSetKeyValue(kDefaults, "support_dual_head", "yes", "%s=\"%s\"\n");
			  int second = conf_support_dual_head();
			  return first == 0 && second == 0 && !fs::exists("/tmp/.dualhead") &&
				 !fs::exists("/tmp/.not.dualhead");
		  }));
}

TEST(MarkerTest, PlantedLinksAreNotFollowed)
{
	VOS_REQUIRE_APPLIANCE();
	RemoveMarkers();
	// Dangling links at the names the queries create: the targets must not
	// appear, the failure is logged, and the computed answer stands.
	const struct {
		const char *link;
		const char *target;
		const char *path;
		const char *key;
		std::function<int()> query;
		int answer;
	} cases[] = {
		{"/tmp/.not.dualhead", "/etc/planted-dualhead", kDefaults, "support_dual_head", conf_support_dual_head, 0},
		{"/tmp/.systemdr.running", "/etc/planted-systemdr", kCurrent, "runsystemdr", conf_systemdr_running, 1},
		{"/tmp/.ha.not.running", "/etc/planted-ha", kCurrent, "runha", ha_is_running, 0},
	};
	SetKey(kDefaults, "support_dual_head", "no");
	SetKey(kCurrent, "runsystemdr", "yes");
	SetKey(kCurrent, "runha", "no");
	for (const auto &c : cases) {
		// The link points at a file that does not exist under /etc. The query must neither create
		// that file nor replace the link. It must still return the answer computed from the
		// setting.
		ASSERT_EQ(0, symlink(c.target, c.link));
		EXPECT_EQ(c.answer, InChild(c.query)) << c.link;
		EXPECT_FALSE(fs::exists(c.target)) << c.link;
		EXPECT_TRUE(fs::is_symlink(c.link)) << c.link;
		fs::remove(c.link);
	}
	// Dual head and disaster recovery report the marker they could not make.
	ASSERT_EQ(0, symlink("/etc/planted-dualhead", "/tmp/.not.dualhead"));
	// The captured syslog is cleared first, so only this call's LOG_ERR line can satisfy the
	// check. The child exits 0 on success.
	EXPECT_EQ(0, InChild([] {
			  ClearSyslog();
			  int answer = conf_support_dual_head();
			  return answer == 0 && SyslogHas(LOG_ERR, "Failed to touch '/tmp/.not.dualhead'") ? 0 : 1;
		  }));
	RemoveMarkers();
}

// Disaster recovery has no cache in the process; the marker file alone keeps the first answer.
// "no" creates the not-running marker, and the answer stays 0 after the setting becomes yes.
// Removing that marker gives 1 and creates the running marker, which then holds 1 against a later
// "no".
TEST(MarkerTest, DisasterRecovery)
{
	VOS_REQUIRE_APPLIANCE();
	RemoveMarkers();
	SetKey(kCurrent, "runsystemdr", "no");
	EXPECT_EQ(0, conf_systemdr_running());
	EXPECT_TRUE(fs::is_regular_file("/tmp/.systemdr.not.running"));
	SetKey(kCurrent, "runsystemdr", "yes");
	EXPECT_EQ(0, conf_systemdr_running()) << "the marker keeps the first answer";
	fs::remove("/tmp/.systemdr.not.running");
	EXPECT_EQ(1, conf_systemdr_running()) << "no cache in the process";
	EXPECT_TRUE(fs::is_regular_file("/tmp/.systemdr.running"));
	SetKey(kCurrent, "runsystemdr", "no");
	EXPECT_EQ(1, conf_systemdr_running());
	RemoveMarkers();
}

// A positive HA answer writes no marker, and a negative one writes .ha.not.running, which then
// sticks. The role file counts only while HA runs, so after "no" the answer is 0 even though the
// file exists. Finally, a .ha.running file written by the service overrides support_ha=no, but a
// directory at that path does not count.
TEST(MarkerTest, HighAvailability)
{
	VOS_REQUIRE_APPLIANCE();
	RemoveMarkers();
	SetKey(kDefaults, "support_ha", "yes");
	SetKey(kCurrent, "runha", "yes");
	EXPECT_EQ(1, ha_is_running());
	EXPECT_EQ(1, ha_is_running());
	EXPECT_FALSE(fs::exists("/tmp/.ha.running")) << "the positive answer is not recorded here";
	EXPECT_EQ(0, ha_is_role_active());
	WriteFile("/tmp/ha_role_active", "");
	EXPECT_EQ(1, ha_is_role_active());

	SetKey(kCurrent, "runha", "no");
	EXPECT_EQ(0, ha_is_running());
	EXPECT_TRUE(fs::is_regular_file("/tmp/.ha.not.running"));
	SetKey(kCurrent, "runha", "yes");
	EXPECT_EQ(0, ha_is_running()) << "the negative marker keeps the answer";
	EXPECT_EQ(0, ha_is_role_active());

	RemoveMarkers();
	SetKey(kDefaults, "support_ha", "no");
	WriteFile("/tmp/.ha.running", "");
	EXPECT_EQ(1, ha_is_running()) << "the service's own marker wins";
	fs::remove("/tmp/.ha.running");
	fs::create_directory("/tmp/.ha.running");
	EXPECT_EQ(0, ha_is_running()) << "only a regular file counts";
	fs::remove("/tmp/.ha.running");
	RemoveMarkers();
}

TEST(SerialTest, KernelFiles)
{
	VOS_REQUIRE_APPLIANCE();
	// The trailing newline in the kernel file is not part of the returned serial. Selector 0 reads
	// tavo_serial, and selector 1 reads tavo_custom_serial.
	WriteFile("/proc/sys/kernel/tavo_serial", "ABC123\n");
	WriteFile("/proc/sys/kernel/tavo_custom_serial", "CUSTOM9");
	char buf[36];
	EXPECT_EQ(0, dsinfo_get_serial_number(buf, sizeof(buf), 0));
	EXPECT_STREQ("ABC123", buf);
	// A size of 7 is just enough for "ABC123" and its terminator; a size of 6 below fails.
	EXPECT_EQ(0, dsinfo_get_serial_number(buf, 7, 0));
	EXPECT_STREQ("ABC123", buf);
	EXPECT_EQ(0, dsinfo_get_serial_number(buf, sizeof(buf), 1));
	EXPECT_STREQ("CUSTOM9", buf);

	// Too small for the serial and its terminator: nothing is handed back.
	memset(buf, 'x', sizeof(buf));
	KLIBCErrSet(0, nullptr, 0);
	EXPECT_EQ(-1, dsinfo_get_serial_number(buf, 6, 0));
	EXPECT_EQ(std::string(6, '\0'), std::string(buf, 6));
	EXPECT_EQ('x', buf[6]) << "only the given size is cleared";
	EXPECT_EQ(KERR_BAD_PARAM, KLIBCErrGet());

	// At most 35 characters are read.
	WriteFile("/proc/sys/kernel/tavo_serial", std::string(40, 'S') + "\n");
	EXPECT_EQ(0, dsinfo_get_serial_number(buf, sizeof(buf), 0));
	EXPECT_EQ(std::string(35, 'S'), buf);

	// Selector 2 is neither file: it returns -1 and records no error, whereas a null buffer
	// records KERR_BAD_PARAM.
	KLIBCErrSet(0, nullptr, 0);
	EXPECT_EQ(-1, dsinfo_get_serial_number(buf, sizeof(buf), 2));
	EXPECT_EQ(0, KLIBCErrGet()) << "an unknown selector records nothing";
	EXPECT_EQ(-1, dsinfo_get_serial_number(nullptr, sizeof(buf), 0));
	EXPECT_EQ(KERR_BAD_PARAM, KLIBCErrGet());
	// A zero size is refused, and a missing custom serial file makes selector 1 fail.
	EXPECT_EQ(-1, dsinfo_get_serial_number(buf, 0, 0));
	fs::remove("/proc/sys/kernel/tavo_custom_serial");
	EXPECT_EQ(-1, dsinfo_get_serial_number(buf, sizeof(buf), 1));
	// Leaves the custom serial file in place, holding only a newline.
	WriteFile("/proc/sys/kernel/tavo_custom_serial", "\n");
}

TEST(GlusterTest, MembershipAndRole)
{
	VOS_REQUIRE_APPLIANCE();
	const std::string conf = "/var/packages/Brickloom/etc/tavogluster.conf";
	fs::remove_all("/var/packages/Brickloom");
	SetKey(kCurrent, "join_vos_cms", "yes");
	// With no membership file the role is 0, and the value lookup returns 0 without writing the
	// buffer, which still holds "keep".
	EXPECT_EQ(0, gluster_member_role_get()) << "no membership file";
	char buf[8] = "keep";
	EXPECT_EQ(0, gluster_conf_value_get("role", buf, sizeof(buf)));
	EXPECT_STREQ("keep", buf) << "the buffer is untouched without the file";

	fs::create_directories(fs::path(conf).parent_path());
	// A role counts only when join_vos_cms is yes, gluster_id is present and role is a number from
	// 1 to 15; 0, 16 and "abc" all give 0. gluster_member_role_test(m) is 1 when the role has bit
	// m: 3 has bit 1 but not bit 4, and 15 has both. The nine-digit role makes all three calls
	// report -1.
	const struct {
		const char *join;
		const char *file;
		int role;
		int mask1;
		int mask4;
	} cases[] = {
		{"yes", "gluster_id=\"c1\"\nrole=\"3\"\n", 3, 1, 0},
		{"yes", "gluster_id=\"c1\"\nrole=\"15\"\n", 15, 1, 1},
		{"yes", "gluster_id=\"c1\"\nrole=\"16\"\n", 0, 0, 0},
		{"yes", "gluster_id=\"c1\"\nrole=\"0\"\n", 0, 0, 0},
		{"yes", "gluster_id=\"c1\"\nrole=\"abc\"\n", 0, 0, 0},
		{"yes", "role=\"3\"\n", 0, 0, 0},                          // no identity
		{"no", "gluster_id=\"c1\"\nrole=\"3\"\n", 0, 0, 0},        // not joined
		{"yes", "gluster_id=\"c1\"\nrole=\"123456789\"\n", -1, -1, -1}, // read error
	};
	for (const auto &c : cases) {
		SetKey(kCurrent, "join_vos_cms", c.join);
		WriteFile(conf, c.file);
		EXPECT_EQ(c.role, gluster_member_role_get()) << c.file;
		EXPECT_EQ(c.mask1, gluster_member_role_test(1)) << c.file;
		EXPECT_EQ(c.mask4, gluster_member_role_test(4)) << c.file;
	}
	ClearSyslog();
	// A null key returns -1 and logs "Bad Parameter" at LOG_ERR.
	EXPECT_EQ(-1, gluster_conf_value_get(nullptr, buf, sizeof(buf)));
	EXPECT_TRUE(SyslogHas(LOG_ERR, "Bad Parameter"));
	fs::remove_all("/var/packages/Brickloom");
}

} // namespace
