// The install counter's guard: a small process started at a process's first
// hold of the boot lock that lowers the kernel's install counter once per
// hold, when the holder asks for it or when the holder is gone without
// asking. Later holds of the same process use the same guard, which ends
// with the process.
//
// The lock's semaphore carries the kernel's undo record, so a holder that is
// killed gives it back; the counter has nothing of the kind and would stay
// raised for good, telling the kernel an installation is still running. The
// guard closes that gap. It is started after the counter was raised (a kill
// before that leaves it raised, a window of one system call) and lives in its
// own session, so signals sent to the program's process group miss it.
#pragma once

namespace vos::bootimg {

// Has the guard watch a counter this process has just raised, starting the
// guard at the first hold. False when it cannot start: the holder then
// lowers the counter itself, as without a guard.
bool InstallCountGuardStart();

// What InstallCountGuardLower reports.
enum class GuardLowered {
	NoGuard,    // no guard runs for this process: lower the counter yourself
	Lowered,    // the guard lowered the counter
	OpenFailed, // the guard could not open the counter file
	WriteFailed, // the guard could not write it
	Unknown,    // the guard went away without answering: it may have lowered it
};

// Has this process's guard lower the counter and waits for its answer.
GuardLowered InstallCountGuardLower();

} // namespace vos::bootimg
