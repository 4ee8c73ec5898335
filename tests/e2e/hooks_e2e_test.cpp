// The version hooks end to end: the real updater run with "-k pre" and
// "-k post" inside throwaway appliances, checked through its exit status, its
// syslog lines, the calls the stand-in tools recorded, the boot partition's
// vault afterwards, the edited event script and the copy that reached a real
// rsync daemon.
#include <cpuid.h>
#include <sodium.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "support/temp_dir.h"
#include "testbed.h"

namespace {

using vos::sim::Appliance;

constexpr const char kCccConf[] = "/usr/tavo/etc/ccc/cccinfo.conf";
constexpr const char kCccTool[] = "/var/packages/Hypervane/target/bin/tavoccctool";
constexpr const char kCccPreparer[] = "/usr/tavo/bin/tavocccupgradeprepare";
constexpr const char kCccIncompatible[] = "/usr/tavo/etc/ccc/incompatible.upgrading";
constexpr const char kHaTool[] = "/usr/tavo/tavoha/sbin/tavoha";
constexpr const char kCrmNode[] = "/bin/crm_node";

const char *const kPkiLibraries[] = {
	"/var/packages/Containa/target/lib/libtavopki.so",
	"/var/packages/Containa/target/lib/libtavopki.so.6",
	"/var/packages/Hypervane/target/lib/libtavopki.so",
	"/var/packages/Hypervane/target/lib/libtavopki.so.6",
	"/var/packages/Postrix-Server/target/lib/libtavopki.so",
	"/var/packages/Postrix-Server/target/lib/libtavopki.so.6",
	"/var/packages/SwiftaServer/target/lib/libtavopki.so",
	"/var/packages/SwiftaServer/target/lib/libtavopki.so.6",
};

// Runs "updater -k <phase>" after a shell prologue, and an epilogue whose
// output is kept in /tmp/after (exported). The program's status is the run's.
template <typename A>
auto RunHooks(const A &a, const std::string &phase, const std::string &prologue = "",
	      const std::string &epilogue = "")
{
	std::string script = prologue + "\n\"$0\" -k " + phase + "; rc=$?\n{ " + (epilogue.empty() ? ":" : epilogue) +
			     "\n} >/tmp/after 2>&1\nexit $rc\n";
	return a.Exec({"sh", "-c", script, vos::sim::UpdaterPath()});
}

// True when the run logged, at this priority, a line of the source unit
// ("<unit>.cpp:<line> <text>") or, with an empty unit, exactly text.
template <typename R>
bool Logged(const R &r, std::string_view priority, std::string_view unit, std::string_view text)
{
	for (const auto &l : r.Syslog()) {
		if (l.priority != priority)
			continue;
		size_t at = l.text.find(": ");
		if (at == std::string::npos)
			continue;
		std::string msg = l.text.substr(at + 2);
		if (unit.empty()) {
			if (msg == text)
				return true;
			continue;
		}
		std::string head = std::string(unit) + ".cpp:";
		size_t sp = msg.find(' ');
		if (msg.rfind(head, 0) == 0 && sp != std::string::npos && msg.compare(sp + 1, std::string::npos, text) == 0)
			return true;
	}
	return false;
}

template <typename R>
bool Mentions(const R &r, std::string_view text)
{
	return r.SyslogHas(text);
}

template <typename R>
std::string SyslogDump(const R &r)
{
	std::string s;
	for (const auto &l : r.Syslog())
		s += l.facility + "." + l.priority + " " + l.text + "\n";
	return s + r.Errors();
}

template <typename R>
std::vector<std::vector<std::string>> CallArgs(const R &r, const std::string &tool)
{
	std::vector<std::vector<std::string>> out;
	for (const auto &c : r.Calls(tool))
		out.emplace_back(c.argv.begin() + (c.argv.empty() ? 0 : 1), c.argv.end());
	return out;
}

// ------------------------------------------------------------- dispatcher

TEST(HookDispatch, InstalledBuildSelectsTheVaultEntry)
{
	struct Case {
		const char *what;
		const char *prologue;
		const char *build; // buildnumber, null: key removed
		bool vaultRuns;
		bool buildLogged; // "Failed to get buildnum" expected
	};
	const Case cases[] = {
		{"build 23722 runs the vault entry", "", "23722", true, false},
		{"build 23723 skips it silently", "", "23723", false, false},
		{"no version file: every entry runs", "rm -f /etc.defaults/VERSION", "25000", true, true},
		{"no build number key: every entry runs, nothing logged", "", nullptr, true, false},
		{"a build number too long to read counts as 0", "", "1234567890123456", true, true},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.what);
		Appliance a;
		if (c.build)
			a.Set("/version/buildnumber", c.build);
		else
			a.SetJson("/version/buildnumber", "null");
		auto r = RunHooks(a, "pre", c.prologue);
		EXPECT_EQ(0, r.ExitStatus()) << SyslogDump(r);
		EXPECT_EQ(c.buildLogged, Logged(r, "err", "updater_hook", "Failed to get buildnum from /etc.defaults/VERSION"))
			<< SyslogDump(r);
		EXPECT_EQ(c.vaultRuns, Logged(r, "err", "updater_hook", "execute hook action for version: 23722"))
			<< SyslogDump(r);
		if (c.vaultRuns) {
			// The preset's machine has no usable vault: the soft entry
			// fails, is logged with its build number, and the phase still
			// ends with 0.
			EXPECT_TRUE(Logged(r, "err", "updater_hook_pre_lib", "UpdateTavoPKIVaultKey fail (load)"));
			EXPECT_TRUE(Logged(r, "err", "updater_hook", "failed to execute action: 23722")) << SyslogDump(r);
			EXPECT_EQ(0, r.InstallCount());
		} else {
			EXPECT_FALSE(Mentions(r, "UpdateTavoPKIVaultKey"));
		}
	}
}

