// Shared pieces of the fault, order, concurrency and hostile-input tests:
// the helper program started inside appliances, the check of a file set
// against its checksum file, and the switch between the short form run by
// ctest and the full campaign (VOS_CAMPAIGN_FULL=1, see the Makefile).
#pragma once

#include <stdlib.h>
#include <sys/wait.h>
#include <zlib.h>

#include <functional>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "update_fixture.h"

namespace vos::e2e {

inline bool CampaignFull()
{
	const char *v = getenv("VOS_CAMPAIGN_FULL");
	return v != nullptr && v[0] == '1';
}

inline std::string CampaignHelper() { return Sibling("vos-campaign"); }

// What "vos-campaign reap" wrote after everything of the command was gone.
struct ReapRecord {
	bool valid = false;
	int status = -1; // raw wait status of the command
	int sem = -2;    // boot lock semaphore value, -1 when there is no set
	bool mounted = false;
	bool KilledBySigkill() const { return valid && WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL; }
	bool LockFree() const { return sem == 1 || sem == -1; }
};

inline const std::string kReapOut = "/tmp/.vos-reap";

inline std::vector<std::string> Reaped(const std::vector<std::string> &cmd)
{
	std::vector<std::string> argv = {CampaignHelper(), "reap", kReapOut, "--"};
	argv.insert(argv.end(), cmd.begin(), cmd.end());
	return argv;
}

inline ReapRecord ReadReap(const vos::sim::RunResult &r)
{
	ReapRecord rec;
	std::optional<std::string> text = r.File(kReapOut);
	if (!text)
		return rec;
	std::istringstream in(*text);
	std::string key;
	int value = 0;
	int seen = 0;
	while (in >> key >> value) {
		if (key == "status")
			rec.status = value, ++seen;
		else if (key == "sem")
			rec.sem = value, ++seen;
		else if (key == "mounted")
			rec.mounted = value != 0, ++seen;
	}
	rec.valid = seen == 3;
	return rec;
}

// A set of files read by name ("zImage"); nullopt when missing.
using FileReader = std::function<std::optional<std::string>(const std::string &)>;

// True when the set's "checksum.tavo" lists at least the names in required
// and every listed file has the CRC-32 and size of its line. why says what
// did not match.
inline bool VerifiesAgainstChecksumFile(const FileReader &read, const std::vector<std::string> &required,
					std::string *why)
{
	std::optional<std::string> sums = read("checksum.tavo");
	if (!sums) {
		*why = "no checksum.tavo";
		return false;
	}
	std::istringstream in(*sums);
	std::string line;
	std::map<std::string, bool> listed;
	while (std::getline(in, line)) {
		if (line.empty() || line[0] == '#')
			continue;
		std::istringstream f(line);
		unsigned long long crc = 0, size = 0;
		std::string name;
		if (!(f >> crc >> size >> name)) {
			*why = "bad line [" + line + "]";
			return false;
		}
		std::optional<std::string> data = read(name);
		if (!data) {
			*why = name + " listed but missing";
			return false;
		}
		unsigned long got = crc32(0L, reinterpret_cast<const Bytef *>(data->data()), static_cast<uInt>(data->size()));
		if (got != crc || data->size() != size) {
			*why = name + " does not match its line";
			return false;
		}
		listed[name] = true;
	}
	for (const std::string &n : required)
		if (!listed.count(n)) {
			*why = n + " not listed";
			return false;
		}
	return true;
}

} // namespace vos::e2e
