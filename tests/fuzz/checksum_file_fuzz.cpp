// Fuzzes the checksum file reader over a directory of its own. The first
// input byte picks how the rest is used:
//  - as a checksum file: the reader answers one of its result codes;
//  - as a list of entries (regular files of chosen bytes, FIFO, devices,
//    symbolic links of chosen sizes) from which the target writes a correct
//    checksum file with its own separators and, optionally, a total line:
//    the reader accepts it; then one planted fault (a wrong sample, a wrong
//    total, a sample field below the size, a missing file, an empty line, a
//    wrong CRC) makes it refuse with the matching code;
//  - as a regular file's content and a sample field: the sample is the sum of
//    the bytes at the offset used, inside the file.
//
// The reader keeps the cksum tool's answer in a fixed file under /tmp, so the
// target runs in a private view of the tree with its own /tmp. This machine's
// cksum does not know the appliance's "-o 3"; in the private view a small
// stand-in answers it (the CRC-32 zlib computes, as gzip's trailer carries
// it, and the size), and the target computes the lines it writes with zlib.
#include <fcntl.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/mount.h>
#include <unistd.h>
#include <zlib.h>

#include <string>
#include <vector>

#include "checksum_file.h"
#include "tests/fuzz/fuzz_private_mounts.h"

namespace {

constexpr char kDir[] = "/tmp/fuzz_checksum";

void Check(bool ok, const char *what)
{
	if (!ok) {
		fprintf(stderr, "checksum_file: %s\n", what);
		abort();
	}
}

void WriteFile(const std::string &path, const void *data, size_t size)
{
	const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
	Check(fd >= 0, "cannot write a fixture file");
	Check(write(fd, data, size) == static_cast<ssize_t>(size), "short write of a fixture file");
	close(fd);
}

bool KnownCode(int n)
{
	switch (n) {
	case 0: case KERR_CKSUM_MISMATCH: case KERR_CKSUM_BAD_PARAM: case KERR_OPEN: case KERR_STAT:
	case KERR_PIPE: case KERR_WRITE: case KERR_CKSUM_BAD_OFFSET: case KERR_SEEK: case KERR_READ:
		return true;
	default:
		return false;
	}
}

// Reads the input front to back; zeros once it is used up.
struct Reader {
	const uint8_t *p;
	size_t n;
	uint8_t Byte()
	{
		if (!n)
			return 0;
		n--;
		return *p++;
	}
	uint32_t Word()
	{
		uint32_t w = 0;
		for (int i = 0; i < 4; i++)
			w = w << 8 | Byte();
		return w;
	}
};

struct Entry {
	std::string name;
	long long llSize, llField, llSample;
	unsigned long ulCrc = 0; // "0" for all but regular files
};

void RawFile(const uint8_t *data, size_t size)
{
	WriteFile(std::string(kDir) + "/" + TAVO_CKSUM_FILE, data, size);
	Check(KnownCode(TAVOChecksumVerify(kDir)), "unknown result code");
}

void RoundTrip(Reader in)
{
	static const char *const kSeparators[] = {" ", "\t", "  ", " \t ", "\t\t"};
	const size_t nEntries = 1 + in.Byte() % 6;
	std::vector<Entry> entries;
	for (size_t i = 0; i < nEntries; i++) {
		const uint8_t kind = in.Byte() % 5;
		if (kind == 4) {
			// A regular file of at least four bytes, sampled at an offset
			// that leaves four bytes: the sample is their sum.
			const std::string name = "reg" + std::to_string(i);
			std::string bytes(4 + in.Byte() % 60, '\0');
			for (char &c : bytes)
				c = static_cast<char>(in.Byte());
			WriteFile(std::string(kDir) + "/" + name, bytes.data(), bytes.size());
			const long long S = static_cast<long long>(bytes.size());
			const long long llOffset = in.Word() % (S - 3);
			long long llSum = 0;
			for (long long k = llOffset; k < llOffset + 4; k++)
				llSum += static_cast<uint8_t>(bytes[static_cast<size_t>(k)]);
			const unsigned long ulCrc =
				crc32(0L, reinterpret_cast<const Bytef *>(bytes.data()), static_cast<uInt>(bytes.size()));
			entries.push_back({name, S, S + llOffset, llSum, ulCrc});
		} else if (kind == 0)
			entries.push_back({"fifo", 0, in.Word(), TAVO_CKSUM_FIFO_SAMPLE});
		else if (kind == 1)
			entries.push_back({"chr", 0, in.Word(), TAVO_CKSUM_CHR_SAMPLE});
		else if (kind == 2)
			entries.push_back({"blk", 0, in.Word(), TAVO_CKSUM_BLK_SAMPLE});
		else {
			// A link's size is the length of its target; its sample is the
			// offset itself.
			const std::string name = "ln" + std::to_string(i);
			const std::string target(1 + in.Byte() % 200, 'x');
			const std::string path = std::string(kDir) + "/" + name;
			unlink(path.c_str());
			Check(symlink(target.c_str(), path.c_str()) == 0, "cannot plant a link");
			const long long llOffset = in.Word();
			entries.push_back({name, static_cast<long long>(target.size()),
					   static_cast<long long>(target.size()) + llOffset, llOffset});
		}
	}
	const bool bTotal = in.Byte() & 1;
	const uint8_t fault = in.Byte() % 7;
	const size_t nFaulty = in.Byte() % entries.size();
	const char *szSep = kSeparators[in.Byte() % 5];

	int nExpect = 0;
	std::string text;
	long long llSizes = 0, llFields = 0, llSamples = 0;
	for (size_t i = 0; i < entries.size(); i++) {
		Entry e = entries[i];
		if (i == nFaulty) {
			if (fault == 1) {
				e.llSample++;
				nExpect = KERR_CKSUM_MISMATCH;
			} else if (fault == 2 && e.llSize > 0) {
				e.llField = e.llSize - 1;
				nExpect = KERR_CKSUM_BAD_OFFSET;
			} else if (fault == 3) {
				e.name = "missing";
				nExpect = KERR_STAT;
			} else if (fault == 4) {
				text += "\n";
				nExpect = KERR_CKSUM_MISMATCH;
			} else if (fault == 6) {
				e.ulCrc ^= 1;
				nExpect = KERR_CKSUM_MISMATCH;
			}
		}
		text += std::string(i % 2 ? "" : szSep) + std::to_string(e.ulCrc) + szSep + std::to_string(e.llSize) + szSep + e.name + szSep +
			std::to_string(e.llField) + szSep + std::to_string(e.llSample) + "\n";
		llSizes += e.llSize;
		llFields += e.llField;
		llSamples += e.llSample;
		if (nExpect)
			break;
	}
	if (bTotal || fault == 5) {
		text += std::string("#") + szSep + TAVO_CKSUM_TOTAL_KEY + " " + std::to_string(llSizes) + szSep +
			std::to_string(llFields) + szSep + std::to_string(llSamples + (fault == 5 && !nExpect)) + "\n";
		if (fault == 5 && !nExpect)
			nExpect = KERR_CKSUM_MISMATCH;
		// Nothing after the total line counts.
		text += "\n# junk\n";
	}
	WriteFile(std::string(kDir) + "/" + TAVO_CKSUM_FILE, text.data(), text.size());
	const int nGot = TAVOChecksumVerify(kDir);
	if (nGot != nExpect) {
		fprintf(stderr, "checksum_file: expected 0x%04X, got 0x%04X for:\n%s", nExpect, nGot, text.c_str());
		abort();
	}
}

void Sample(Reader in)
{
	const long long llField = static_cast<int32_t>(in.Word());
	const std::string path = std::string(kDir) + "/reg";
	WriteFile(path, in.p, in.n);
	const long long S = static_cast<long long>(in.n);
	long long llUsed = llField, llSample = -1, llSize = -1;
	const int nGot = TAVOChecksumSample(path.c_str(), &llUsed, &llSample, &llSize);
	if (S == 0) {
		Check(nGot == 0 && llSample == TAVO_CKSUM_EMPTY_SAMPLE && llSize == 0, "empty file");
		return;
	}
	if (llField >= 0 && llField < S) {
		Check(nGot == KERR_CKSUM_BAD_OFFSET, "sample field below the size accepted");
		return;
	}
	if (nGot == KERR_READ) {
		// Only an offset beyond the end can miss data: one inside the file
		// is moved back until four bytes (or the whole file) fit.
		Check(llField >= 0 && llField - S >= S, "data missed inside the file");
		return;
	}
	Check(nGot == 0 && llSize == S, "sample refused");
	Check(llUsed >= 0 && llUsed < S, "offset outside the file");
	// An offset with room for four bytes stays where the field put it.
	if (llField >= 0 && llField - S + 3 < S)
		Check(llUsed == llField - S, "offset moved");
	long long llSum = 0;
	for (long long i = llUsed; i < llUsed + 4 && i < S; i++)
		llSum += in.p[i];
	Check(llSample == llSum, "sample is not the sum of the bytes at the offset");
}

} // namespace