// A host of a two-member cluster whose installed build is incompatible with
// the new version, so the preparation runs the system's preparer.
Appliance ClusterHost(const char *build)
{
	Appliance a;
	a.Set("/version/buildnumber", build)
		.File(kCccConf, "runccc=yes\n")
		.Tool(kCccTool, 2, "", std::vector<std::string>{"--cluster-size"})
		.Tool(kCccTool, 0);
	return a;
}

TEST(HookDispatch, ClusterPreparationResultsBecomeTheExitStatus)
{
	struct Case {
		const char *what;
		int preparer; // exit status, -1: no preparer installed and no cluster tool
		bool alreadyIncompatible;
		int status;
	};
	const Case cases[] = {
		{"preparer exits 2", 2, false, 56},
		{"preparer exits 3", 3, false, 58},
		{"preparer exits 5", 5, false, 57},
		{"no preparer anywhere", -1, false, 57},
		{"already under an incompatible upgrade", 0, true, 0},
		{"prepared", 0, false, 0},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.what);
		Appliance a = ClusterHost("23526");
		if (c.preparer >= 0)
			a.Tool(kCccPreparer, c.preparer);
		else
			a.RemoveTool(kCccTool);
		if (c.alreadyIncompatible)
			a.File(kCccIncompatible, "");
		auto r = RunHooks(a, "pre");
		EXPECT_EQ(c.status, r.ExitStatus()) << SyslogDump(r);
		bool stopped = c.status != 0;
		EXPECT_EQ(stopped, Logged(r, "err", "updater_hook",
					  "upgrade flow is interruptted by hard type pre-hook, err=" +
						  std::to_string(c.status)))
			<< SyslogDump(r);
		// A hard failure ends the walk: the later entries (the vault one
		// applies to build 23526) never start.
		EXPECT_EQ(!stopped, Logged(r, "err", "updater_hook", "execute hook action for version: 23722"))
			<< SyslogDump(r);
		size_t preparerRuns = r.Calls(kCccPreparer).size();
		EXPECT_EQ(c.preparer >= 0 && !c.alreadyIncompatible ? 1u : 0u, preparerRuns);
	}
}

