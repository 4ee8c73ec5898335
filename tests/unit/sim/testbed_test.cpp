// Tests of the simulated appliance itself, run from the host: the host is
// left exactly as it was, appliances do not see each other, and what the
// appliance provides (kernel files, devices, volumes, syslog capture,
// stand-in tools) behaves as the scenario says.

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <linux/loop.h>
#include <sys/ioctl.h>
#include <sys/ipc.h>
#include <sys/sem.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "scenario.h"
#include "support/temp_dir.h"
#include "testbed.h"

namespace fs = std::filesystem;
using vos::sim::Appliance;
using vos::sim::RunResult;

namespace {

std::string Slurp(const std::string &path)
{
	std::string s;
	vos::sim::ReadFile(path, &s);
	return s;
}

// The launcher's run directory, as the appliance's overlay names it.
std::string RunDirOf(const std::string &mounts)
{
	size_t at = mounts.find("upperdir=");
	if (at == std::string::npos)
		return {};
	at += 9;
	size_t end = mounts.find("/w/upper", at);
	return end == std::string::npos ? std::string() : mounts.substr(at, end - at);
}

// Loop devices attached for a run: the launcher labels each with the
// run's name (the backing file's path says nothing once the run's private
// file system is gone).
std::vector<std::string> LoopsOf(const std::string &run_dir)
{
	std::string run_name = fs::path(run_dir).filename().string();
	std::vector<std::string> found;
	std::error_code ec;
	for (const auto &e : fs::directory_iterator("/sys/block", ec)) {
		std::string name = e.path().filename().string();
		if (name.rfind("loop", 0) != 0)
			continue;
		int fd = open(("/dev/" + name).c_str(), O_RDONLY | O_CLOEXEC);
		if (fd < 0)
			continue;
		loop_info64 info{};
		if (ioctl(fd, LOOP_GET_STATUS64, &info) == 0 &&
		    std::string(reinterpret_cast<char *>(info.lo_file_name)).rfind(run_name + ":", 0) == 0)
			found.push_back(name);
		close(fd);
	}
	return found;
}

// Nothing of the run is left on the host: no directory, mount or loop device.
void ExpectHostClean(const std::string &run_dir)
{
	ASSERT_FALSE(run_dir.empty());
	ASSERT_EQ(run_dir.rfind("/tmp/vos-appliance.", 0), 0u) << run_dir;
	EXPECT_FALSE(fs::exists(run_dir)) << run_dir;
	EXPECT_EQ(Slurp("/proc/self/mountinfo").find(run_dir), std::string::npos);
	EXPECT_EQ(LoopsOf(run_dir), std::vector<std::string>{});
}

// CRC-32 (reflected, polynomial 0xEDB88320) computed bit by bit, as an
// independent reference for the cksum stand-in.
uint32_t BitwiseCrc32(const std::string &data)
{
	uint32_t crc = 0xFFFFFFFFu;
	for (unsigned char c : data) {
		crc ^= c;
		for (int k = 0; k < 8; ++k)
			crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
	}
	return ~crc;
}

} // namespace

