// End to end: four processes taking and releasing the boot lock through the
// updater's own lock and mount functions, in a fresh appliance, while a
// watcher samples the semaphore. Never two holders (shared count, a marker
// file created exclusively, the semaphore at 0 while held), the semaphore
// never above 1, and the kernel's install counter back at its start with one
// raise and one lowering per round. ctest runs 25 rounds per process;
// VOS_CAMPAIGN_FULL=1 (make lockrace) runs 100.
#include <gtest/gtest.h>

#include "campaign_fixture.h"

using namespace vos::e2e;
using vos::sim::Appliance;
using vos::sim::RunResult;

namespace {

TEST(BootLockRace, FourProcessesNeverHoldTogether)
{
	const int procs = 4, rounds = CampaignFull() ? 100 : 25;
	Appliance a("x86-raid");
	a.SetJson("/kernel/tavo_install_flag", "3");
	RunResult r = a.Exec({CampaignHelper(), "lockrace", std::to_string(procs), std::to_string(rounds)});
	printf("%s", r.Output().c_str());
	EXPECT_EQ(r.ExitStatus(), 0) << r.Output() << r.Errors();
	EXPECT_NE(r.Output().find("rounds " + std::to_string(procs * rounds) +
				  " overlaps 0 marker_clashes 0 sem_max 1 sem_held_bad 0 lock_failures 0 workers_bad 0 "
				  "sem_end 1"),
		  std::string::npos)
		<< r.Output();
	EXPECT_EQ(r.InstallCount(), 3);
	std::string pairs;
	for (int i = 0; i < procs * rounds; ++i)
		pairs += "10";
	EXPECT_EQ(r.InstallHistory(), pairs);
	// The mount form leaves nothing mounted.
	EXPECT_EQ(r.Mounts().find("/tmp/bootmnt"), std::string::npos);
}

// The race sees a second holder when the lock admits one: the same run
// with the semaphore made at 2.
TEST(BootLockRace, SeesTwoHoldersWhenTheSemaphoreAdmitsThem)
{
	RunResult r = Appliance("x86-raid").Exec({CampaignHelper(), "lockrace", "4", "25", "2"});
	EXPECT_EQ(r.ExitStatus(), 1) << r.Output() << r.Errors();
	EXPECT_EQ(r.Output().find(" overlaps 0 "), std::string::npos) << r.Output();
	EXPECT_EQ(r.Output().find(" sem_max 1 "), std::string::npos) << r.Output();
}

} // namespace