TEST(HookDispatch, PostPhaseEndsWithZeroWhenItsHookFails)
{
	{
		SCOPED_TRACE("rollback tool missing");
		Appliance a = ClusterHost("25000");
		a.RemoveTool(kCccTool);
		auto r = RunHooks(a, "post");
		EXPECT_EQ(0, r.ExitStatus());
		EXPECT_TRUE(Logged(r, "err", "ccc",
				   "Failed to exec /var/packages/Hypervane/target/bin/tavoccctool, file not exist"));
		EXPECT_TRUE(Logged(r, "err", "updater_hook_post_lib", "Failed to rollback upgrade prepare, ret: -1"));
		EXPECT_TRUE(Logged(r, "err", "updater_hook", "failed to execute action: 0"));
		EXPECT_TRUE(Logged(r, "err", "updater_hook", "post-hook of version 0 failed, err=255")) << SyslogDump(r);
	}
	{
		SCOPED_TRACE("rollback ran");
		Appliance a = ClusterHost("25000");
		a.Tool(kCccTool, 9, "", std::vector<std::string>{"--vos-upgrade-prepare-rollback"});
		auto r = RunHooks(a, "post");
		EXPECT_EQ(0, r.ExitStatus());
		EXPECT_EQ((std::vector<std::vector<std::string>>{{"--vos-upgrade-prepare-rollback"}}),
			  CallArgs(r, kCccTool));
		EXPECT_TRUE(Logged(r, "err", "ccc", "CCC upgrade prepare rollback result[9]"));
		EXPECT_FALSE(Mentions(r, "post-hook of version")) << SyslogDump(r);
	}
	{
		SCOPED_TRACE("no cluster");
		Appliance a;
		a.Tool(kCccTool, 0);
		auto r = RunHooks(a, "post");
		EXPECT_EQ(0, r.ExitStatus());
		EXPECT_EQ(0u, r.Calls(kCccTool).size());
	}
}

// -------------------------------------------------- high-availability peer

constexpr const char kEventScript[] = R"(#!/bin/sh
HA_PREFIX=/usr/tavo/tavoha
log() {
	echo "$1" >> /tmp/ha/ais.log
}
case "$1" in
"START  ")
	log "[START]"
	;;
"STRUCT  ")
	log "[STRUCT]"
	;;
esac
)";

// The fixture above after the edit: the "UPDT_PRE" branch right before the
// "STRUCT  " label, everything else as it was.
const std::vector<std::string> kEditedScript = {
	R"L(#!/bin/sh)L",
	R"L(HA_PREFIX=/usr/tavo/tavoha)L",
	R"L(log() {)L",
	"\techo \"$1\" >> /tmp/ha/ais.log",
	R"L(})L",
	R"L(case "$1" in)L",
	R"L("START  "))L",
	"\tlog \"[START]\"",
	"\t;;",
	R"L("UPDT_PRE"))L",
	R"L(log "[UPDT_PRE]")L",
	R"L({)L",
	R"L(while [ 1 ]; do)L",
	R"L(if ([ -f /user@example.com ] || [ -f /upd@te_passv.pat ]) && [ "" != "$(/bin/crm status|grep standby|grep "\<$($HA_PREFIX/sbin/tavoha --local-name)\>")" ]; then)L",
	R"L(break)L",
	R"L(fi)L",
	R"L(sleep 1)L",
	R"L(done)L",
	R"L(count=0)L",
	R"L(while [ 1 ]; do)L",
	R"L(if [ -f /tmp/ha/ha_remote_busy ]; then)L",
	R"L(/bin/rm /tmp/ha/ha_remote_busy)L",
	R"L(fi)L",
	R"L(if [ $count -ge 10 ]; then)L",
	R"L(if [ "" != "$(/bin/crm status|grep Online|grep "\<$($HA_PREFIX/sbin/tavoha --local-name)\>")" ]; then)L",
	R"L(break)L",
	R"L(fi)L",
	R"L(count=0)L",
	R"L(else)L",
	R"L(count=$(( count + 1 )))L",
	R"L(sleep 1)L",
	R"L(fi)L",
	R"L(done)L",
	R"L(}&)L",
	R"L(;;)L",
	R"L("STRUCT  "))L",
	"\tlog \"[STRUCT]\"",
	"\t;;",
	R"L(esac)L",
};

std::vector<std::string> Lines(const std::string &text)
{
	std::vector<std::string> out;
	std::istringstream in(text);
	std::string line;
	while (std::getline(in, line))
		out.push_back(line);
	return out;
}

