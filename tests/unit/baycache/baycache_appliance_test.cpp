// The enclosure serial-number cache, rebuilt in the appliance's own /tmp
// from enclosure lists the enclosure-library stand-in serves.
//
// The object's pauses (500 ms between enumerations, 20 ms between serial
// number reads) go through usleep; this program defines usleep itself, so the
// object's calls land here at link time, are recorded and return at once.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "baycache.h"
#include "enclosure_sim.h"
#include "support/appliance_files.h"

namespace {
std::vector<useconds_t> gSleeps;
} // namespace

extern "C" int usleep(useconds_t us)
{
	gSleeps.push_back(us);
	return 0;
}

namespace {

constexpr const char kCache[] = "/tmp/enc_sn_cache";
constexpr const char kTmp[] = "/tmp/enc_sn_cache_tmp";
constexpr const char kPlanted[] = "/tmp/planted_target";
// Where planted symbolic links point: outside /tmp, where root's writes
// must never land (a second hard name has to stay on the same file system).
constexpr const char kPlantedOutside[] = "/etc/planted-target";
constexpr const char kRenameFailed[] = "Fail to rename /tmp/enc_sn_cache_tmp to /tmp/enc_sn_cache";

std::optional<std::string> ReadFile(const char *path)
{
	std::ifstream in(path, std::ios::binary);
	if (!in)
		return std::nullopt;
	std::stringstream ss;
	ss << in.rdbuf();
	return ss.str();
}

void WriteFile(const char *path, const std::string &text)
{
	std::ofstream out(path, std::ios::binary | std::ios::trunc);
	out << text;
	ASSERT_TRUE(out.good()) << path;
}

bool Exists(const char *path)
{
	struct stat st;
	return lstat(path, &st) == 0;
}

// Names in /tmp that start with "enc_sn_cache_tmp": the temporary cache and
// the key-value writer's own temporaries beside it.
std::vector<std::string> TmpLeftovers()
{
	std::vector<std::string> names;
	for (const auto &entry : std::filesystem::directory_iterator("/tmp")) {
		std::string name = entry.path().filename().string();
		if (name.rfind("enc_sn_cache_tmp", 0) == 0)
			names.push_back(name);
	}
	return names;
}

// The appliance's syslog as its receiver records it, one message a line:
// "<facility>.<priority> <tag>: <text>". The receiver writes asynchronously,
// so a reader first logs a marker of its own and waits for it: datagrams
// from one sender arrive in order, so everything logged before the marker is
// then on record. (The shared vos::test::ApplianceSyslog waits through
// usleep, which this program takes over; this reader sleeps otherwise.)
class SyslogRecord {
public:
	// Starts a new window: later reads return only what is logged from now on.
	void Mark() { start_ = Sync(); }

	// The texts of the messages logged since Mark() whose text begins with
	// "<unit>:<line> ", without that prefix; each must carry priority.
	std::vector<std::string> Messages(const std::string &unit, int priority)
	{
		static const char *const kPriorities[] = {"emerg", "alert",  "crit", "err",
							  "warning", "notice", "info", "debug"};
		size_t end = Sync();
		std::vector<std::string> texts;
		std::string record = ReadRecord().substr(0, end);
		std::istringstream lines(record.substr(std::min(start_, record.size())));
		const std::regex line(R"(^\S+\.(\S+) [^:]*: )" + unit + R"(:[0-9]+ (.*)$)");
		std::string text;
		while (std::getline(lines, text)) {
			std::smatch m;
			if (!std::regex_match(text, m, line))
				continue;
			EXPECT_EQ(kPriorities[priority], m[1].str()) << text;
			texts.push_back(m[2].str());
		}
		return texts;
	}

private:
	static constexpr const char *kPath = "/.vos-sim/out/syslog";

	static std::string ReadRecord() { return ReadFile(kPath).value_or(""); }