// Writes through the overlay, mounts, loop devices and semaphores made
// inside stay inside, whether the command ends normally, crashes with a
// mount still held and a daemon left behind, or is killed.
TEST(TestbedHost, HostUntouchedAfterRun)
{
	// A file on the host's root file system, visible through the overlay.
	std::string probe = fs::current_path().string() + "/vos-testbed-probe-" + std::to_string(getpid());
	ASSERT_FALSE(fs::exists(probe));
	struct Case {
		const char *name;
		std::string script;
		int want_status;   // command's exit status, or -1 for a signal
		int want_signal;
	};
	const std::string common = "cat /proc/mounts; echo leak > " + probe +
				   "; echo leak > /etc/vos-testbed-leak; ipcmk -S 1 >/dev/null; ipcs -s | grep '^0x' | cut -d' ' -f1; "
				   "mkdir -p /tmp/bootmnt && mount /dev/tavoboot2 /tmp/bootmnt; ";
	const Case cases[] = {
		{"normal end", common + "exit 3", 3, 0},
		{"crash with a busy mount and a daemon", common + "cd /tmp/bootmnt; (cd /volume1 && sleep 300) & kill -SEGV $$", -1,
		 SIGSEGV},
		{"killed", common + "kill -9 $$", -1, SIGKILL},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		RunResult r = Appliance().Exec({"sh", "-c", c.script});
		EXPECT_EQ(r.ExitStatus(), c.want_status) << r.Errors();
		EXPECT_EQ(r.TermSignal(), c.want_signal);
		std::string out = r.Output();
		std::string run_dir = RunDirOf(out);
		ExpectHostClean(run_dir);
		EXPECT_FALSE(fs::exists(probe));
		EXPECT_FALSE(fs::exists("/etc/vos-testbed-leak"));
		// The semaphore made inside does not exist on the host.
		size_t key_at = out.find("\n0x");
		ASSERT_NE(key_at, std::string::npos) << out;
		key_t key = static_cast<key_t>(std::stoul(out.substr(key_at + 1, 10), nullptr, 16));
		errno = 0;
		EXPECT_EQ(semget(key, 0, 0), -1);
		EXPECT_EQ(errno, ENOENT);
	}
}

// The launcher itself interrupted (as ctest or a user would) still leaves
// nothing mounted or attached; on SIGTERM it also removes its directory.
TEST(TestbedHost, LauncherKilledLeavesNothingMounted)
{
	for (int sig : {SIGTERM, SIGKILL}) {
		SCOPED_TRACE(strsignal(sig));
		int pipefd[2];
		ASSERT_EQ(pipe(pipefd), 0);
		pid_t pid = fork();
		ASSERT_GE(pid, 0);
		if (pid == 0) {
			dup2(pipefd[1], 1);
			close(pipefd[0]);
			execl(vos::sim::LauncherPath().c_str(), "vos-appliance", "--", "sh", "-c",
			      "grep overlay /proc/mounts; echo ready; exec sleep 300", static_cast<char *>(nullptr));
			_exit(127);
		}
		close(pipefd[1]);
		std::string out;
		char buf[512];
		ssize_t n;
		while (out.find("ready") == std::string::npos && (n = read(pipefd[0], buf, sizeof buf)) > 0)
			out.append(buf, static_cast<size_t>(n));
		close(pipefd[0]);
		ASSERT_NE(out.find("ready"), std::string::npos);
		std::string run_dir = RunDirOf(out);
		kill(pid, sig);
		int status = 0;
		waitpid(pid, &status, 0);
		if (sig == SIGTERM) {
			EXPECT_TRUE(WIFEXITED(status));
			ExpectHostClean(run_dir);
		} else {
			// The kernel unwinds the orphaned namespace on its own; give
			// it a moment, then only the empty run directory may remain.
			for (int i = 0; i < 200 && Slurp("/proc/self/mountinfo").find(run_dir) != std::string::npos; ++i)
				usleep(10000);
			bool loops_free = false;
			for (int i = 0; i < 300 && !(loops_free = LoopsOf(run_dir).empty()); ++i)
				usleep(10000);
			EXPECT_TRUE(loops_free);
			EXPECT_EQ(Slurp("/proc/self/mountinfo").find(run_dir), std::string::npos);
			std::error_code ec;
			fs::remove_all(run_dir, ec);
		}
	}
}