// The peer's address: a loopback address of this test process's own, so
// that two runs of the test at the same time do not meet on port 874 (the
// appliance shares the host's network).
std::string PeerAddress()
{
	unsigned p = static_cast<unsigned>(getpid());
	return "127." + std::to_string((p >> 16) & 0xff) + "." + std::to_string((p >> 8) & 0xff) + "." +
	       std::to_string(1 + (p & 0xff) % 254);
}

// The peer's rsync daemon, on port 874 of the peer's address inside the
// appliance, with the module the hook copies to and the password the hook's
// password file holds.
const std::string kRsyncdConf = R"(pid file = /tmp/hooks-rsyncd.pid
port = 874
address = )" + PeerAddress() + R"(
use chroot = no
[tavoha_root]
	path = /srv/peer
	read only = no
	auth users = root
	secrets file = /etc/hooks-test/rsyncd.secrets
	uid = root
	gid = root
)";

const std::string kStartDaemon =
	"mkdir -p /srv/peer && rsync --daemon --config=/etc/hooks-test/rsyncd.conf || exit 90\n"
	"for i in $(seq 100); do rsync rsync://" + PeerAddress() + ":874/ >/dev/null 2>&1 && break; sleep 0.1; done\n";

constexpr const char kPeerCopy[] = "/srv/peer/tmp/ha/handle_ais.sh";

// This node: the active one of a running pair, without the HA package, whose
// status tool answers as given (an empty answer prints nothing).
Appliance HaNode(const std::string &status, const std::string &name, const std::string &ip)
{
	Appliance a;
	a.Set("/platform/support_ha", "yes")
		.Set("/settings/runha", "yes")
		.File("/etc/hooks-test/handle_ais.sh", kEventScript, 0755)
		.File("/etc/hooks-test/rsyncd.conf", kRsyncdConf)
		.File("/etc/hooks-test/rsyncd.secrets", "root:peer-secret\n", 0600)
		.File("/usr/tavo/tavoha/etc/confsync/rsync.pw", "peer-secret\n", 0600)
		.RemoveTool(kHaTool)
		.Tool(kHaTool, 0, status, std::vector<std::string>{"--status"})
		.Tool(kHaTool, 0, name, std::vector<std::string>{"--remote-name"})
		.Tool(kHaTool, 0, ip, std::vector<std::string>{"--remote-drbdip"})
		.Export("/tmp/ha/handle_ais.sh")
		.Export(kPeerCopy)
		.Export("/tmp/after");
	return a;
}

const std::string kActive = "mkdir -p /tmp/ha && cp /etc/hooks-test/handle_ais.sh /tmp/ha/ && touch /tmp/ha_role_active\n";
const std::string kSyntax = "sh -n /tmp/ha/handle_ais.sh && echo syntax-ok";

TEST(HaPreHook, NothingToDo)
{
	struct Case {
		const char *what;
		const char *prologue;
		bool runha;
		bool package;
	};
	const Case cases[] = {
		{"high availability not running", "mkdir -p /tmp/ha && touch /tmp/ha_role_active", false, false},
		{"this node is not the active one", "", true, false},
		{"the HA package is installed", "touch /tmp/ha_role_active", true, true},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.what);
		Appliance a = HaNode("healthy\n", "vos-peer\n", "127.0.0.1\n");
		a.Set("/settings/runha", c.runha ? "yes" : "no");
		if (c.package)
			a.File("/var/packages/Duplexor/INFO", "package=\"Duplexor\"\n");
		auto r = RunHooks(a, "pre", c.prologue);
		EXPECT_EQ(0, r.ExitStatus()) << SyslogDump(r);
		EXPECT_EQ(0u, r.Calls(kHaTool).size());
		EXPECT_EQ(0u, r.Calls(kCrmNode).size());
	}
}

