// The log sink of the fuzz targets. Where no log daemon listens on /dev/log
// (a build machine, CI), the C library opens a socket, fails to connect it
// and closes it again for every line the code under test logs; a parser fed
// bad input logs on nearly every run, so that alone took over half of the
// volume-table target's time. The targets log through the tests' syslog
// capture instead, which formats every line (a bad format argument still
// meets the sanitizers' printf checks) and, told so here before any target
// runs, drops it. On the appliance the daemon listens and the real syslog()
// stays connected, so this is also closer to what the code meets there.
#include "tests/support/syslog_capture.h"

namespace {

// Set during static initialisation, before the fuzzer calls any target.
[[maybe_unused]] const bool gDropped = (vos::test::KeepSyslog(false), true);

} // namespace