// Two appliances at once: each sees its own /tmp, volumes, boot partition,
// semaphores and processes.
TEST(TestbedHost, ConcurrentAppliancesAreIsolated)
{
	auto script = [](const std::string &me) {
		return "echo " + me + " > /tmp/mark-" + me + "; echo " + me + " > /volume1/mark-" + me +
		       "; mkdir -p /tmp/bootmnt; mount /dev/tavoboot2 /tmp/bootmnt && echo " + me +
		       " > /tmp/bootmnt/mark-" + me + " && umount /tmp/bootmnt; ipcmk -S 1 >/dev/null; sleep 1; "
		       "ls /tmp /volume1; echo sems=$(ipcs -s | grep -c '^0x'); echo procs=$(ls /proc | grep -c '^[0-9]')";
	};
	RunResult runs[2];
	std::thread t0([&] { runs[0] = Appliance().Exec({"sh", "-c", script("a")}); });
	std::thread t1([&] { runs[1] = Appliance().Exec({"sh", "-c", script("b")}); });
	t0.join();
	t1.join();
	const char *names[] = {"a", "b"};
	for (int i = 0; i < 2; ++i) {
		SCOPED_TRACE(names[i]);
		const RunResult &r = runs[i];
		const std::string me = names[i], other = names[1 - i];
		ASSERT_EQ(r.ExitStatus(), 0) << r.Errors();
		std::string out = r.Output();
		EXPECT_NE(out.find("mark-" + me), std::string::npos) << out;
		EXPECT_EQ(out.find("mark-" + other), std::string::npos) << out;
		EXPECT_NE(out.find("sems=1\n"), std::string::npos) << out;
		// The launcher, sh and the few commands of the script; nothing of the host.
		int procs = atoi(out.substr(out.find("procs=") + 6).c_str());
		EXPECT_GE(procs, 2);
		EXPECT_LE(procs, 6);
		EXPECT_EQ(r.DeviceFile("tavoboot2", "mark-" + me), me + "\n");
		EXPECT_FALSE(r.DeviceFile("tavoboot2", "mark-" + other).has_value());
	}
}

// What the preset promises, seen by shell tools inside: kernel files,
// device nodes of the right kind and size, the volume table matching the
// mounts, the installed version, /initrd.
TEST(TestbedHost, DefaultApplianceLayout)
{
	RunResult r = Appliance().Exec(
		{"sh", "-c",
		 "cat /proc/sys/kernel/tavo_hw_version /proc/sys/kernel/tavo_serial; "
		 "for d in tavoboot1 tavoboot2 md0 vg1/volume_1; do echo $d $(stat -c %F /dev/$d) $(blockdev --getsize64 /dev/$d); done; "
		 "cat /run/tavostorage/volumetab; grep ' /volume1 ' /proc/mounts; grep buildnumber /etc.defaults/VERSION; "
		 "grep supportraid /etc.defaults/tavoinfo.conf; test -d /initrd && echo initrd"});
	ASSERT_EQ(r.ExitStatus(), 0) << r.Errors();
	std::string out = r.Output();
	for (const char *want : {"HERON8+\n2150ABC012345\n", "tavoboot1 block special file 16777216\n",
				 "tavoboot2 block special file 33554432\n", "md0 block special file 1073741824\n",
				 "vg1/volume_1 block special file 268435456\n",
				 "/dev/vg1/volume_1 /volume1 normal none loc-internal cnr-internal\n",
				 "/dev/vg1/volume_1 /volume1 ext4 rw,", "buildnumber=\"25000\"\n", "supportraid=\"yes\"\n",
				 "initrd\n"})
		EXPECT_NE(out.find(want), std::string::npos) << "missing: " << want << "\nin:\n" << out;
	// The installed boot partition and the system partition after the run.
	EXPECT_EQ(r.DeviceFiles("tavoboot2"),
		  (std::vector<std::string>{"checksum.tavo", "grub_cksum.tavo", "rd.gz", "zImage"}));
	EXPECT_EQ(r.DeviceFile("tavoboot1", "GRUB_VER"), "GRUB_VER=\"2.06-25000\"\n");
	EXPECT_NE(r.DeviceFile("md0", "etc.defaults/VERSION").value_or("").find("buildnumber=\"25000\""),
		  std::string::npos);
}