TEST(HaPreHook, QueriesThatFail)
{
	const std::string peer = PeerAddress() + "\n";
	struct Case {
		const char *what;
		const char *status, *name, *ip;
		int exit;
		const char *line;
		size_t queries; // tavoha calls made
	};
	const Case cases[] = {
		{"pair not healthy", "degraded\n", "vos-peer\n", "127.0.0.1\n", 0,
		 "HA is not healthy(degraded), skip run pre hook", 1},
		{"status prints nothing", "", "vos-peer\n", "127.0.0.1\n", 255, "Failed to get HA status", 1},
		{"peer name empty", "healthy\n", "", "127.0.0.1\n", 255, "Failed to get remote host name", 2},
		{"peer address empty", "healthy\n", "vos-peer\n", "", 255, "Failed to get remote drbd ip", 3},
		{"peer address only a line end", "healthy\n", "vos-peer\n", "\n", 255, "Failed to get remote drbd ip", 3},
		{"no rsync daemon at the peer", "healthy\n", "vos-peer\n", peer.c_str(), 255,
		 "Failed to sync the updated handle ais file to remote", 3},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.what);
		Appliance a = HaNode(c.status, c.name, c.ip);
		auto r = RunHooks(a, "pre", kActive, kSyntax);
		EXPECT_EQ(c.exit, r.ExitStatus()) << SyslogDump(r);
		EXPECT_TRUE(Logged(r, "err", "updater_hook_pre_lib", c.line)) << SyslogDump(r);
		EXPECT_EQ(c.queries, r.Calls(kHaTool).size());
		EXPECT_EQ(0u, r.Calls(kCrmNode).size());
		EXPECT_FALSE(r.File(kPeerCopy).has_value());
		// The script is edited only once the peer is known.
		bool edited = c.queries == 3 && c.exit == 255 && c.ip == peer;
		EXPECT_EQ(edited ? kEditedScript : Lines(kEventScript), Lines(r.File("/tmp/ha/handle_ais.sh").value_or("")));
		if (c.exit != 0) {
			EXPECT_TRUE(Logged(r, "err", "updater_hook",
					   "upgrade flow is interruptted by hard type pre-hook, err=255"));
		}
	}
}

TEST(HaPreHook, PeerNotifiedThroughRsyncDaemonAndCrmNode)
{
	for (int crmExit : {0, 1}) {
		SCOPED_TRACE("crm_node exits " + std::to_string(crmExit));
		Appliance a = HaNode("healthy\n", "vos-peer\n", PeerAddress() + "\n");
		a.Tool(kCrmNode, crmExit);
		auto r = RunHooks(a, "pre", kActive + kStartDaemon, kSyntax);
		ASSERT_NE(90, r.ExitStatus()) << "rsync daemon did not start: " << r.Errors();
		EXPECT_EQ(0, r.ExitStatus()) << SyslogDump(r);

		std::vector<std::vector<std::string>> queries = {{"--status"}, {"--remote-name"}, {"--remote-drbdip"}};
		EXPECT_EQ(queries, CallArgs(r, kHaTool));
		EXPECT_EQ((std::vector<std::vector<std::string>>{{"--node=vos-peer", "--mesg=UPDT_PRE"}}),
			  CallArgs(r, kCrmNode));

		std::string edited = r.File("/tmp/ha/handle_ais.sh").value_or("");
		EXPECT_EQ(kEditedScript, Lines(edited));
		EXPECT_EQ("syntax-ok\n", r.File("/tmp/after").value_or("")) << r.File("/tmp/after").value_or("");
		// The daemon received the edited script under its path.
		EXPECT_EQ(edited, r.File(kPeerCopy).value_or("<not copied>"));
	}
}

// ---------------------------------------------------------------- vault

constexpr const char kSerial[] = "2150ABC012345";
const std::vector<std::string> kMacs = {"021132aabb01", "021132aabb02"};

std::string Hash(std::string_view data, size_t n)
{
	std::string out(n, '\0');
	crypto_generichash(reinterpret_cast<unsigned char *>(out.data()), n,
			   reinterpret_cast<const unsigned char *>(data.data()), data.size(), nullptr, 0);
	return out;
}

std::string MacBytes()
{
	std::string bytes;
	for (const std::string &m : kMacs)
		for (size_t i = 0; i < 12; i += 2)
			bytes += static_cast<char>(strtoul(m.substr(i, 2).c_str(), nullptr, 16));
	return bytes;
}

