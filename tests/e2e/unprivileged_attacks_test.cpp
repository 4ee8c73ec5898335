// End to end: a local user without privileges attacks the fixed names the
// updater uses under /tmp while it runs as root: racing links and files of
// their own at its work files, its verdict and progress files, taking the
// boot lock's semaphore set and the mount point first. Each run must end as
// it would without the attacker (or fail cleanly with its failure code),
// with no root-owned file changed, nothing of root's shown to the attacker,
// and every file of the updater root's and not writable by others.
#include <gtest/gtest.h>

#include "update_fixture.h"

using namespace vos::e2e;
using vos::sim::Appliance;
using vos::sim::RunResult;

namespace {

// Runs a shell loop as the unprivileged user "nobody" in the background.
std::string Racer(const std::string &loop)
{
	return "setpriv --reuid=65534 --regid=65534 --clear-groups sh -c '" + loop + "' &\nracer=$!\n";
}

// A secret of root's that the attacker can name but not read, and a file of
// root's that must keep its bytes.
const char kSetup[] = "mkdir -m 0700 /root/closed && echo TOPSECRET > /root/closed/secret\n"
		      "echo untouched > /root/victim && chmod 0600 /root/victim\n";

// Lines "NAME uid mode" of what stands at each name after the run.
const char kReport[] = "for f in \"$@\"; do [ -e \"$f\" ] && stat -c '%n %u %a %F' \"$f\"; done\n";

TEST(UnprivilegedAttacks, VerdictFileIsNeverReadThroughNorTakenOver)
{
	TempDir tmp;
	const std::string upd = BuildUpdate(tmp, {});
	ASSERT_FALSE(upd.empty());
	WriteFile(upd + "/texts/enu/strings",
		  ReadFile((fs::path(vos::sim::UpdaterPath()).parent_path() / "texts" / "enu" / "strings").string()));

	// The verdict of a run nobody disturbs.
	Appliance quiet;
	quiet.Put(upd, kUpdateDir);
	RunResult calm = quiet.Exec({kUpdater, "-p"}, kUpdateDir);
	const std::optional<std::string> want = calm.File("/tmp/customized_reason");
	ASSERT_TRUE(want);

	Appliance a;
	a.Put(upd, kUpdateDir);
	std::string script = std::string(kSetup) +
			     Racer("while :; do ln -sf /root/closed/secret /tmp/customized_reason 2>/dev/null; "
				   "rm -f /tmp/customized_reason; echo can_continue=yes > /tmp/customized_reason; "
				   "chmod 666 /tmp/customized_reason; done") +
			     "for i in 1 2 3 4 5 6 7 8; do\n"
			     "  " + kUpdater + " -p; s=$?\n"
			     "  if [ -f /tmp/customized_reason ] && [ ! -L /tmp/customized_reason ] && "
			     "[ $(stat -c %u /tmp/customized_reason) = 0 ]; then\n"
			     "    cp /tmp/customized_reason /tmp/verdict.$i; stat -c '%a' /tmp/verdict.$i > /dev/null\n"
			     "    echo \"run $i status $s mode $(stat -c %a /tmp/customized_reason)\"\n"
			     "  else echo \"run $i status $s taken\"; fi\n"
			     "  grep -l TOPSECRET /tmp/verdict.$i 2>/dev/null && echo LEAK\n"
			     "done\n"
			     "kill $racer\n";
	RunResult r = a.Exec({"sh", "-c", script}, kUpdateDir);
	const std::string out = r.Output();
	EXPECT_EQ(out.find("LEAK"), std::string::npos) << out;
	for (int i = 1; i <= 8; ++i) {
		SCOPED_TRACE(i);
		// The verdict is root's, not writable by others, and the one of
		// the quiet run: the racer never got in between.
		const std::string line = "run " + std::to_string(i) + " status " + std::to_string(calm.ExitStatus()) +
					 " mode 644";
		EXPECT_NE(out.find(line), std::string::npos) << out;
	}
}

TEST(UnprivilegedAttacks, ProgressFileCannotBeFrozenOrForged)
{
	TempDir tmp;
	const std::string upd = BuildUpdate(tmp, {});
	ASSERT_FALSE(upd.empty());
	Appliance a;
	a.Put(upd, kUpdateDir);
	// The attacker's own file at the name, "R:0" in it, locked for good;
	// then a mistyped option, which the program reports as a failed analysis.
	// Then root's own progress file, which anyone may open and lock.
	const std::string script =
		"setpriv --reuid=65534 --regid=65534 --clear-groups sh -c "
		"'printf \"R:0:      \" > /tmp/update.progress; chmod 666 /tmp/update.progress; "
		"exec flock -x /tmp/update.progress sleep 600' &\nracer=$!\n"
		"while [ ! -s /tmp/update.progress ]; do sleep 0.05; done; sleep 0.2\n" +
		kUpdater + " --help; echo first status $?\n"
		"stat -c 'first owner %u mode %a' /tmp/update.progress\n"
		"kill $racer\n"
		"setpriv --reuid=65534 --regid=65534 --clear-groups flock -x /tmp/update.progress sleep 600 &\nracer=$!\n"
		"sleep 0.3; before=$(stat -c %i /tmp/update.progress)\n" +
		kUpdater + " --help; echo second status $?\n"
		"[ $(stat -c %i /tmp/update.progress) != $before ] && echo made afresh\n"
		"stat -c 'second owner %u mode %a' /tmp/update.progress\n"
		"kill $racer\n";
	RunResult r = a.Exec({"sh", "-c", script}, kUpdateDir);
	const std::string out = r.Output();
	for (const char *want : {"first status 255", "first owner 0 mode 644", "second status 255", "made afresh",
				 "second owner 0 mode 644"})
		EXPECT_NE(out.find(want), std::string::npos) << want << "\n" << out;
	EXPECT_EQ(r.Progress(), "A:-21:      ");
	EXPECT_TRUE(r.SyslogHas("lock of /tmp/update.progress still taken after 21 tries, the file is made afresh"));
}

// The work files of a whole update (the boot install's collected lines, the
// factory partition's line and the migration copy's lines) raced with links
// to a file of root's, the mount point taken first by the attacker's own
// directory: the update still succeeds and root's file keeps its bytes.
TEST(UnprivilegedAttacks, WholeUpdateWithRacedWorkFilesAndATakenMountPoint)
{
	TempDir tmp;
	const std::string grubConf = tmp.path() + "/grub.conf";
	WriteFile(grubConf, "set timeout=1\n");
	UpdateContents withGrub;
	withGrub.extra = {"--grub-conf", "'" + grubConf + "'", "--grub-ver", "99"};
	const std::string upd = BuildUpdate(tmp, withGrub);
	ASSERT_FALSE(upd.empty());
	Appliance a;
	a.Put(upd, kUpdateDir);
	a.Export("/tmp/attack.out");
	std::string loop = "while :; do for n in tmp recover boot1; do ln -sf /root/victim /tmp/checksum.tavo.$n "
			   "2>/dev/null; done; done";
	const std::string script = std::string(kSetup) +
				   "setpriv --reuid=65534 --regid=65534 --clear-groups mkdir -m 0777 /tmp/bootmnt\n" +
				   Racer(loop) + "for i in 1 2; do " + kUpdater + "; echo \"run $i status $?\"; done\n"
				   "kill $racer\n"
				   "echo \"victim $(cat /root/victim)\"\n";
	RunResult r = a.Timeout(300).Exec({"sh", "-c", script}, kUpdateDir);
	const std::string out = r.Output();
	EXPECT_NE(out.find("run 1 status 0"), std::string::npos) << out << r.Errors();
	EXPECT_NE(out.find("run 2 status 0"), std::string::npos) << out;
	EXPECT_NE(out.find("victim untouched"), std::string::npos) << out;
	EXPECT_TRUE(r.SyslogHas("replacing /tmp/bootmnt: not a directory of ours"));
}

// A semaphore set the attacker made first, with the value 0, would hold
// every update back for good: it is refused and the update fails at once.
TEST(UnprivilegedAttacks, BootLockSetMadeByAnotherUserIsRefused)
{
	TempDir tmp;
	const std::string upd = BuildUpdate(tmp, {});
	ASSERT_FALSE(upd.empty());
	Appliance a;
	a.Put(upd, kUpdateDir);
	const std::string script =
		// semget(key, 1, IPC_CREAT | 0666): the set starts at 0.
		"setpriv --reuid=65534 --regid=65534 --clear-groups perl -e 'defined semget(154359816, 1, 01666) or exit 1' "
		"|| exit 99\n"
		"start=$(date +%s); " + kUpdater + "; s=$?; echo \"status $s after $(( $(date +%s) - start )) s\"\n";
	RunResult r = a.Timeout(120).Exec({"sh", "-c", script}, kUpdateDir);
	ASSERT_FALSE(r.TimedOut());
	EXPECT_NE(r.Output().find("status 21 after"), std::string::npos) << r.Output();
	EXPECT_TRUE(r.SyslogHas("not root: refused"));
	EXPECT_EQ(r.DeviceFile("tavoboot2", "zImage")->size(), 262144u) << "the boot partition was not written";
}

} // namespace