// The installed boot partition's checksum file holds, for every boot file,
// the CRC and size the cksum tool prints, the sample field and sum at offset
// 0, and a total line with the three sums.
TEST(TestbedHost, InstalledChecksumFileMatchesBootFiles)
{
	RunResult r = Appliance().Exec({"true"});
	ASSERT_EQ(r.ExitStatus(), 0) << r.Errors();
	std::istringstream in(r.DeviceFile("tavoboot2", "checksum.tavo").value_or(""));
	std::string line;
	uint64_t s2 = 0, s4 = 0, s5 = 0;
	int entries = 0;
	bool total = false;
	while (std::getline(in, line)) {
		std::istringstream f(line);
		if (line[0] == '#') {
			std::string hash, kw;
			uint64_t t2, t4, t5;
			f >> hash >> kw >> t2 >> t4 >> t5;
			EXPECT_EQ(kw, "Tavocksum");
			EXPECT_EQ(t2, s2);
			EXPECT_EQ(t4, s4);
			EXPECT_EQ(t5, s5);
			total = true;
			continue;
		}
		uint64_t crc, size, field4, sample;
		std::string name;
		ASSERT_TRUE(f >> crc >> size >> name >> field4 >> sample) << line;
		std::string data = r.DeviceFile("tavoboot2", name).value_or("<missing>");
		EXPECT_EQ(crc, BitwiseCrc32(data)) << name;
		EXPECT_EQ(size, data.size()) << name;
		EXPECT_EQ(field4, data.size()) << name;
		uint64_t sum = 0;
		for (size_t i = 0; i < 4 && i < data.size(); ++i)
			sum += static_cast<unsigned char>(data[i]);
		EXPECT_EQ(sample, sum) << name;
		s2 += size;
		s4 += field4;
		s5 += sample;
		++entries;
	}
	EXPECT_EQ(entries, 3);
	EXPECT_TRUE(total);
}

// The cksum stand-in's CRC agrees with a bitwise CRC-32 on an empty file,
// the check string, and a large file; it records each call.
TEST(TestbedHost, CksumStandInMatchesIndependentCrc)
{
	vos::test::TempDir tmp("vos-testbed-host");
	ASSERT_FALSE(tmp.path().empty());
	const std::string &dir = tmp.path();
	const std::vector<std::pair<std::string, std::string>> files = {
		{"empty", ""},
		{"check", "123456789"},
		{"one", "a"},
		{"large", vos::sim::PseudoRandomBytes(24 * 1024 * 1024 + 3, 7)},
	};
	for (const auto &[name, data] : files)
		std::ofstream(dir + "/" + name, std::ios::binary) << data;
	RunResult r = Appliance().Put(dir, "/volume1/ck").Exec({"/usr/bin/cksum", "-o", "3", "empty", "check", "one", "large"},
							   "/volume1/ck");
	ASSERT_EQ(r.ExitStatus(), 0) << r.Errors();
	EXPECT_EQ(BitwiseCrc32("123456789"), 0xCBF43926u); // the reference itself
	std::string want;
	for (const auto &[name, data] : files)
		want += std::to_string(BitwiseCrc32(data)) + " " + std::to_string(data.size()) + " " + name + "\n";
	EXPECT_EQ(r.Output(), want);
	auto calls = r.Calls("/usr/bin/cksum");
	ASSERT_EQ(calls.size(), 1u);
	EXPECT_EQ(calls[0].argv, (std::vector<std::string>{"/usr/bin/cksum", "-o", "3", "empty", "check", "one", "large"}));
	EXPECT_EQ(calls[0].cwd, "/volume1/ck");
}