std::string ProcessorDigest()
{
	unsigned int eax = 0, ebx = 0, ecx = 0, edx = 0;
	__get_cpuid(1, &eax, &ebx, &ecx, &edx);
	std::string data(reinterpret_cast<const char *>(&eax), 4);
	unsigned int brand[12] = {};
	for (unsigned int i = 0; i < 3; ++i)
		__get_cpuid(0x80000002u + i, &brand[i * 4], &brand[i * 4 + 1], &brand[i * 4 + 2], &brand[i * 4 + 3]);
	const char *text = reinterpret_cast<const char *>(brand);
	data.append(text, strnlen(text, sizeof(brand)));
	return Hash(data, 16);
}

std::string ProcessorInfoDigest()
{
	std::ifstream in("/proc/cpuinfo");
	std::string line, data;
	while (std::getline(in, line)) {
		line += "\n";
		if (line.find("cpu MHz\t\t:") == std::string::npos && line.find("bogomips\t:") == std::string::npos)
			data += line;
	}
	return Hash(data, 16);
}

std::string NewKey() { return Hash(Hash(kSerial, 16) + Hash(MacBytes(), 16) + ProcessorDigest(), 32); }
std::string LegacyKey() { return Hash(Hash(kSerial, 16) + Hash(MacBytes(), 16) + ProcessorInfoDigest(), 32); }
std::string Nonce() { return Hash(kSerial, 24); }

std::string Seal(const std::string &plain, const std::string &key)
{
	std::string box(plain.size() + crypto_secretbox_MACBYTES, '\0');
	crypto_secretbox_easy(reinterpret_cast<unsigned char *>(box.data()),
			      reinterpret_cast<const unsigned char *>(plain.data()), plain.size(),
			      reinterpret_cast<const unsigned char *>(Nonce().data()),
			      reinterpret_cast<const unsigned char *>(key.data()));
	return box;
}

std::optional<std::string> Open(const std::string &box, const std::string &key)
{
	if (box.size() < crypto_secretbox_MACBYTES)
		return std::nullopt;
	std::string plain(box.size() - crypto_secretbox_MACBYTES, '\0');
	if (crypto_secretbox_open_easy(reinterpret_cast<unsigned char *>(plain.data()),
				       reinterpret_cast<const unsigned char *>(box.data()), box.size(),
				       reinterpret_cast<const unsigned char *>(Nonce().data()),
				       reinterpret_cast<const unsigned char *>(key.data())) != 0)
		return std::nullopt;
	return plain;
}

std::string Plaintext()
{
	std::string p(496, '\0');
	for (size_t i = 0; i < p.size(); ++i)
		p[i] = static_cast<char>((i * 131 + 7) & 0xff);
	return p;
}

class Vault : public ::testing::Test {
protected:
	void SetUp() override
	{
		ASSERT_GE(sodium_init(), 0);
		ASSERT_FALSE(tmp_.path().empty());
		dir_ = tmp_.path();
	}

	// An appliance of build 23722 with a known identity, the package
	// libraries present and, unless vault is empty, this vault file.
	Appliance Machine(const std::string &vault)
	{
		Appliance a;
		std::string macs;
		for (const std::string &m : kMacs)
			macs += m + "\n";
		a.Set("/version/buildnumber", "23722")
			.Set("/kernel/tavo_serial", std::string(kSerial) + "\n")
			.Set("/kernel/tavo_internal_netif_num", std::to_string(kMacs.size()) + "\n")
			.Set("/kernel/tavo_mac_addresses", macs);
		for (const char *lib : kPkiLibraries)
			a.File(lib, "stale library\n");
		a.Export("/tmp/after");
		if (!vault.empty()) {
			std::string host = dir_ + "/Sone.9";
			std::ofstream(host, std::ios::binary) << vault;
			a.SetJson("/boot/tavoboot2/files/Sone.9", "{\"host\":\"" + host + "\",\"mode\":\"0400\"}");
		}
		return a;
	}

	vos::test::TempDir tmp_{"hooks-vault"};
	std::string dir_;
};

// Lists what the epilogue found: the vault's mode, the boot partition's
// names and the package libraries left.
const std::string kInspect =
	"mkdir -p /mnt/b2 && mount -o ro /dev/tavoboot2 /mnt/b2 && stat -c 'mode %a' /mnt/b2/Sone.9 && ls -A /mnt/b2 | "
	"grep -v lost+found | sort | tr '\\n' ' '; umount /mnt/b2; echo; ls /var/packages/*/target/lib/ 2>/dev/null | "
	"grep -c libtavopki";