	// Logs a marker and waits until the receiver has recorded it. Returns
	// the record's length up to the marker's line.
	size_t Sync()
	{
		static int markers = 0;
		std::string marker = "enclosure cache test marker " + std::to_string(++markers);
		syslog(LOG_DEBUG, "%s", marker.c_str());
		auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
		while (std::chrono::steady_clock::now() < deadline) {
			std::string record = ReadRecord();
			size_t at = record.find(marker + "\n");
			if (at != std::string::npos)
				return record.rfind('\n', at) == std::string::npos ? 0 : record.rfind('\n', at) + 1;
			std::this_thread::sleep_for(std::chrono::milliseconds(5));
		}
		ADD_FAILURE() << "the syslog receiver did not record " << marker << " in " << kPath;
		return ReadRecord().size();
	}

	size_t start_ = 0;
};

ENC_SIM_ENCLOSURE External(ENCLOSURE_UNIQUE_ID unique, const char *chassis, const char *module)
{
	ENC_SIM_ENCLOSURE row{};
	row.unique = unique;
	row.szChassisSn = chassis;
	row.szModuleSn = module;
	return row;
}

ENC_SIM_ENCLOSURE Internal(ENCLOSURE_UNIQUE_ID unique)
{
	ENC_SIM_ENCLOSURE row = External(unique, "HEAD-CHASSIS", "HEAD-MODULE");
	row.isInternal = 1;
	return row;
}

std::vector<std::string> Repeat(const std::string &prefix, int from, int to, const std::string &suffix)
{
	std::vector<std::string> lines;
	for (int i = from; i <= to; ++i)
		lines.push_back(prefix + std::to_string(i) + suffix);
	return lines;
}

std::vector<std::string> Concat(std::vector<std::string> a, const std::vector<std::string> &b)
{
	a.insert(a.end(), b.begin(), b.end());
	return a;
}

class EnclosureCache : public ::testing::Test {
protected:
	void SetUp() override
	{
		// The fixed names in /tmp must be the appliance's, never the host's.
		VOS_REQUIRE_APPLIANCE();
		Fresh();
	}

	void TearDown() override { ExpectLibraryUsedRightly(); }

	// A clean /tmp, an empty stand-in and a new syslog window; tests that
	// run a table of cases start every case with it.
	void Fresh()
	{
		enclosure_sim_reset();
		gSleeps.clear();
		for (const auto &name : TmpLeftovers())
			unlink(("/tmp/" + name).c_str());
		unlink(kCache);
		unlink(kPlanted);
		unlink(kPlantedOutside);
		log_.Mark();
	}

	// Every list handed out was freed, and only records the library handed
	// out were passed back to it. Tables check this at the end of every case.
	void ExpectLibraryUsedRightly()
	{
		EXPECT_EQ(0, enclosure_sim_lists_held());
		EXPECT_EQ(0, enclosure_sim_bad_calls());
	}

	int Add(const ENC_SIM_ENCLOSURE &row)
	{
		int index = enclosure_sim_add(&row);
		EXPECT_GE(index, 0);
		return index;
	}

	// The object's syslog messages since the last Fresh() or Mark(), without
	// their "file:line " prefix; each must have come at LOG_ERR from
	// baycache.cpp.
	std::vector<std::string> Messages() { return log_.Messages("baycache.cpp", LOG_ERR); }