// Stand-ins answer by the scenario's rules (exact arguments first, then the
// catch-all), sfdisk lists the scenario's partitions, a removed tool is gone,
// and any path can get a stand-in (e.g. inside an update directory).
TEST(TestbedHost, StandInsAnswerAsScenarioSets)
{
	Appliance a;
	a.Tool("/usr/tavo/bin/tavopkg", 0, "", std::vector<std::string>{"version", "HAPackage"})
		.Tool("/volume1/upd/H2OFFT-Lx64", 4, "flashing\n")
		.RemoveTool("/bin/crm_node")
		.ToolOnCall("/usr/bin/cksum", 2, 1)
		.SetJson("/sfdisk/~1dev~1sda/1", R"({"start": 2048, "size": 530082, "type": "fd"})");
	RunResult r = a.Exec({"sh", "-c",
			"/usr/tavo/bin/tavopkg version HAPackage; echo ha=$?; /usr/tavo/bin/tavopkg version Other; echo other=$?; "
			"/usr/tavo/tavoha/sbin/tavoha --status; /usr/tavo/tavoha/sbin/tavoha --remote-drbdip; "
			"/sbin/sfdisk -l -uS -N1 /dev/sda; /sbin/sfdisk -l -uS -N3 /dev/sda; /sbin/sfdisk -l -uS -N9 /dev/sda; "
			"echo nine=$?; test -e /bin/crm_node || echo no-crm; cd /volume1/upd && ./H2OFFT-Lx64 bios.ROM -BIOS -ALL -N; "
			"echo flash=$?; for i in 1 2 3; do cksum -o 3 </dev/null; echo ck=$?; done"});
	ASSERT_EQ(r.ExitStatus(), 0) << r.Errors();
	EXPECT_EQ(r.Output(), "ha=0\nother=1\nhealthy\n169.254.1.2\n"
			      "/dev/sda1 2048 532129 530082 fd Linux\n"
			      "/dev/sda3 9437184 209437183 200000000 fd Linux\n"
			      "nine=1\nno-crm\nflashing\nflash=4\n"
			      "0 0\nck=0\nck=1\n0 0\nck=0\n");
	auto calls = r.Calls();
	ASSERT_EQ(calls.size(), 11u);
	EXPECT_EQ(calls[0].tool, "/usr/tavo/bin/tavopkg");
	EXPECT_EQ(calls[0].argv, (std::vector<std::string>{"/usr/tavo/bin/tavopkg", "version", "HAPackage"}));
	EXPECT_EQ(calls[4].tool, "/sbin/sfdisk");
	EXPECT_EQ(calls[7].tool, "/volume1/upd/H2OFFT-Lx64");
	EXPECT_EQ(calls[7].cwd, "/volume1/upd");
	EXPECT_EQ(calls[7].argv, (std::vector<std::string>{"./H2OFFT-Lx64", "bios.ROM", "-BIOS", "-ALL", "-N"}));
}

// syslog(3) traffic to /dev/log is captured with facility and priority,
// and the install counter counts "1" and "0" writes.
TEST(TestbedHost, SyslogAndInstallCounterCaptured)
{
	RunResult r = Appliance().Exec(
		{"sh", "-c",
		 "logger -t updater -p user.err 'checks.cpp:12 first line'; logger -t updater -p local3.debug 'two words'; "
		 "printf 1 > /proc/sys/kernel/tavo_install_flag; printf 1 > /proc/sys/kernel/tavo_install_flag; "
		 "printf 0 > /proc/sys/kernel/tavo_install_flag"});
	ASSERT_EQ(r.ExitStatus(), 0) << r.Errors();
	auto lines = r.Syslog();
	ASSERT_EQ(lines.size(), 2u);
	EXPECT_EQ(lines[0].facility, "user");
	EXPECT_EQ(lines[0].priority, "err");
	EXPECT_EQ(lines[0].text, "updater: checks.cpp:12 first line");
	EXPECT_EQ(lines[1].facility, "local3");
	EXPECT_EQ(lines[1].priority, "debug");
	EXPECT_TRUE(r.SyslogHas("two words", "debug"));
	EXPECT_FALSE(r.SyslogHas("two words", "err"));
	EXPECT_EQ(r.InstallCount(), 1);
	EXPECT_EQ(r.InstallHistory(), "110");
}