TEST_F(Vault, LegacyVaultIsMigratedToTheNewKey)
{
	const std::string legacy = Seal(Plaintext(), LegacyKey());
	ASSERT_NE(NewKey(), LegacyKey());
	auto r = RunHooks(Machine(legacy), "pre", "", kInspect);
	EXPECT_EQ(0, r.ExitStatus()) << SyslogDump(r);
	EXPECT_FALSE(Mentions(r, "Vault")) << SyslogDump(r);
	EXPECT_FALSE(Mentions(r, "UpdateTavoPKIVaultKey fail")) << SyslogDump(r);

	std::string after = r.DeviceFile("tavoboot2", "Sone.9").value_or("");
	ASSERT_EQ(512u, after.size());
	EXPECT_EQ(Plaintext(), Open(after, NewKey()).value_or("<does not open with the new key>"));
	EXPECT_FALSE(Open(after, LegacyKey()).has_value());
	// Mode 0400 kept, no temporary file left beside it, the libraries gone,
	// the boot lock's counter back where it was.
	std::string inspect = r.File("/tmp/after").value_or("");
	EXPECT_NE(std::string::npos, inspect.find("mode 400\n")) << inspect;
	EXPECT_NE(std::string::npos, inspect.find("Sone.9 ")) << inspect;
	EXPECT_EQ(std::string::npos, inspect.find(".Sone.9.new")) << inspect;
	EXPECT_NE(std::string::npos, inspect.find("\n0\n")) << inspect;
	EXPECT_EQ(0, r.InstallCount());

	// Run again on the migrated vault: nothing to do.
	auto again = RunHooks(Machine(after), "pre", "", kInspect);
	EXPECT_EQ(0, again.ExitStatus());
	EXPECT_TRUE(Logged(again, "err", "updater_hook_pre_lib", "new vault, skip update")) << SyslogDump(again);
}

// The new vault is renamed in place, then syncing the boot partition's
// directory fails: the migration is done (the stale libraries go), the
// failure is logged, and the vault opens with the new key.
TEST_F(Vault, DirectorySyncFailureAfterTheRenameIsLoggedNotAFailure)
{
	const std::string legacy = Seal(Plaintext(), LegacyKey());
	Appliance a = Machine(legacy);
	// Only the fsync of the boot partition's directory fails.
	// LeakSanitizer cannot run under ptrace (sanitizer builds).
	const std::string script = "strace -E LSAN_OPTIONS=detect_leaks=0 -f -qq -o /dev/null -P /tmp/bootmnt "
				   "-e trace=fsync -e inject=fsync:error=EIO "
				   "\"$0\" -k pre; rc=$?\n{ " + kInspect + "\n} >/tmp/after 2>&1\nexit $rc\n";
	auto r = a.Exec({"sh", "-c", script, vos::sim::UpdaterPath()});
	EXPECT_EQ(0, r.ExitStatus()) << SyslogDump(r);
	EXPECT_TRUE(Logged(r, "warning", "", "the Vault is renamed in place, its directory not synced: Input/output error"))
		<< SyslogDump(r);
	EXPECT_FALSE(Mentions(r, "UpdateTavoPKIVaultKey fail")) << SyslogDump(r);
	EXPECT_EQ(Plaintext(), Open(r.DeviceFile("tavoboot2", "Sone.9").value_or(""), NewKey())
				       .value_or("<does not open with the new key>"));
	EXPECT_NE(std::string::npos, r.File("/tmp/after").value_or("").find("\n0\n")) << r.File("/tmp/after").value_or("");
}

TEST_F(Vault, NewVaultIsLeftByteForByte)
{
	const std::string current = Seal(Plaintext(), NewKey());
	auto r = RunHooks(Machine(current), "pre", "", kInspect);
	EXPECT_EQ(0, r.ExitStatus());
	EXPECT_TRUE(Logged(r, "err", "updater_hook_pre_lib", "new vault, skip update")) << SyslogDump(r);
	EXPECT_EQ(current, r.DeviceFile("tavoboot2", "Sone.9").value_or(""));
	// The libraries stay when nothing was migrated.
	EXPECT_NE(std::string::npos, r.File("/tmp/after").value_or("").find("\n8\n")) << r.File("/tmp/after").value_or("");
}