	SyslogRecord log_;
};

TEST_F(EnclosureCache, RebuildWritesBothSerialsOfEveryExternalEnclosureInListOrder)
{
	// Keys are the unique id in lower-case hex without leading zeros.
	Add(Internal(0x1));
	Add(External(0x500, "CH-500", "MOD-500"));
	Add(Internal(0x2));
	Add(External(0xABCDEF0123456789ULL, "CH-ABC", "MOD-ABC"));
	// A 32-character chassis serial fills the EEPROM field without a
	// terminator; the field after it must not leak into the value.
	ENC_SIM_ENCLOSURE full = External(0x0, "0123456789abcdef0123456789ABCDEF", "MODULE-SERIAL-OF-32-CHARACTERS!!");
	full.eepromFlags = 0x41414141;
	Add(full);
	WriteFile(kCache, "dead_chassis_sn=OLD\ndead_module_sn=OLD\n");

	TAVOEnclosureSnCacheUpdate();

	EXPECT_EQ("500_chassis_sn=CH-500\n"
		  "500_module_sn=MOD-500\n"
		  "abcdef0123456789_chassis_sn=CH-ABC\n"
		  "abcdef0123456789_module_sn=MOD-ABC\n"
		  "0_chassis_sn=0123456789abcdef0123456789ABCDEF\n"
		  "0_module_sn=MODULE-SERIAL-OF-32-CHARACTERS!!\n",
		  ReadFile(kCache).value_or("<missing>"));
	EXPECT_EQ(std::vector<std::string>{}, Messages());
	EXPECT_EQ(std::vector<std::string>{}, TmpLeftovers());
	EXPECT_EQ(std::vector<useconds_t>{}, gSleeps);
	// Internal enclosures are never even asked for their serial numbers.
	EXPECT_EQ(0, enclosure_sim_chassis_reads(0));
	EXPECT_EQ(0, enclosure_sim_module_reads(2));
	EXPECT_EQ(1, enclosure_sim_enum_calls());
}

TEST_F(EnclosureCache, NoExternalEnclosureKeepsThePreviousCache)
{
	Add(Internal(0x1));
	Add(Internal(0x2));
	WriteFile(kCache, "500_chassis_sn=OLD\n500_module_sn=OLD\n");

	TAVOEnclosureSnCacheUpdate();

	EXPECT_EQ("500_chassis_sn=OLD\n500_module_sn=OLD\n", ReadFile(kCache).value_or("<missing>"));
	EXPECT_EQ(std::vector<std::string>{kRenameFailed}, Messages());
	EXPECT_EQ(std::vector<std::string>{}, TmpLeftovers());
}

TEST_F(EnclosureCache, EnumerationWithoutListKeepsTheCacheAndClearsALeftover)
{
	struct Case {
		const char *name;
		ENC_SIM_ENUM_MODE mode;
		std::vector<std::string> messages;
	};
	const Case cases[] = {
		{"enumeration fails", ENC_SIM_ENUM_FAIL, {"failed to enum enclosure lists"}},
		{"no list, silently", ENC_SIM_ENUM_NO_LIST, {}},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.name);
		Fresh();
		Add(External(0x500, "NEW", "NEW"));
		enclosure_sim_set_enum_mode(c.mode);
		WriteFile(kCache, "500_chassis_sn=OLD\n");
		WriteFile(kTmp, "500_chassis_sn=LEFTOVER\n");

		TAVOEnclosureSnCacheUpdate();

		EXPECT_EQ("500_chassis_sn=OLD\n", ReadFile(kCache).value_or("<missing>"));
		EXPECT_EQ(c.messages, Messages());
		EXPECT_EQ(1, enclosure_sim_enum_calls());
		EXPECT_EQ(0, enclosure_sim_chassis_reads(0));
		EXPECT_EQ(std::vector<std::string>{}, TmpLeftovers());
		ExpectLibraryUsedRightly();
	}
}