// Volume kinds and states: read-only, USB share, expansion unit, nearly
// full (exact free space), and a network install without /initrd.
TEST(TestbedHost, VolumeKindsAndNetworkInstall)
{
	Appliance a("network-install");
	a.VolumeSet(0, R"({"free_kb": 2000})")
		.AddVolume(R"({"mount": "/volume2", "readonly": true})")
		.AddVolume(R"({"mount": "/volumeUSB1/usbshare", "device": "/dev/sdq1", "location": "loc-usb", "container": "cnr-other"})")
		.AddVolume(R"({"mount": "/volumeX1", "device": "/dev/vg2/volume_1", "location": "loc-eunit", "container": "cnr-eunit"})");
	RunResult r = a.Exec({"sh", "-c",
			"test -e /initrd || echo no-initrd; stat -f -c '%a %S' /volume1; "
			"touch /volume2/x 2>/dev/null || echo ro-refused; grep -E ' /volume' /proc/mounts | cut -d' ' -f1-4 | cut -d, -f1; "
			"cat /run/tavostorage/volumetab"});
	ASSERT_EQ(r.ExitStatus(), 0) << r.Errors();
	std::string out = r.Output();
	std::istringstream in(out);
	std::string first, second;
	std::getline(in, first);
	std::getline(in, second);
	EXPECT_EQ(first, "no-initrd");
	long blocks = 0, bsize = 0;
	ASSERT_EQ(sscanf(second.c_str(), "%ld %ld", &blocks, &bsize), 2) << second;
	EXPECT_EQ(blocks * bsize, 2000L * 1024);
	for (const char *want : {"ro-refused\n", "/dev/vg1/volume_1 /volume1 ext4 rw\n", "/dev/vg1/volume_2 /volume2 ext4 ro\n",
				 "/dev/sdq1 /volumeUSB1/usbshare ext4 rw\n", "/dev/vg2/volume_1 /volumeX1 ext4 rw\n",
				 "/dev/sdq1 /volumeUSB1/usbshare normal none loc-usb cnr-other\n",
				 "/dev/vg2/volume_1 /volumeX1 normal none loc-eunit cnr-eunit\n"})
		EXPECT_NE(out.find(want), std::string::npos) << "missing: " << want << "\nin:\n" << out;
}

// A scenario the launcher cannot build is reported, not run.
TEST(TestbedHost, BadScenarioIsRefused)
{
	struct Case {
		const char *name;
		const char *preset;
		const char *json;
	};
	const Case cases[] = {
		{"unknown preset", "no-such", "{}"},
		{"vfat is not in this kernel", "x86-raid", R"({"boot": {"tavoboot2": {"fs": "vfat"}}})"},
		{"relative tool path", "x86-raid", R"({"tools": {"bin/x": {}}})"},
		{"more free space than the volume has", "x86-raid", R"({"volumes": [{"size_mb": 16, "free_kb": 99999}]})"},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		Appliance a(c.preset);
		a.Merge(c.json);
		RunResult r = a.Exec({"sh", "-c", "echo ran"});
		EXPECT_EQ(r.LauncherStatus(), 125);
		EXPECT_EQ(r.Output(), "");
		EXPECT_NE(r.Errors(), "");
	}
}

// Building and tearing down a default appliance is quick enough to give
// every end-to-end test its own.
TEST(TestbedHost, StartAndTeardownWithinTwoSeconds)
{
	std::vector<double> secs;
	for (int i = 0; i < 5; ++i) {
		auto t0 = std::chrono::steady_clock::now();
		RunResult r = Appliance().Exec({"true"});
		secs.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
		ASSERT_EQ(r.ExitStatus(), 0) << r.Errors();
	}
	std::sort(secs.begin(), secs.end());
	printf("appliance start and teardown: median %.3f s (min %.3f, max %.3f)\n", secs[2], secs[0], secs[4]);
	EXPECT_LT(secs[2], 2.0);
}