TEST_F(Vault, UnusableVaultOrIdentity)
{
	const std::string legacy = Seal(Plaintext(), LegacyKey());
	struct Case {
		const char *what;
		std::string vault;
		const char *netif;   // null: as the machine has it
		const char *macs;    // null: as the machine has it
		std::vector<std::pair<const char *, const char *>> lines; // priority, unprefixed text
	};
	const Case cases[] = {
		{"no vault", "", nullptr, nullptr,
		 {{"crit", "unable to load the Vault (open), No such file or directory"}}},
		{"511-byte vault", legacy.substr(0, 511), nullptr, nullptr, {{"crit", "invalid Vault: st_size"}}},
		{"vault of another machine", Seal(Plaintext(), Hash("other", 32)), nullptr, nullptr,
		 {{"err", "fail to decrypt vault"}}},
		{"no internal interfaces", legacy, "0\n", nullptr,
		 {{"err", "fail to get key"}, {"err", "fail to get legacy key"}}},
		{"a MAC line of 11 digits", legacy, nullptr, "021132aabb0\n021132aabb02\n",
		 {{"err", "fail to get key"}, {"err", "fail to get legacy key"}}},
		{"fewer MAC lines than interfaces", legacy, "3\n", nullptr,
		 {{"err", "fail to get key"}, {"err", "fail to get legacy key"}}},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.what);
		Appliance a = Machine(c.vault);
		if (c.netif)
			a.Set("/kernel/tavo_internal_netif_num", c.netif);
		if (c.macs)
			a.Set("/kernel/tavo_mac_addresses", c.macs);
		auto r = RunHooks(a, "pre", "", kInspect);
		EXPECT_EQ(0, r.ExitStatus()) << SyslogDump(r);
		for (const auto &[priority, text] : c.lines)
			EXPECT_TRUE(Logged(r, priority, "", text)) << text << "\n" << SyslogDump(r);
		EXPECT_TRUE(Logged(r, "err", "updater_hook_pre_lib", "UpdateTavoPKIVaultKey fail (load)")) << SyslogDump(r);
		EXPECT_TRUE(Logged(r, "err", "updater_hook", "failed to execute action: 23722"));
		EXPECT_EQ(c.vault, r.DeviceFile("tavoboot2", "Sone.9").value_or(""));
		EXPECT_NE(std::string::npos, r.File("/tmp/after").value_or("").find("\n8\n"));
	}
}

TEST_F(Vault, FailedWriteLeavesTheOldVault)
{
	// The boot partition is full: the new vault cannot be written, and the
	// old one must still open with the key it was made for.
	const std::string legacy = Seal(Plaintext(), LegacyKey());
	const std::string fill =
		"mkdir -p /mnt/b2 && mount /dev/tavoboot2 /mnt/b2 || exit 91\n"
		"dd if=/dev/zero of=/mnt/b2/fill bs=4096 2>/dev/null; dd if=/dev/zero of=/mnt/b2/fill2 bs=512 2>/dev/null\n"
		"umount /mnt/b2 || exit 92\n";
	auto r = RunHooks(Machine(legacy), "pre", fill, kInspect);
	EXPECT_EQ(0, r.ExitStatus()) << SyslogDump(r);
	EXPECT_TRUE(Logged(r, "crit", "", "unable to flush the Vault (write), No space left on device")) << SyslogDump(r);
	EXPECT_TRUE(Logged(r, "err", "updater_hook_pre_lib", "UpdateTavoPKIVaultKey fail (flush)"));
	std::string after = r.DeviceFile("tavoboot2", "Sone.9").value_or("");
	EXPECT_EQ(legacy, after);
	EXPECT_EQ(Plaintext(), Open(after, LegacyKey()).value_or("<lost>"));
	std::string inspect = r.File("/tmp/after").value_or("");
	EXPECT_EQ(std::string::npos, inspect.find(".Sone.9.new")) << inspect;
	EXPECT_NE(std::string::npos, inspect.find("\n8\n")) << inspect;
}

} // namespace