TEST_F(EnclosureCache, IncompleteListIsAskedForAgainTenTimesAtMost)
{
	const std::string notReady = "Enclosure list not ready yet. Retry after 500ms. Count:";
	const std::string limit =
		"Enclosure enumernation retry up to limit. Be aware of incompelete information.";
	struct Case {
		int notReadyLists; // -1: every list is incomplete
		int enumerations;
		std::vector<std::string> messages;
		std::string cache;
	};
	const std::string complete = "10_chassis_sn=C10\n10_module_sn=M10\n20_chassis_sn=C20\n20_module_sn=M20\n";
	const Case cases[] = {
		{3, 4, Repeat(notReady, 1, 3, ""), complete},
		// The tenth list is complete: no limit message.
		{9, 10, Repeat(notReady, 1, 9, ""), complete},
		// Still incomplete after ten: the cache is built from the last list,
		// which lacks the enclosure not yet described.
		{-1, 10, Concat(Repeat(notReady, 1, 9, ""), {limit}), "10_chassis_sn=C10\n10_module_sn=M10\n"},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE("incomplete lists: " + std::to_string(c.notReadyLists));
		Fresh();
		Add(External(0x10, "C10", "M10"));
		ENC_SIM_ENCLOSURE late = External(0x20, "C20", "M20");
		late.hiddenWhileNotReady = 1;
		Add(late);
		enclosure_sim_set_not_ready(c.notReadyLists);

		TAVOEnclosureSnCacheUpdate();

		EXPECT_EQ(c.enumerations, enclosure_sim_enum_calls());
		EXPECT_EQ(c.messages, Messages());
		EXPECT_EQ(std::vector<useconds_t>(c.enumerations - 1, 500000), gSleeps);
		EXPECT_EQ(c.cache, ReadFile(kCache).value_or("<missing>"));
		ExpectLibraryUsedRightly();
	}
}

TEST_F(EnclosureCache, SerialReadsAreRetriedTenTimes)
{
	const std::string retry = "Retry get enclosure(b)'s chassis sn:(";
	struct Case {
		const char *name;
		int chassisFailures, moduleFailures;
		int chassisReads, moduleReads;
		std::vector<std::string> messages;
		bool rebuilt;
	};
	const Case cases[] = {
		{"chassis read succeeds on the eleventh try", 10, 0, 11, 1, Repeat(retry, 0, 9, "/10)"), true},
		{"module read succeeds on the eleventh try", 0, 10, 1, 11, Repeat(retry, 0, 9, "/10)"), true},
		{"chassis read fails eleven times", ENC_SIM_ALWAYS_FAIL, 0, 11, 0,
		 Concat(Repeat(retry, 0, 9, "/10)"),
			{"Fail to get enclosure(b)'s chassis sn", "Fail to set chassis sn to cache"}),
		 false},
		// Both kinds report with the words of the chassis serial.
		{"module read fails eleven times", 0, ENC_SIM_ALWAYS_FAIL, 1, 11,
		 Concat(Repeat(retry, 0, 9, "/10)"),
			{"Fail to get enclosure(b)'s chassis sn", "Fail to set module sn to cache"}),
		 false},
	};
	const std::string previous = "a_chassis_sn=OLD-A\na_module_sn=OLD-A\nb_chassis_sn=OLD-B\nb_module_sn=OLD-B\n";
	for (const Case &c : cases) {
		SCOPED_TRACE(c.name);
		Fresh();
		Add(External(0xA, "NEW-A", "NEW-A"));
		ENC_SIM_ENCLOSURE second = External(0xB, "NEW-B", "NEW-B");
		second.chassisFailures = c.chassisFailures;
		second.moduleFailures = c.moduleFailures;
		Add(second);
		WriteFile(kCache, previous);

		TAVOEnclosureSnCacheUpdate();

		EXPECT_EQ(c.chassisReads, enclosure_sim_chassis_reads(1));
		EXPECT_EQ(c.moduleReads, enclosure_sim_module_reads(1));
		EXPECT_EQ(c.messages, Messages());
		EXPECT_EQ(std::vector<useconds_t>(10, 20000), gSleeps);
		// A failure leaves the previous cache whole, the first enclosure's
		// old lines included, and no temporary file.
		EXPECT_EQ(c.rebuilt ? "a_chassis_sn=NEW-A\na_module_sn=NEW-A\nb_chassis_sn=NEW-B\nb_module_sn=NEW-B\n"
				    : previous,
			  ReadFile(kCache).value_or("<missing>"));
		EXPECT_EQ(std::vector<std::string>{}, TmpLeftovers());
		ExpectLibraryUsedRightly();
	}
}