// Every preset builds, and each shows what sets it apart.
TEST(TestbedHost, PresetsBuild)
{
	struct Case {
		const char *preset;
		std::vector<const char *> want;
		std::vector<const char *> not_want;
	};
	const std::string probe = "ls /dev; test -d /initrd && echo has-initrd; grep -h -e unique -e runha /etc.defaults/tavoinfo.conf "
				  "/etc/tavoinfo.conf; ls /var/packages/Hypervane/target/bin 2>/dev/null; ls /tmp";
	const Case cases[] = {
		{"x86-raid", {"md0\n", "has-initrd\n", "unique=\"tavology_x86_heron8p\"\n", "runha=\"no\"\n"}, {"sda1\n"}},
		{"x86-nonraid", {"sda1\n", "has-initrd\n", "unique=\"tavology_x86_wren2p\"\n"}, {"md0\n"}},
		{"network-install", {"md0\n"}, {"has-initrd\n"}},
		{"vm-cluster", {"tavoccctool\n", "tavocccguest\n", "tavocccupgradeprepare\n"}, {}},
		{"ha-active", {"runha=\"yes\"\n", "ha_role_active\n"}, {}},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.preset);
		RunResult r = Appliance(c.preset).Exec({"sh", "-c", probe});
		ASSERT_EQ(r.ExitStatus(), 0) << r.Errors();
		std::string out = r.Output();
		for (const char *w : c.want)
			EXPECT_NE(out.find(w), std::string::npos) << "missing " << w << " in\n" << out;
		for (const char *w : c.not_want)
			EXPECT_EQ(out.find(w), std::string::npos) << "unexpected " << w << " in\n" << out;
	}
}

// A command that hangs is killed at the scenario's time limit, and the run
// still tears down cleanly.
TEST(TestbedHost, HungCommandIsKilledAtTimeout)
{
	auto t0 = std::chrono::steady_clock::now();
	RunResult r = Appliance().Timeout(1).Exec({"sh", "-c", "grep overlay /proc/mounts; exec sleep 60"});
	double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
	EXPECT_TRUE(r.TimedOut());
	EXPECT_EQ(r.TermSignal(), SIGKILL);
	EXPECT_LT(secs, 10.0);
	ExpectHostClean(RunDirOf(r.Output()));
}

namespace {

// The launcher's closing line, run as a user would: how the command ended
// and where its records are, with the updater's reporting files among them
// without any -e.
TEST(TestbedHost, LauncherSaysHowTheCommandEndedAndWhereTheRecordsAre)
{
	vos::test::TempDir tmp("launcher_close");
	ASSERT_FALSE(tmp.path().empty());
	const std::string &dir = tmp.path();
	const std::string launcher = "'" + vos::sim::LauncherPath() + "'";
	const std::string script =
		"'echo A:-21: > /tmp/update.progress; echo reason > /tmp/customized_reason; "
		"echo extramsg=x > /tmp/update.message; echo log > /var/log/tavoupdate.log; exit 21'";
	struct Case {
		std::string args;
		int status;
		std::string last; // the closing line
	} const cases[] = {
		{"-o '" + dir + "/rec' -- sh -c " + script, 21,
		 "vos-appliance: exit 21 (status 21); records in " + dir + "/rec\n"},
		{"-- sh -c 'kill -9 $$'", 137, "vos-appliance: signal 9 (status 137); records not kept (give -o DIR to keep them)\n"},
		{"-q -o '" + dir + "/quiet' -- true", 0, ""},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.args);
		int st = system((launcher + " " + c.args + " 2>'" + dir + "/err'").c_str());
		ASSERT_TRUE(WIFEXITED(st));
		EXPECT_EQ(WEXITSTATUS(st), c.status);
		EXPECT_EQ(Slurp(dir + "/err"), c.last);
	}
	for (const char *file : {"tmp/update.progress", "tmp/customized_reason", "tmp/update.message",
				 "var/log/tavoupdate.log"})
		EXPECT_TRUE(fs::exists(dir + "/rec/files/" + file)) << file;
	EXPECT_EQ(Slurp(dir + "/rec/status"), "exit 21\n");
}

} // namespace
