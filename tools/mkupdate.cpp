// mkupdate: builds an update directory that the updater can apply, from the
// boot files of a release and a small system root.
//
// The directory holds VERSION (with the space the update needs, computed from
// what it carries), the boot files, the system archive hda1.tgz (an
// xz-compressed tar), the optional companions, and checksum.tavo listing
// every regular file of the directory with its CRC, size and sample.
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <ftw.h>
#include <getopt.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>
#include <time.h>
#include <zlib.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "checksum_file.h"
#include "klibc.h"
#include "mkupdate_signing.h"
#include "raii.hpp"

namespace {

// Exit statuses.
constexpr int kExitOk = 0;
// Returned when the command line is wrong, before any input is examined.
constexpr int kExitUsage = 1; // bad command line
// Returned when an input fails a check; CheckInputs runs all its checks before anything is
// written.
constexpr int kExitInput = 2; // an input is missing or unusable
// Returned once writing has begun and something fails; the output directory may then hold a
// partial update.
constexpr int kExitBuild = 3; // writing the update failed

constexpr const char kTar[] = "/bin/tar";
constexpr const char kCp[] = "/bin/cp";

// Writes to stdout for --help and to stderr after a command-line error.
void Usage(FILE *fp)
{
	fputs("Usage: mkupdate -o OUTDIR -B BOOTDIR -u UNIQUE -M MAJOR -m MINOR -n BUILD [options]\n"
	      "\n"
	      "Builds an update directory for the VOS updater.\n"
	      "\n"
	      "Required:\n"
	      "  -o, --output DIR         update directory to create (missing or empty)\n"
	      "  -B, --boot-dir DIR       holds zImage, rd.gz, grub_cksum.tavo and optionally vender\n"
	      "  -u, --unique TEXT        platform identifier the update is for\n"
	      "  -M, --major N            major version\n"
	      "  -m, --minor N            minor version\n"
	      "  -n, --build N            build number\n"
	      "\n"
	      "Options:\n"
	      "  -r, --root DIR           system root packed as hda1.tgz (xz-compressed tar)\n"
	      "  -P, --phase N            build phase (default 0)\n"
	      "  -V, --product-version T  product version text\n"
	      "      --packages DIR       copied as packages/\n"
	      "      --indexdb DIR        packed as indexdb.txz\n"
	      "      --hdpack DIR         packed as tavohdpack_img.txz\n"
	      "      --grub-ver N         writes GRUB_VER with GRUB_VERSION=N\n"
	      "      --grub-conf FILE     copied as TavoBootLoader.conf\n"
	      "      --bios FILE          copied as bios.ROM\n"
	      "      --uboot-script FILE  copied as uboot_do_upd.sh\n"
	      "      --manutil FILE       copied as updater_manutil\n"
	      "      --updater FILE       the update program, copied as updater\n"
	      "      --no-flash           adds the noflashupdate marker\n"
	      "      --no-total           leaves the total line out of checksum.tavo\n"
	      "      --seed N             seed of the sample offsets (reproducible output)\n"
	      "      --texts DIR          texts of the pre-update checks, DIR/<language>/strings,\n"
	      "                           copied as texts/ (default: the English texts installed\n"
	      "                           beside this program, in its texts/ directory)\n"
	      "  -h, --help               this text\n"
	      "\n"
	      "Sizes in VERSION are KB of 4 KiB blocks that the unpacked contents take.\n"
	      "Exit status: 0 built, 1 bad command line, 2 unusable input, 3 build failed.\n",
	      fp);
}

// An empty string means the option was not given. phase defaults to "0". An absent seed makes main
// seed from the time and process id.
struct Options {
	std::string out, bootDir, root, packages, indexdb, hdpack;
	std::string grubConf, bios, ubootScript, manutil, updater, texts;
	std::string unique, major, minor, build, phase = "0", productVersion, grubVer;
	bool bNoFlash = false, bNoTotal = false;
	std::optional<unsigned long> seed;
};

// Accepts 1 to 9 decimal digits, so the value stays below 10^9 and fits what atol returns. For
// example, "007" passes, while "", "-1", "+1" and "1234567890" fail. The text itself, leading
// zeros included, is what VERSION receives.
[[nodiscard]] bool IsNumber(const std::string &s)
{
	if (s.empty() || s.size() > 9)
		return false;
	return std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// stat follows symbolic links, so a link to a directory counts as a directory.
[[nodiscard]] bool IsDir(const std::string &path)
{
	struct stat st;
	return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// stat follows links, so a link to a regular file counts as a file.
[[nodiscard]] bool IsFile(const std::string &path)
{
	struct stat st;
	return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// KB that a tree takes once unpacked onto a file system of 4 KiB blocks.
long long g_llTreeKb = 0;
// A regular file counts as its size rounded up to whole 4 KiB blocks, 4 KB each, and each
// directory as one block. For example, a 5000-byte file gives (5000 + 4095) / 4096 = 2 blocks,
// which is 8 KB; an empty file gives 0. Links and other types add nothing.
int AddEntryKb(const char *, const struct stat *st, int flag, struct FTW *)
{
	if (flag == FTW_F && S_ISREG(st->st_mode))
		g_llTreeKb += (st->st_size + 4095) / 4096 * 4;
	else if (flag == FTW_D || flag == FTW_DP)
		g_llTreeKb += 4;
	return 0;
}

// Resets the shared total, then walks with FTW_PHYS so links are not followed; the top directory
// counts too. On a failed walk it returns false and leaves *pllKb as it was. The callback takes no
// context pointer, hence the global, so calls must not overlap.
[[nodiscard]] bool TreeKb(const std::string &dir, long long *pllKb)
{
	g_llTreeKb = 0;
	if (nftw(dir.c_str(), AddEntryKb, 16, FTW_PHYS) != 0)
		return false;
	*pllKb = g_llTreeKb;
	return true;
}

[[nodiscard]] bool CopyFile(const std::string &src, const std::string &dst)
{
	// cp -f replaces a destination it cannot open for writing.
	if (KLIBCProcExecl(kCp, 0, "-f", src.c_str(), dst.c_str(), NULL) == 0)
		return true;
	fprintf(stderr, "mkupdate: cannot copy %s to %s\n", src.c_str(), dst.c_str());
	return false;
}

// The compressor tar runs: a multi-block xz stream, which xz 5.4 and later
// decompress on several threads. Each decompressing thread holds whole
// blocks, so xz's memory grows with the block size times the threads: blocks
// of 256 KiB keep two threads within twice what one thread takes, for an
// archive a few percent larger than with blocks of 1 MiB. The fixed block
// size makes the archive the same on any number of cores.
constexpr const char kXzCommand[] = "/usr/bin/xz -6 -T0 --block-size=256KiB";

// Packs the contents of dir as an xz-compressed tar at archive.
[[nodiscard]] bool PackTree(const std::string &dir, const std::string &archive)
{
	// tar -I runs kXzCommand as the compressor. -C dir with "." stores paths relative to dir, so
	// the archive unpacks the contents without the directory's own name.
	if (KLIBCProcExecl(kTar, 0, "-cf", archive.c_str(), "-I", kXzCommand, "-C", dir.c_str(), ".", NULL) == 0)
		return true;
	fprintf(stderr, "mkupdate: cannot pack %s into %s\n", dir.c_str(), archive.c_str());
	return false;
}

[[nodiscard]] bool SetKey(const std::string &path, const char *key, const std::string &value)
{
	// A return of 1 means success. Each value is written inside double quotes, which is why
	// ParseOptions refuses quotes and line breaks in text values.
	if (KLIBCFileSetKeyValue(path.c_str(), key, value.c_str(), "%s=\"%s\"\n") == 1)
		return true;
	fprintf(stderr, "mkupdate: cannot write %s to %s " KLIBC_ERR_FMT "\n", key, path.c_str(), KLIBC_ERR_ARGS);
	return false;
}

// The CRC as "/usr/bin/cksum -o 3" prints it: the ISO/IEC 8802-3 CRC-32 that
// zlib computes.
[[nodiscard]] bool FileCrc(const std::string &path, unsigned long *pulCrc)
{
	// Reads in 64 KiB chunks and retries reads interrupted by a signal. On an open or read error
	// it returns false and leaves *pulCrc untouched.
	klibc::unique_fd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC));
	if (!fd)
		return false;
	// crc32 with a null buffer returns the starting value for an empty input.
	uLong crc = crc32(0L, Z_NULL, 0);
	std::vector<unsigned char> buf(1 << 16);
	for (;;) {
		ssize_t n = read(fd.get(), buf.data(), buf.size());
		if (n < 0 && errno == EINTR)
			continue;
		if (n < 0)
			return false;
		if (n == 0)
			break;
		crc = crc32(crc, buf.data(), static_cast<uInt>(n));
	}
	*pulCrc = crc;
	return true;
}

// Writes checksum.tavo for every regular file of dir, in name order.
[[nodiscard]] bool WriteChecksumFile(const std::string &dir, bool bTotal)
{
	// Two passes: first collect and check the names, then write one line per file in sorted order.
	std::vector<std::string> names;
	{
		klibc::unique_dir dp(opendir(dir.c_str()));
		if (!dp) {
			fprintf(stderr, "mkupdate: cannot list %s: %s\n", dir.c_str(), strerror(errno));
			return false;
		}
		while (struct dirent *de = readdir(dp.get())) {
			std::string name = de->d_name;
			// The checksum file is never listed in itself. IsFile follows links, so a link to a
			// regular file is listed.
			if (name == TAVO_CKSUM_FILE || !IsFile(dir + "/" + name))
				continue;
			// The line's fields are separated by blanks, so a name containing a blank, tab or line
			// break could not be read back.
			if (name.size() > TAVO_CKSUM_NAME_MAX || name.find_first_of(" \t\n") != std::string::npos) {
				fprintf(stderr, "mkupdate: %s cannot be listed in %s\n", name.c_str(), TAVO_CKSUM_FILE);
				return false;
			}
			names.push_back(name);
		}
	}
	// std::string compares by bytes, so the lines come in byte order of name.
	std::sort(names.begin(), names.end());

	std::string text;
	long long llSizeSum = 0, llFieldSum = 0, llSampleSum = 0;
	for (const std::string &name : names) {
		const std::string path = dir + "/" + name;
		unsigned long ulCrc = 0;
		if (!FileCrc(path, &ulCrc)) {
			fprintf(stderr, "mkupdate: cannot read %s\n", path.c_str());
			return false;
		}
		long long llOffset = -1, llSample = 0, llSize = 0;
		// TAVOChecksumSample returns 0 and fills in offset, sample and size. Any other return is
		// an error code, printed in hex.
		if (int nRet = TAVOChecksumSample(path.c_str(), &llOffset, &llSample, &llSize)) {
			fprintf(stderr, "mkupdate: cannot sample %s (0x%04X)\n", path.c_str(), nRet);
			return false;
		}
		// The fourth field holds size plus offset, not the offset alone. For example, a 100-byte
		// file sampled at offset 37 gets 137.
		const long long llField = llSize + llOffset;
		char szLine[512];
		// Fields: CRC, size, name, size plus offset, sample.
		snprintf(szLine, sizeof(szLine), "%lu %lld %s %lld %lld\n", ulCrc, llSize, name.c_str(), llField,
		         llSample);
		text += szLine;
		llSizeSum += llSize;
		llFieldSum += llField;
		llSampleSum += llSample;
	}
	// The total line starts with '#' and sums each of the three numeric columns over all files.
	if (bTotal) {
		char szLine[128];
		snprintf(szLine, sizeof(szLine), "# %s %lld %lld %lld\n", TAVO_CKSUM_TOTAL_KEY, llSizeSum, llFieldSum,
		         llSampleSum);
		text += szLine;
	}

	const std::string path = dir + "/" + TAVO_CKSUM_FILE;
	// O_EXCL makes the open fail if checksum.tavo already exists. fsync makes the text reach the
	// disk before success is reported, and close is checked because a write error can surface only
	// there.
	klibc::unique_fd fd(open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644));
	if (!fd || write(fd.get(), text.data(), text.size()) != static_cast<ssize_t>(text.size()) ||
	    fsync(fd.get()) != 0 || fd.close() != 0) {
		fprintf(stderr, "mkupdate: cannot write %s: %s\n", path.c_str(), strerror(errno));
		return false;
	}
	return true;
}

// Returns kExitOk, kExitUsage, or -1 once --help has printed the usage.
[[nodiscard]] int ParseOptions(int argc, char **argv, Options *pOpt)
{
	enum {
		// Codes for long-only options start at 256, above any character getopt_long returns for a
		// short option, so the two never clash.
		kPackages = 256,
		kIndexdb,
		kHdpack,
		kGrubVer,
		kGrubConf,
		kBios,
		kUboot,
		kManutil,
		kUpdater,
		kNoFlash,
		kNoTotal,
		kSeed,
		kTexts,
	};
	static const struct option kLong[] = {
		{"output", required_argument, nullptr, 'o'},
		{"boot-dir", required_argument, nullptr, 'B'},
		{"root", required_argument, nullptr, 'r'},
		{"unique", required_argument, nullptr, 'u'},
		{"major", required_argument, nullptr, 'M'},
		{"minor", required_argument, nullptr, 'm'},
		{"build", required_argument, nullptr, 'n'},
		{"phase", required_argument, nullptr, 'P'},
		{"product-version", required_argument, nullptr, 'V'},
		{"packages", required_argument, nullptr, kPackages},
		{"indexdb", required_argument, nullptr, kIndexdb},
		{"hdpack", required_argument, nullptr, kHdpack},
		{"grub-ver", required_argument, nullptr, kGrubVer},
		{"grub-conf", required_argument, nullptr, kGrubConf},
		{"bios", required_argument, nullptr, kBios},
		{"uboot-script", required_argument, nullptr, kUboot},
		{"manutil", required_argument, nullptr, kManutil},
		{"updater", required_argument, nullptr, kUpdater},
		{"no-flash", no_argument, nullptr, kNoFlash},
		{"no-total", no_argument, nullptr, kNoTotal},
		{"seed", required_argument, nullptr, kSeed},
		{"texts", required_argument, nullptr, kTexts},
		{"help", no_argument, nullptr, 'h'},
		{nullptr, 0, nullptr, 0},
	};
	int c;
	// In the short option string, a letter followed by ':' takes an argument; "h" takes none.
	while ((c = getopt_long(argc, argv, "o:B:r:u:M:m:n:P:V:h", kLong, nullptr)) != -1) {
		switch (c) {
		case 'o': pOpt->out = optarg; break;
		case 'B': pOpt->bootDir = optarg; break;
		case 'r': pOpt->root = optarg; break;
		case 'u': pOpt->unique = optarg; break;
		case 'M': pOpt->major = optarg; break;
		case 'm': pOpt->minor = optarg; break;
		case 'n': pOpt->build = optarg; break;
		case 'P': pOpt->phase = optarg; break;
		case 'V': pOpt->productVersion = optarg; break;
		case kPackages: pOpt->packages = optarg; break;
		case kIndexdb: pOpt->indexdb = optarg; break;
		case kHdpack: pOpt->hdpack = optarg; break;
		case kGrubVer: pOpt->grubVer = optarg; break;
		case kGrubConf: pOpt->grubConf = optarg; break;
		case kBios: pOpt->bios = optarg; break;
		case kUboot: pOpt->ubootScript = optarg; break;
		case kManutil: pOpt->manutil = optarg; break;
		case kUpdater: pOpt->updater = optarg; break;
		case kNoFlash: pOpt->bNoFlash = true; break;
		case kNoTotal: pOpt->bNoTotal = true; break;
		case kTexts: pOpt->texts = optarg; break;
		case kSeed: {
			char *pEnd = nullptr;
			errno = 0;
			unsigned long ul = strtoul(optarg, &pEnd, 10);
			// strtoul sets errno on overflow. An empty argument, or one with characters after the
			// digits, is refused as well.
			if (errno || !*optarg || *pEnd) {
				fprintf(stderr, "mkupdate: --seed needs a number\n");
				return kExitUsage;
			}
			pOpt->seed = ul;
			break;
		}
		case 'h': Usage(stdout); return -1;
		// getopt_long returns '?' for an unknown option or a missing argument, after printing its
		// own message.
		default: Usage(stderr); return kExitUsage;
		}
	}
	// No positional arguments are accepted.
	if (optind != argc) {
		fprintf(stderr, "mkupdate: unexpected argument %s\n", argv[optind]);
		return kExitUsage;
	}
	// The required options are checked after all parsing, so the order on the command line does
	// not matter.
	struct Required {
		const std::string *value;
		const char *name;
	} const required[] = {
		{&pOpt->out, "--output"}, {&pOpt->bootDir, "--boot-dir"}, {&pOpt->unique, "--unique"},
		{&pOpt->major, "--major"}, {&pOpt->minor, "--minor"},     {&pOpt->build, "--build"},
	};
	for (const Required &r : required) {
		if (r.value->empty()) {
			fprintf(stderr, "mkupdate: %s is required (see --help)\n", r.name);
			return kExitUsage;
		}
	}
	struct Numeric {
		const std::string *value;
		const char *name;
	} const numeric[] = {
		{&pOpt->major, "--major"}, {&pOpt->minor, "--minor"}, {&pOpt->build, "--build"}, {&pOpt->phase, "--phase"},
	};
	// phase defaults to "0", so it passes unless -P gives something else.
	for (const Numeric &n : numeric) {
		if (!IsNumber(*n.value)) {
			fprintf(stderr, "mkupdate: %s needs a decimal number, not \"%s\"\n", n.name, n.value->c_str());
			return kExitUsage;
		}
	}
	if (!pOpt->grubVer.empty() && !IsNumber(pOpt->grubVer)) {
		fprintf(stderr, "mkupdate: --grub-ver needs a decimal number\n");
		return kExitUsage;
	}
	// VERSION holds key="value" lines: a value with a double quote or a
	// line break in it would end its line early and break the file.
	struct Text {
		const std::string *value;
		const char *name;
	} const texts[] = {{&pOpt->unique, "--unique"}, {&pOpt->productVersion, "--product-version"}};
	for (const Text &t : texts) {
		if (t.value->find_first_of("\"\n\r") != std::string::npos) {
			fprintf(stderr, "mkupdate: %s cannot hold a double quote or a line break\n", t.name);
			return kExitUsage;
		}
	}
	return kExitOk;
}

// The texts directory that ships beside this program (build/bin/texts, or
// bin/texts of an installed tree), or "" when there is none.
std::string DefaultTextsDir()
{
	char szSelf[4096];
	// /proc/self/exe names the running program. readlink writes no terminating null, so the string
	// is built from its n bytes.
	ssize_t n = readlink("/proc/self/exe", szSelf, sizeof(szSelf) - 1);
	if (n <= 0)
		return "";
	std::string dir(szSelf, static_cast<size_t>(n));
	// Cuts the path at the last '/' and appends /texts.
	dir = dir.substr(0, dir.rfind('/')) + "/texts";
	return IsDir(dir) ? dir : "";
}

// Whether dir holds the texts of at least one language, <language>/strings.
[[nodiscard]] bool HoldsTexts(const std::string &dir)
{
	klibc::unique_dir dp(opendir(dir.c_str()));
	if (!dp)
		return false;
	while (struct dirent *de = readdir(dp.get())) {
		// Skips names that start with '.', which covers "." and "..". The first entry with a
		// regular strings file is enough.
		if (de->d_name[0] != '.' && IsFile(dir + "/" + de->d_name + "/strings"))
			return true;
	}
	return false;
}

// What the updater will refuse although it can be written: said, not refused,
// so that a test update can still be made.
void WarnAboutVersion(const Options &opt)
{
	// The values are already checked digit strings, so atol reads them whole. For example, major
	// "01" is 1 and draws the warning, and build "000" is 0.
	if (atol(opt.major.c_str()) <= 1)
		fprintf(stderr, "mkupdate: warning: the updater refuses major version %s (it needs 2 or above)\n",
			opt.major.c_str());
	if (atol(opt.build.c_str()) == 0)
		fprintf(stderr, "mkupdate: warning: the updater refuses build number %s (it needs 1 or above)\n",
			opt.build.c_str());
}

// Fills in the default texts directory when none was given. The output directory is created only
// after every input check has passed, so a refused input leaves nothing behind.
[[nodiscard]] int CheckInputs(Options &opt)
{
	if (opt.texts.empty()) {
		opt.texts = DefaultTextsDir();
		// With no texts, this is only a warning: the build goes on without a texts/ directory.
		if (opt.texts.empty())
			fprintf(stderr, "mkupdate: warning: no texts beside this program and no --texts: "
					"updater -p on this update ends with 62\n");
	} else if (!IsDir(opt.texts)) {
		fprintf(stderr, "mkupdate: %s is not a directory\n", opt.texts.c_str());
		return kExitInput;
	}
	// Applies to a given directory and to the default alike.
	if (!opt.texts.empty() && !HoldsTexts(opt.texts)) {
		fprintf(stderr, "mkupdate: %s holds no <language>/strings\n", opt.texts.c_str());
		return kExitInput;
	}
	WarnAboutVersion(opt);
	for (const char *name : {"zImage", "rd.gz", "grub_cksum.tavo"}) {
		if (!IsFile(opt.bootDir + "/" + name)) {
			fprintf(stderr, "mkupdate: %s/%s is missing\n", opt.bootDir.c_str(), name);
			return kExitInput;
		}
	}
	for (const std::string *dir : {&opt.root, &opt.packages, &opt.indexdb, &opt.hdpack}) {
		if (!dir->empty() && !IsDir(*dir)) {
			fprintf(stderr, "mkupdate: %s is not a directory\n", dir->c_str());
			return kExitInput;
		}
	}
	for (const std::string *file : {&opt.grubConf, &opt.bios, &opt.ubootScript, &opt.manutil, &opt.updater}) {
		if (!file->empty() && !IsFile(*file)) {
			fprintf(stderr, "mkupdate: %s is not a regular file\n", file->c_str());
			return kExitInput;
		}
	}
	// Never write into a directory that holds something else already.
	if (klibc::unique_dir dp{opendir(opt.out.c_str())}) {
		while (struct dirent *de = readdir(dp.get())) {
			if (strcmp(de->d_name, ".") != 0 && strcmp(de->d_name, "..") != 0) {
				fprintf(stderr, "mkupdate: %s is not empty\n", opt.out.c_str());
				return kExitInput;
			}
		}
	} else if (errno != ENOENT) {
		fprintf(stderr, "mkupdate: cannot use %s: %s\n", opt.out.c_str(), strerror(errno));
		return kExitInput;
	} else if (mkdir(opt.out.c_str(), 0755) != 0) {
		fprintf(stderr, "mkupdate: cannot create %s: %s\n", opt.out.c_str(), strerror(errno));
		return kExitBuild;
	}
	return kExitOk;
}

// The boot files and copies come first, then the trees and VERSION. checksum.tavo comes last, so
// it lists every file written before it. A false return leaves whatever was already written.
[[nodiscard]] bool Build(const Options &opt, long long *pllExtractKb)
{
	const std::string &out = opt.out;
	for (const char *name : {"zImage", "rd.gz", "grub_cksum.tavo"}) {
		if (!CopyFile(opt.bootDir + "/" + name, out + "/" + name))
			return false;
	}
	// vender is copied only when the boot directory holds it as a regular file.
	if (IsFile(opt.bootDir + "/vender") && !CopyFile(opt.bootDir + "/vender", out + "/vender"))
		return false;

	// References to the strings in opt, which outlive this loop.
	struct Copy {
		const std::string &src;
		const char *name;
	} const copies[] = {
		{opt.grubConf, "TavoBootLoader.conf"}, {opt.bios, "bios.ROM"},       {opt.ubootScript, "uboot_do_upd.sh"},
		{opt.manutil, "updater_manutil"},      {opt.updater, "updater"},
	};
	for (const Copy &c : copies) {
		if (!c.src.empty() && !CopyFile(c.src, out + "/" + c.name))
			return false;
	}
	if (!opt.grubVer.empty() && !SetKey(out + "/GRUB_VER", "GRUB_VERSION", opt.grubVer))
		return false;
	// A return of 0 means the empty marker file was made.
	if (opt.bNoFlash && KLIBCFileTouch((out + "/noflashupdate").c_str()) != 0)
		return false;
	if (!opt.texts.empty() &&
	    KLIBCProcExecl(kCp, 0, "-R", "--", opt.texts.c_str(), (out + "/texts").c_str(), NULL) != 0) {
		fprintf(stderr, "mkupdate: cannot copy %s to %s/texts\n", opt.texts.c_str(), out.c_str());
		return false;
	}

	// Trees that are not given keep 0, so VERSION always gets all four size keys.
	long long llExtractKb = 0, llPackageKb = 0, llIndexdbKb = 0, llHdpackKb = 0;
	struct Tree {
		const std::string &src;
		const char *archive; // packed under this name, or copied as packages/
		long long *pllKb;
	} const trees[] = {
		{opt.root, "hda1.tgz", &llExtractKb},
		{opt.packages, nullptr, &llPackageKb},
		{opt.indexdb, "indexdb.txz", &llIndexdbKb},
		{opt.hdpack, "tavohdpack_img.txz", &llHdpackKb},
	};
	for (const Tree &t : trees) {
		if (t.src.empty())
			continue;
		// The size is measured from the source tree before it is packed or copied.
		if (!TreeKb(t.src, t.pllKb)) {
			fprintf(stderr, "mkupdate: cannot measure %s\n", t.src.c_str());
			return false;
		}
		bool bOk = t.archive ? PackTree(t.src, out + "/" + t.archive)
		                     : KLIBCProcExecl(kCp, 0, "-a", t.src.c_str(), (out + "/packages").c_str(), NULL) == 0;
		if (!bOk) {
			// PackTree prints its own message; only the cp path needs one here.
			if (!t.archive)
				fprintf(stderr, "mkupdate: cannot copy %s to %s/packages\n", t.src.c_str(), out.c_str());
			return false;
		}
	}

	const std::string version = out + "/VERSION";
	struct Key {
		const char *key;
		std::string value;
	} const keys[] = {
		{"unique", opt.unique},
		{"majorversion", opt.major},
		{"minorversion", opt.minor},
		{"buildphase", opt.phase},
		{"buildnumber", opt.build},
		{"productversion", opt.productVersion},
		{"extractsize", std::to_string(llExtractKb)},
		{"packageextractsize", std::to_string(llPackageKb)},
		{"indexdbextractsize", std::to_string(llIndexdbKb)},
		{"tavohdpackimgextractsize", std::to_string(llHdpackKb)},
	};
	for (const Key &k : keys) {
		// productversion is left out when empty, while every other key is always written.
		if (strcmp(k.key, "productversion") == 0 && k.value.empty())
			continue;
		if (!SetKey(version, k.key, k.value))
			return false;
	}
	*pllExtractKb = llExtractKb;
	// The total line is written unless --no-total was given.
	return WriteChecksumFile(out, !opt.bNoTotal);
}

// Bytes of the regular files under path (the file itself for a file).
long long TreeBytes(const std::string &path)
{
	// Static because the callback is a lambda without captures, which converts to the plain
	// function pointer nftw needs.
	static long long s_llBytes;
	s_llBytes = 0;
	auto add = [](const char *, const struct stat *st, int flag, struct FTW *) {
		if (flag == FTW_F && S_ISREG(st->st_mode))
			s_llBytes += st->st_size;
		return 0;
	};
	// For a regular file, nftw reports only the file itself. Links are not followed and add
	// nothing. -1 means the walk failed.
	return nftw(path.c_str(), add, 16, FTW_PHYS) == 0 ? s_llBytes : -1;
}

// What was built, for the one who ran the build: platform, version, every
// file with its size, the archive against what it unpacks to, and where.
void PrintSummary(const Options &opt, long long llExtractKb)
{
	printf("mkupdate: built %s\n", opt.out.c_str());
	printf("  platform  %s\n", opt.unique.c_str());
	printf("  version   %s.%s build %s, phase %s%s%s\n", opt.major.c_str(), opt.minor.c_str(), opt.build.c_str(),
	       opt.phase.c_str(), opt.productVersion.empty() ? "" : ", product version ",
	       opt.productVersion.c_str());
	// The top-level entries of the update, sorted so the listing comes in byte order.
	std::vector<std::string> names;
	if (klibc::unique_dir dp{opendir(opt.out.c_str())}) {
		while (struct dirent *de = readdir(dp.get()))
			if (strcmp(de->d_name, ".") != 0 && strcmp(de->d_name, "..") != 0)
				names.push_back(de->d_name);
	}
	std::sort(names.begin(), names.end());
	printf("  files\n");
	for (const std::string &name : names) {
		const std::string path = opt.out + "/" + name;
		printf("    %-26s %12lld bytes\n", (IsDir(path) ? name + "/" : name).c_str(), TreeBytes(path));
	}
	struct stat st;
	// st_size > 0 keeps the ratio from dividing by zero. For example, 30000 KB unpacked from a
	// 10240000-byte archive gives 30000 * 1024 / 10240000 = 3.0:1.
	if (stat((opt.out + "/hda1.tgz").c_str(), &st) == 0 && st.st_size > 0)
		printf("  archive   hda1.tgz %lld bytes, unpacks to %lld KB (ratio %.1f:1)\n",
		       static_cast<long long>(st.st_size), llExtractKb,
		       static_cast<double>(llExtractKb) * 1024.0 / static_cast<double>(st.st_size));
	else
		printf("  archive   none (no --root)\n");
}

} // namespace