TEST_F(EnclosureCache, SetSnToCacheWritesOneEntryAndRefusesUnknownKinds)
{
	Add(External(0x500, "CH-500", "MOD-500"));
	ENCLOSURE_LIST *pList = nullptr;
	BOOL blLinkValid = 0;
	ASSERT_EQ(0, TAVOEnclosureEnumByValidLink(&pList, &blLinkValid));
	ASSERT_NE(nullptr, pList);

	// 3 is the first value past the known kinds.
	for (int kind : {0, 3}) {
		SCOPED_TRACE(kind);
		log_.Mark();
		EXPECT_EQ(-1, TAVOEnclosureSetSnToCache(pList->pEnclosure, static_cast<TAVO_SN_TYPE>(kind)));
		EXPECT_EQ(std::vector<std::string>{"Unknown SN Type"}, Messages());
	}
	EXPECT_EQ(0, enclosure_sim_chassis_reads(0));
	EXPECT_EQ(0, enclosure_sim_module_reads(0));
	EXPECT_FALSE(Exists(kTmp));

	// The entries go to the temporary cache only.
	EXPECT_EQ(0, TAVOEnclosureSetSnToCache(pList->pEnclosure, TAVO_MODULE_SN));
	EXPECT_EQ(0, TAVOEnclosureSetSnToCache(pList->pEnclosure, TAVO_CHASSIS_SN));
	EXPECT_EQ("500_module_sn=MOD-500\n500_chassis_sn=CH-500\n", ReadFile(kTmp).value_or("<missing>"));
	EXPECT_FALSE(Exists(kCache));
	TAVOEnclosureListFree(pList);
	unlink(kTmp);
}

TEST_F(EnclosureCache, EnclosureListedTwiceKeepsOneLinePerKeyWithTheLaterValue)
{
	Add(External(0x10, "FIRST-C", "FIRST-M"));
	Add(External(0x20, "OTHER-C", "OTHER-M"));
	Add(External(0x10, "LATER-C", "LATER-M"));

	TAVOEnclosureSnCacheUpdate();

	EXPECT_EQ("10_chassis_sn=LATER-C\n10_module_sn=LATER-M\n20_chassis_sn=OTHER-C\n20_module_sn=OTHER-M\n",
		  ReadFile(kCache).value_or("<missing>"));
	EXPECT_EQ(std::vector<std::string>{}, Messages());
}

TEST_F(EnclosureCache, LeftoverOfAnInterruptedRebuildIsDiscarded)
{
	Add(External(0x500, "CH-500", "MOD-500"));
	WriteFile(kTmp, "dead_chassis_sn=STALE\n500_chassis_sn=STALE\n");

	TAVOEnclosureSnCacheUpdate();

	EXPECT_EQ("500_chassis_sn=CH-500\n500_module_sn=MOD-500\n", ReadFile(kCache).value_or("<missing>"));
	EXPECT_EQ(std::vector<std::string>{}, TmpLeftovers());
}

