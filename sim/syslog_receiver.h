// The appliance's syslog daemon: a datagram socket bound at /dev/log whose
// messages are written, one line each, to the run's syslog record
// (/.vos-sim/out/syslog), where in-appliance tests read them live.
#pragma once

#include <string>
#include <string_view>

#include "raii.hpp"

namespace vos::launcher {

class SyslogReceiver {
public:
	// Binds /dev/log and creates the record; Fatal() when either fails.
	// Called inside the appliance, after the chroot.
	void Open();
	// The socket, to wait on for messages.
	int fd() const { return sock_.get(); }
	// Records every message waiting on the socket.
	void Drain();

private:
	klibc::unique_fd sock_;
	klibc::unique_fd log_;
};

// One received message as a record line: "<facility>.<priority> <tag and
// text>\n", the timestamp dropped, a final newline removed and inner ones
// escaped.
std::string SyslogRecord(std::string_view msg);

} // namespace vos::launcher