// The "-o 3" form of the appliance's cksum, for the private view.
constexpr char kCksumTool[] = "#!/bin/sh\n"
			      "[ \"$1\" = -o ] && [ \"$2\" = 3 ] && [ $# = 3 ] || exit 1\n"
			      "crc=$(gzip -c -- \"$3\" | tail -c 8 | od -An -tu4 -N4) || exit 1\n"
			      "size=$(stat -c %s -- \"$3\") || exit 1\n"
			      "echo $crc $size \"$3\"\n";

extern "C" int LLVMFuzzerInitialize(int *argc, char ***argv)
{
	if (fuzz::EnterPrivateView(*argc, *argv)) {
		fuzz::MakeDirs("/tmp/fuzz_checksum_tool");
		const char *tool = "/tmp/fuzz_checksum_tool/cksum";
		WriteFile(tool, kCksumTool, sizeof(kCksumTool) - 1);
		Check(chmod(tool, 0755) == 0, "cannot make the cksum stand-in runnable");
		fuzz::MountOrDie(tool, TAVO_CKSUM_TOOL, nullptr, MS_BIND, nullptr);
	}
	fuzz::MakeDirs(kDir);
	const std::string dir = kDir;
	if (access((dir + "/fifo").c_str(), F_OK) != 0) {
		Check(mkfifo((dir + "/fifo").c_str(), 0644) == 0, "cannot make the FIFO");
		Check(mknod((dir + "/chr").c_str(), S_IFCHR | 0644, makedev(1, 3)) == 0, "cannot make the device");
		Check(mknod((dir + "/blk").c_str(), S_IFBLK | 0644, makedev(7, 250)) == 0, "cannot make the device");
	}
	Check(TAVOChecksumVerify(nullptr) == KERR_CKSUM_BAD_PARAM && TAVOChecksumVerify("") == KERR_CKSUM_BAD_PARAM,
	      "no directory accepted");
	Check(TAVOChecksumVerify("/tmp/fuzz_checksum/none") == KERR_OPEN, "missing checksum file");
	return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	if (size == 0)
		return 0;
	Reader in = {data + 1, size - 1};
	switch (data[0] % 3) {
	case 0:
		RawFile(data + 1, size - 1);
		break;
	case 1:
		RoundTrip(in);
		break;
	default:
		Sample(in);
		break;
	}
	return 0;
}
