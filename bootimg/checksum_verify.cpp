// Verification of a directory against its checksum file.
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <syslog.h>
#include <unistd.h>

#include <string>
#include <string_view>

#include "checksum_file.h"
#include "raii.hpp"
#include "updater_log.h"

namespace {

// The next field of a checksum line: blanks and tabs before it are skipped;
// it ends at a blank, a tab, a newline, the end of the text or after cbMax
// characters (the rest of a longer field is then the next field). Empty when
// the line has no more fields.
std::string_view NextField(const char *&p, size_t cbMax)
{
	while (*p == ' ' || *p == '\t')
		++p;
	const char *pStart = p;
	while (static_cast<size_t>(p - pStart) < cbMax && *p && *p != ' ' && *p != '\t' && *p != '\n')
		++p;
	return {pStart, static_cast<size_t>(p - pStart)};
}

// A field read as a decimal number the way atoll reads it.
long long FieldNumber(std::string_view field)
{
	return strtoll(std::string(field).c_str(), nullptr, 10);
}

bool WriteAll(int fd, const char *pData, size_t cb)
{
	while (cb > 0) {
		ssize_t n = KLIBCProcWrite(fd, pData, cb);
		if (n <= 0)
			return false;
		pData += n;
		cb -= static_cast<size_t>(n);
	}
	return true;
}

// Leaves in TAVO_CKSUM_TMP the CRC and size line the cksum tool gives for
// szPath (fixed texts for FIFOs, devices and symbolic links). The file is
// made afresh and never through a link planted under its name.
int WriteCksumTmp(const char *szPath, const struct stat &st)
{
	unlink(TAVO_CKSUM_TMP);
	klibc::unique_fd fd(open(TAVO_CKSUM_TMP, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
	if (!fd)
		return KERR_PIPE;

	if (S_ISFIFO(st.st_mode) || S_ISCHR(st.st_mode) || S_ISBLK(st.st_mode)) {
		static constexpr char kZero[] = "0 0\n";
		return WriteAll(fd.get(), kZero, sizeof(kZero) - 1) ? 0 : KERR_PIPE;
	}
	if (S_ISLNK(st.st_mode)) {
		char szLine[64];
		int cb = snprintf(szLine, sizeof(szLine), "0 %ld\n", static_cast<long>(st.st_size));
		return WriteAll(fd.get(), szLine, static_cast<size_t>(cb)) ? 0 : KERR_PIPE;
	}

	FILE *pTool = KLIBCProcPopen(TAVO_CKSUM_TOOL, "r", "-o", "3", szPath, NULL);
	if (!pTool)
		return KERR_PIPE;
	int nRet = 0;
	char szLine[1024];
	while (KLIBCProcFgets(szLine, sizeof(szLine), pTool)) {
		if (nRet == 0 && !WriteAll(fd.get(), szLine, strlen(szLine)))
			nRet = KERR_WRITE;
	}
	int nStatus = KLIBCProcPclose(pTool);
	if (nStatus == -1 || !WIFEXITED(nStatus) || WEXITSTATUS(nStatus) != 0)
		return KERR_PIPE;
	return nRet;
}

} // namespace

int TAVOChecksumCompareCksum(const char *szCrc, const char *szSize)
{
	if (!szCrc || !szSize)
		return KERR_CKSUM_MISMATCH;
	klibc::unique_fd fd(open(TAVO_CKSUM_TMP, O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
	if (!fd)
		return KERR_OPEN;
	klibc::unique_file fp(fdopen(fd.get(), "r"));
	if (!fp)
		return KERR_OPEN;
	fd.release();

	char szLine[TAVO_CKSUM_LINE_MAX + 1];
	if (!fgets(szLine, sizeof(szLine), fp.get()) || szLine[0] == '\0' || szLine[0] == '\n')
		return KERR_CKSUM_MISMATCH;
	const char *p = szLine;
	std::string_view crc = NextField(p, TAVO_CKSUM_FIELD_MAX);
	std::string_view size = NextField(p, TAVO_CKSUM_FIELD_MAX);
	if (crc != szCrc || size != szSize) {
		UPDTCauseSet("CRC differs: %s lists %s, the file has %.*s", TAVO_CKSUM_FILE, szCrc,
			     static_cast<int>(crc.size()), crc.data());
		return KERR_CKSUM_MISMATCH;
	}
	return 0;
}

int TAVOChecksumVerify(const char *szDir)
{
	if (!szDir || !*szDir)
		return KERR_CKSUM_BAD_PARAM;
	std::string sumPath = std::string(szDir) + "/" + TAVO_CKSUM_FILE;
	klibc::unique_file fp(fopen(sumPath.c_str(), "re"));
	if (!fp) {
		UPDTCauseSet("%s cannot be opened: %s", sumPath.c_str(), strerror(errno));
		return KERR_OPEN;
	}
	// Why a line of the checksum file does not hold; which file failed
	// and how is said by each check below.
	int nLine = 0;
	auto malformed = [&](const char *szWhy) {
		UPDTCauseSet("%s, line %d: %s", sumPath.c_str(), nLine, szWhy);
		return KERR_CKSUM_MISMATCH;
	};

	long long llSizeSum = 0, llFieldSum = 0, llSampleSum = 0;
	bool bSeenEntry = false;
	char szLine[TAVO_CKSUM_LINE_MAX + 1];
	for (;;) {
		if (!fgets(szLine, sizeof(szLine), fp.get())) {
			// A read error leaves lines unchecked: never a pass.
			if (ferror(fp.get())) {
				UPDTCauseSet("%s cannot be read", sumPath.c_str());
				return KERR_READ;
			}
			return bSeenEntry ? 0 : malformed("no file is listed");
		}
		++nLine;
		if (szLine[0] == '\0' || szLine[0] == '\n')
			return malformed("empty line");

		const char *p = szLine;
		if (*p == '#') {
			++p;
			if (NextField(p, TAVO_CKSUM_FIELD_MAX) != TAVO_CKSUM_TOTAL_KEY)
				return malformed("a comment that is not the total line");
			const long long rgllExpect[3] = {llSizeSum, llFieldSum, llSampleSum};
			for (long long llExpect : rgllExpect) {
				std::string_view field = NextField(p, TAVO_CKSUM_FIELD_MAX);
				if (field.empty() || FieldNumber(field) != llExpect)
					return malformed("the totals do not match the lines above");
			}
			// Nothing after the total line is read.
			return bSeenEntry ? 0 : malformed("no file is listed");
		}

		std::string_view crc = NextField(p, TAVO_CKSUM_FIELD_MAX);
		std::string_view size = NextField(p, TAVO_CKSUM_FIELD_MAX);
		std::string_view name = NextField(p, TAVO_CKSUM_NAME_MAX);
		std::string_view field = NextField(p, TAVO_CKSUM_FIELD_MAX);
		std::string_view sample = NextField(p, TAVO_CKSUM_FIELD_MAX);
		if (crc.empty() || size.empty() || name.empty() || field.empty() || sample.empty())
			return malformed("fewer than five fields");
		const int cbName = static_cast<int>(name.size());

		char szPath[TAVO_CKSUM_PATH_SIZE];
		int cbPath = snprintf(szPath, sizeof(szPath), "%s/%.*s", szDir, static_cast<int>(name.size()),
		                      name.data());
		// A cut path would name some other file: it cannot be examined.
		if (cbPath < 0 || static_cast<size_t>(cbPath) >= sizeof(szPath)) {
			UPDTCauseSet("[%.*s] is missing: its path is too long", cbName, name.data());
			return KERR_STAT;
		}
		struct stat st;
		if (lstat(szPath, &st) != 0) {
			UPDTCauseSet("[%.*s] is missing from %s: %s", cbName, name.data(), szDir, strerror(errno));
			return KERR_STAT;
		}
		if (int nRet = WriteCksumTmp(szPath, st)) {
			UPDTCauseSet("[%.*s]: its CRC cannot be computed", cbName, name.data());
			return nRet;
		}

		long long llField = FieldNumber(field);
		llFieldSum += llField;
		long long llSample = 0, llSize = 0;
		if (int nRet = TAVOChecksumSample(szPath, &llField, &llSample, &llSize)) {
			UPDTCauseSet("[%.*s] cannot be read", cbName, name.data());
			return nRet;
		}
		if (llSize != FieldNumber(size)) {
			UPDTCauseSet("[%.*s] size differs: %s lists %lld, the file has %lld", cbName, name.data(),
				     TAVO_CKSUM_FILE, FieldNumber(size), llSize);
			return KERR_CKSUM_MISMATCH;
		}
		if (llSample != FieldNumber(sample)) {
			UPDTCauseSet("[%.*s] sample differs: %s lists %lld, the file gives %lld", cbName, name.data(),
				     TAVO_CKSUM_FILE, FieldNumber(sample), llSample);
			return KERR_CKSUM_MISMATCH;
		}
		llSampleSum += llSample;
		const std::string szCrc(crc), szSize(size);
		UPDTCauseClear();
		if (int nRet = TAVOChecksumCompareCksum(szCrc.c_str(), szSize.c_str())) {
			const std::string how = UPDTCauseGet();
			UPDTCauseSet("[%.*s] %s", cbName, name.data(),
				     how.empty() ? "CRC cannot be compared" : how.c_str());
			return nRet;
		}
		llSizeSum += llSize;

		if (ferror(fp.get())) {
			UPDTCauseSet("%s cannot be read", sumPath.c_str());
			return KERR_READ;
		}
		if (feof(fp.get()))
			return 0;
		bSeenEntry = true;
	}
}

int TAVOBootVerifyPatch(const char *szDir)
{
	if (TAVOChecksumVerify(szDir) != 0) {
		syslog(LOG_ERR, "%s(%d): fail to copy checksum file.", "TAVOBootVerifyPatch", __LINE__);
		return -1;
	}
	return 0;
}
