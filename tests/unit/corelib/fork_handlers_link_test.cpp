// A program that uses only the public process-execution calls still gets the
// start-up fork handlers: the unit that registers them is pulled out of the
// static library by those calls, and its registration ran before main.
#include <gtest/gtest.h>

#include "klibc.h"

// Weak, so this reference alone does not pull the registering unit in; it
// resolves only if the calls below did.
extern "C" int gnKLIBCForkHandlers __attribute__((weak));

namespace {

// Read before any library call made by this program.
const int *const gpHandlersAtStartup = &gnKLIBCForkHandlers;
const int gnHandlersAtStartup = gpHandlersAtStartup ? *gpHandlersAtStartup : -1;

TEST(ForkHandlersLink, RegisteredBeforeMainInAProgramUsingExec)
{
	ASSERT_NE(nullptr, gpHandlersAtStartup) << "registration unit not linked";
	EXPECT_EQ(2, gnHandlersAtStartup);
	EXPECT_EQ(0, KLIBCProcExec("/bin/true", nullptr, nullptr, nullptr, nullptr));
}

} // namespace
