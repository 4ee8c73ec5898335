// The appliance's syslog daemon (syslog_receiver.h).
#include "syslog_receiver.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "appliance_fs.h"

using klibc::unique_fd;

namespace vos::launcher {
namespace {

unique_fd BindSyslog()
{
	// Non-blocking, so Drain's recv returns at once when no datagram is waiting.
	unique_fd s(socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
	if (!s)
		Fatal("socket: %s", strerror(errno));
	sockaddr_un addr{};
	addr.sun_family = AF_UNIX;
	strcpy(addr.sun_path, "/dev/log");
	// bind fails on a path that exists, so a stale /dev/log is removed first.
	unlink(addr.sun_path);
	if (bind(s.get(), reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0)
		Fatal("bind /dev/log: %s", strerror(errno));
	// Lets processes of any user send to the socket.
	chmod("/dev/log", 0666);
	return s;
}

const char *FacilityName(int fac)
{
	static const char *const kNames[] = {"kern",   "user",	 "mail",   "daemon", "auth",   "syslog",
					     "lpr",    "news",	 "uucp",   "cron",   "authpriv", "ftp",
					     "ntp",    "security", "console", "solaris-cron", "local0", "local1",
					     "local2", "local3", "local4", "local5", "local6", "local7"};
	// Facility numbers 0 to 23 have names; any other gives "unknown".
	return fac >= 0 && fac < 24 ? kNames[fac] : "unknown";
}

const char *PriorityName(int pri)
{
	static const char *const kNames[] = {"emerg", "alert", "crit", "err", "warning", "notice", "info", "debug"};
	// The mask keeps the index within the eight names for any value.
	return kNames[pri & 7];
}

} // namespace

std::string SyslogRecord(std::string_view msg)
{
	int prival = LOG_USER | LOG_NOTICE;
	// The header holds at most three digits: "<13>x" has '>' at 3 and gives prival 13, that is
	// user.notice; a '>' at 5 or later leaves the text as it is with the default.
	if (msg.size() > 2 && msg[0] == '<') {
		size_t close = msg.find('>');
		if (close != std::string_view::npos && close < 5) {
			prival = atoi(std::string(msg.substr(1, close - 1)).c_str());
			msg.remove_prefix(close + 1);
		}
	}
	// "Mmm dd hh:mm:ss " as syslog(3) writes it.
	if (msg.size() >= 16 && msg[3] == ' ' && msg[6] == ' ' && msg[9] == ':' && msg[12] == ':' && msg[15] == ' ')
		msg.remove_prefix(16);
	if (!msg.empty() && msg.back() == '\n')
		msg.remove_suffix(1);
	// The facility is prival >> 3 and the priority its low three bits.
	std::string out = std::string(FacilityName(prival >> 3)) + "." + PriorityName(prival & 7) + " ";
	// NUL bytes are dropped and inner newlines escaped, so each message stays on one line.
	for (char c : msg) {
		if (c == '\n')
			out += "\\n";
		else if (c != '\0')
			out += c;
	}
	return out + "\n";
}

void SyslogReceiver::Open()
{
	sock_ = BindSyslog();
	// In-appliance tests read the capture live from /.vos-sim/out/syslog.
	MkdirP(std::string(kSimDir) + "/out", 0755);
	// O_APPEND puts every record at the end of the file, which in-appliance readers may hold open.
	log_ = unique_fd(
		open((std::string(kSimDir) + "/out/syslog").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644));
	if (!log_)
		Fatal("cannot create the syslog record: %s", strerror(errno));
}

void SyslogReceiver::Drain()
{
	char buf[16384];
	for (;;) {
		// Loops until recv reports no more datagrams or any error other than EINTR; a failed write
		// stops the loop and leaves the rest on the socket.
		ssize_t n = recv(sock_.get(), buf, sizeof buf, MSG_DONTWAIT);
		if (n < 0 && errno == EINTR)
			continue;
		if (n < 0)
			return;
		std::string rec = SyslogRecord(std::string_view(buf, static_cast<size_t>(n)));
		if (write(log_.get(), rec.data(), rec.size()) < 0)
			return;
	}
}

} // namespace vos::launcher