TEST_F(EnclosureCache, FailedEntryWriteIsReportedWithTheErrorRecord)
{
	Add(External(0x500, "CH-500", "MOD-500"));
	WriteFile(kCache, "500_chassis_sn=OLD\n");
	// No file may grow: every write of the key-value writer fails.
	struct rlimit old;
	ASSERT_EQ(0, getrlimit(RLIMIT_FSIZE, &old));
	struct rlimit none = {0, old.rlim_max};
	sighandler_t oldHandler = signal(SIGXFSZ, SIG_IGN);
	ASSERT_EQ(0, setrlimit(RLIMIT_FSIZE, &none));

	TAVOEnclosureSnCacheUpdate();

	ASSERT_EQ(0, setrlimit(RLIMIT_FSIZE, &old));
	signal(SIGXFSZ, oldHandler);
	std::vector<std::string> messages = Messages();
	ASSERT_EQ(2u, messages.size());
	EXPECT_TRUE(std::regex_match(messages[0],
				     std::regex(R"(KLIBCFileSetKeyValue\(\) failed\. file:/tmp/enc_sn_cache_tmp, )"
						R"(key:500_chassis_sn, value:CH-500\[0x[0-9A-F]{4} file_set_key_value:[0-9]+\])")))
		<< messages[0];
	EXPECT_EQ("Fail to set chassis sn to cache", messages[1]);
	EXPECT_EQ("500_chassis_sn=OLD\n", ReadFile(kCache).value_or("<missing>"));
	EXPECT_EQ(std::vector<std::string>{}, TmpLeftovers());
}

// Root writes these fixed names in a world-writable /tmp: whatever another
// user planted under them is replaced, never written through.
TEST_F(EnclosureCache, PlantedEntriesUnderTheFixedNamesAreNotFollowed)
{
	struct Case {
		const char *name;
		const char *target; // what the planted entry leads to
		void (*plant)();
	};
	const Case cases[] = {
		{"link to a missing file", kPlantedOutside,
		 [] { ASSERT_EQ(0, symlink(kPlantedOutside, kTmp)); }},
		{"link to an existing file", kPlantedOutside,
		 [] {
			 WriteFile(kPlantedOutside, "secret=1\n");
			 ASSERT_EQ(0, symlink(kPlantedOutside, kTmp));
		 }},
		{"file of another user", kPlanted,
		 [] {
			 WriteFile(kTmp, "injected_chassis_sn=EVIL\n");
			 ASSERT_EQ(0, chown(kTmp, 65534, 65534));
		 }},
		{"second name of another file", kPlanted,
		 [] {
			 WriteFile(kPlanted, "secret=1\n");
			 ASSERT_EQ(0, link(kPlanted, kTmp));
		 }},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.name);
		Fresh();
		unlink(c.target);
		Add(External(0x500, "CH-500", "MOD-500"));
		ENCLOSURE_LIST *pList = nullptr;
		BOOL blLinkValid = 0;
		ASSERT_EQ(0, TAVOEnclosureEnumByValidLink(&pList, &blLinkValid));
		c.plant();
		std::optional<std::string> before = ReadFile(c.target);

		EXPECT_EQ(0, TAVOEnclosureSetSnToCache(pList->pEnclosure, TAVO_CHASSIS_SN));
		TAVOEnclosureListFree(pList);

		struct stat st;
		ASSERT_EQ(0, lstat(kTmp, &st));
		EXPECT_TRUE(S_ISREG(st.st_mode));
		EXPECT_EQ(geteuid(), st.st_uid);
		EXPECT_EQ("500_chassis_sn=CH-500\n", ReadFile(kTmp).value_or("<missing>"));
		EXPECT_EQ(before, ReadFile(c.target));
		unlink(kTmp);
		unlink(c.target);
		ExpectLibraryUsedRightly();
	}

	// A link planted as the cache itself is replaced by the rename.
	Fresh();
	Add(External(0x500, "CH-500", "MOD-500"));
	WriteFile(kPlantedOutside, "secret=1\n");
	ASSERT_EQ(0, symlink(kPlantedOutside, kCache));
	TAVOEnclosureSnCacheUpdate();
	struct stat st;
	ASSERT_EQ(0, lstat(kCache, &st));
	EXPECT_TRUE(S_ISREG(st.st_mode));
	EXPECT_EQ("500_chassis_sn=CH-500\n500_module_sn=MOD-500\n", ReadFile(kCache).value_or("<missing>"));
	EXPECT_EQ("secret=1\n", ReadFile(kPlantedOutside).value_or("<missing>"));
	unlink(kPlantedOutside);
}

} // namespace