int main(int argc, char **argv)
{
	vos::SigningRequest signing;
	// Runs before ParseOptions and takes argc by pointer, so it can change what ParseOptions sees.
	if (int nSign = vos::SigningOptionsTake(&argc, argv, &signing); nSign != kExitOk)
		return nSign;
	// When this returns true, the status in nSign is the exit status and no update is built.
	if (int nSign = kExitOk; vos::SigningStandalone(signing, argc, argv, &nSign))
		return nSign;
	Options opt;
	int nRet = ParseOptions(argc, argv, &opt);
	// -1 means the usage has already been printed; the signing usage follows it, and the exit
	// status is 0.
	if (nRet < 0) {
		vos::SigningUsage(stdout);
		return kExitOk; // --help
	}
	if (nRet != kExitOk)
		return nRet;
	nRet = CheckInputs(opt);
	if (nRet != kExitOk)
		return nRet;
	// --seed makes the output reproducible. Otherwise the time XORed with the process id gives a
	// different seed on each run.
	srandom(opt.seed ? static_cast<unsigned>(*opt.seed) : static_cast<unsigned>(time(nullptr) ^ getpid()));
	long long llExtractKb = 0;
	// A failed build exits with 3 and leaves the partial directory in place.
	if (!Build(opt, &llExtractKb)) {
		fprintf(stderr, "mkupdate: %s is incomplete\n", opt.out.c_str());
		return kExitBuild;
	}
	// Signing runs after the build, once checksum.tavo is in place. Its status becomes the exit
	// status, and the summary is printed only on success.
	nRet = vos::SigningAfterBuild(signing, opt.out);
	if (nRet == kExitOk)
		PrintSummary(opt, llExtractKb);
	return nRet;
}
