// Staging of the system archive and its companions on the target volume for
// the next boot, the checksum file beside the staged archive, and the
// clean-up after a failure.
#include "stage_archive.h"

#include <errno.h>
#include <fcntl.h>
#include <libgen.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/wait.h>
#include <syslog.h>
#include <unistd.h>

#include <string>

#include "checksum_file.h"
#include "path_sync.h"
#include "raii.hpp"
#include "updater_exec.h"
#include "updater_log.h"
#include "updater_settings.h"

namespace {

constexpr const char kArchive[] = "hda1.tgz";
// Share of the copying stage that decompression covers.
constexpr double kDecompressShare = 0.7;
constexpr int kProgressAfterArchive = 70;
constexpr int kProgressIntervalMs = 1000;

bool Exists(const std::string &path)
{
	struct stat st;
	return lstat(path.c_str(), &st) == 0;
}

// Whether the target volume has room for the unpacked archive: the four
// extraction sizes and 10 MiB to spare.
bool ShouldDecompress(const UPDT_PATCH_INFO *pInfo)
{
	const long long llNeed = pInfo->llExtractSize + pInfo->llPackageExtractSize + pInfo->llIndexdbExtractSize +
	                         pInfo->llHdpackImgExtractSize;
	if (llNeed <= 0) {
		KLIBC_LOG(LOG_ERR, "Bad parameters %lld", llNeed);
		return false;
	}
	struct statfs sfs;
	if (statfs(gszTargetVolume, &sfs) != 0) {
		KLIBC_LOG(LOG_ERR, "Failed to statfs %s [%m]", gszTargetVolume);
		return false;
	}
	const unsigned long long ullFree =
		static_cast<unsigned long long>(sfs.f_bsize) * static_cast<unsigned long long>(sfs.f_bavail) / 1024;
	const unsigned long long ullRequire = static_cast<unsigned long long>(llNeed) + TAVO_STAGE_MARGIN_KB;
	if (ullFree > ullRequire - 1)
		return true;
	KLIBC_LOG(LOG_ERR, "Require %llu KB > free space %llu KB", ullRequire, ullFree);
	return false;
}

// Progress of the decompression: the part of the expected size written so
// far, scaled into the stage's first 70. An unknown total reports 0; a file
// larger than expected stays at the top of the range.
int DecompressProgress(long long llWritten, long long llTotalKb)
{
	if (llTotalKb <= 0)
		return 0;
	long long llPercent = (llWritten / 1024 * 100) / llTotalKb;
	if (llPercent > 100)
		llPercent = 100;
	return static_cast<int>(static_cast<double>(llPercent) * kDecompressShare);
}

// Waits for the decompressing child, reporting progress once a second. The
// child holds the write end of a pipe; its end closes the pipe, which wakes
// the wait at once instead of at the next tick. True when the child exited
// with status 0.
bool WatchDecompression(pid_t pid, klibc::unique_fd &readEnd, const std::string &dest, long long llTotalKb)
{
	int nStatus = 0;
	for (;;) {
		const int nEnded = KLIBCProcWait(pid, &nStatus, WNOHANG);
		if (nEnded == 1)
			break;
		if (nEnded < 0) {
			KLIBC_LOG(LOG_ERR, "failed to wait for %d: %m", static_cast<int>(pid));
			return false;
		}
		struct stat st;
		long long llSize = 0;
		if (stat(dest.c_str(), &st) == 0)
			llSize = st.st_size;
		else if (errno != ENOENT)
			KLIBC_LOG(LOG_ERR, "failed to stat %s, err=%m", dest.c_str());
		UPDTProgressSet(UPDT_STAGE_COPY, DecompressProgress(llSize, llTotalKb));

		struct pollfd pfd = {readEnd.get(), POLLIN, 0};
		int n = poll(&pfd, readEnd ? 1 : 0, kProgressIntervalMs);
		if (n > 0) {
			// The child is gone or going: collect it now.
			if (KLIBCProcWait(pid, &nStatus, 0) != 1) {
				KLIBC_LOG(LOG_ERR, "failed to wait for %d: %m", static_cast<int>(pid));
				return false;
			}
			break;
		}
	}
	// A child ended by a signal never finished the archive.
	return KLIBCProcExitCode(nStatus) == 0;
}

// The threads xz is asked for. A multi-block archive is decompressed on
// every core (xz 5.4 and later; older versions take the option and use one).
// An archive at least half its unpacked size (llTotalKb) holds data xz could
// not shrink and stored as it was: copying it out is faster on one thread
// than with the threads' hand-offs. An unknown unpacked size keeps every
// core.
const char *DecompressThreads(const std::string &source, long long llTotalKb)
{
	struct stat st;
	if (llTotalKb > 0 && stat(source.c_str(), &st) == 0 && st.st_size / 512 >= llTotalKb)
		return "-T1";
	return "-T0";
}

// Decompresses the archive to dest in a child process. True on success.
bool Decompress(const std::string &source, const std::string &dest, long long llTotalKb)
{
	KLIBC_LOG(LOG_ERR, "Decompress hda1.tgz to TavoUpgrade.tar");
	const std::string cmd = std::string("/usr/bin/xz -cd ") + DecompressThreads(source, llTotalKb) + " " +
	                        UPDTShellQuote(source.c_str()) + " > " + UPDTShellQuote(dest.c_str());
	int rgFds[2] = {-1, -1};
	if (pipe2(rgFds, O_CLOEXEC) != 0) {
		// Without the pipe the end is noticed at the next tick.
		KLIBC_LOG(LOG_ERR, "pipe2 failed: %m");
		rgFds[0] = rgFds[1] = -1;
	}
	klibc::unique_fd readEnd(rgFds[0]);
	klibc::unique_fd writeEnd(rgFds[1]);

	const pid_t pid = KLIBCProcForkCloseIo();
	if (pid < 0) {
		KLIBC_LOG(LOG_ERR, "KLIBCProcFork fail" KLIBC_ERR_FMT, KLIBC_ERR_ARGS);
		return false;
	}
	if (pid == 0) {
		// The write end stays open until this process ends; the shell and
		// xz do not inherit it (close-on-exec).
		readEnd.reset();
		if (UPDTExecute(cmd.c_str()) == 0)
			_exit(0);
		KLIBC_LOG(LOG_ERR, "UPDTExecute(%s) fail.", cmd.c_str());
		_exit(1);
	}
	writeEnd.reset();
	return WatchDecompression(pid, readEnd, dest, llTotalKb);
}

// Moves a companion of the archive when the update holds it. False only
// when the move failed.
bool MoveCompanion(const char *szName, const char *szStaged)
{
	const std::string source = UPDTInUpdateDir(szName);
	if (!Exists(source))
		return true;
	const std::string cmd = "/bin/mv -f " + UPDTShellQuote(source.c_str()) + " " +
	                        UPDTShellQuote(UPDTOnTargetVolume(szStaged).c_str());
	return UPDTExecute(cmd.c_str()) == 0;
}

void MoveSasTool()
{
	const std::string source = UPDTInUpdateDir(TAVO_STAGED_SAS_TOOL);
	if (access(source.c_str(), X_OK) != 0)
		return;
	const std::string staged = UPDTOnTargetVolume(TAVO_STAGED_SAS_TOOL);
	if (Exists(staged) && KLIBCProcExec("/bin/rm", "-rf", staged.c_str(), NULL, NULL) != 0)
		KLIBC_LOG(LOG_ERR, "remove %s fail [%m]", staged.c_str());
	const std::string cmd = "/bin/mv -f " + UPDTShellQuote(source.c_str()) + " " + UPDTShellQuote(staged.c_str());
	if (UPDTExecute(cmd.c_str()) != 0)
		KLIBC_LOG(LOG_ERR, "%s fail.", cmd.c_str());
}

// Writes cb bytes as the whole content of szPath: into a new file beside it,
// synced, renamed over szPath, and the directory synced.
bool WriteFileDurably(const char *szPath, const char *pData, size_t cb)
{
	std::string tmp = std::string(szPath) + ".XXXXXX";
	klibc::unique_fd fd(mkostemp(tmp.data(), O_CLOEXEC));
	if (!fd) {
		KLIBC_LOG(LOG_ERR, "Failed to open file %s", tmp.c_str());
		return false;
	}
	klibc::scope_exit removeTmp([&] { unlink(tmp.c_str()); });
	if (KLIBCProcWrite(fd.get(), pData, cb) != static_cast<ssize_t>(cb) || fchmod(fd.get(), 0644) != 0 ||
	    fsync(fd.get()) != 0 || fd.close() != 0)
		return false;
	if (rename(tmp.c_str(), szPath) != 0) {
		KLIBC_LOG(LOG_ERR, "Failed to rename %s: %m", tmp.c_str());
		return false;
	}
	removeTmp.release();
	klibc::unique_malloc<char> dirCopy(strdup(szPath));
	return dirCopy && TAVOPathSync(dirname(dirCopy.get()), TRUE);
}

// Starts writing szPath's cached pages out without waiting for them. The
// checksum tool reads the file from the cache meanwhile, and the sync before
// the checksum file is written then finds little left to do. Only a head
// start: that sync is what reports a failed write.
void StartWriteOut(const char *szPath)
{
	klibc::unique_fd fd(open(szPath, O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
	if (!fd || sync_file_range(fd.get(), 0, 0, SYNC_FILE_RANGE_WRITE) != 0)
		KLIBC_LOG(LOG_ERR, "cannot start writing %s out: %m", szPath);
}

} // namespace

int UPDTStageSystemArchive(BOOL bDecompress, const UPDT_PATCH_INFO *pPatchInfo)
{
	if (!pPatchInfo)
		return -1;
	const std::string archive = UPDTInUpdateDir(kArchive);
	if (access(archive.c_str(), F_OK) == 0) {
		std::string staged;
		if (bDecompress || ShouldDecompress(pPatchInfo)) {
			staged = UPDTOnTargetVolume(TAVO_STAGED_TAR);
			if (!Decompress(archive, staged, pPatchInfo->llExtractSize)) {
				UPDTCauseSet("%s cannot be decompressed to %s", kArchive, staged.c_str());
				return -1;
			}
		} else {
			KLIBC_LOG(LOG_ERR, "Move hda1.tgz to %s", TAVO_STAGED_TGZ);
			staged = UPDTOnTargetVolume(TAVO_STAGED_TGZ);
			const std::string cmd =
				"/bin/mv -f " + UPDTShellQuote(archive.c_str()) + " " + UPDTShellQuote(staged.c_str());
			if (UPDTExecute(cmd.c_str()) < 0) {
				KLIBC_LOG(LOG_ERR, "UPDTExecute(%s) fail.", cmd.c_str());
				UPDTCauseSet("%s cannot be moved to %s", kArchive, staged.c_str());
				return -1;
			}
		}
		if (UPDTWriteStagedChecksum(staged.c_str()) != 0) {
			KLIBC_LOG(LOG_ERR, "Failed to write checksum of %s under %s", staged.c_str(), gszTargetVolume);
			UPDTCauseSet("the checksum of %s cannot be written", staged.c_str());
			return -1;
		}
	}
	UPDTProgressSet(UPDT_STAGE_COPY, kProgressAfterArchive);

	// The companions never fail the staging.
	if (!MoveCompanion("packages", TAVO_STAGED_PACKAGES))
		KLIBC_LOG(LOG_ERR, "mv packages to %s/TavoUpgradePackages fail.", gszTargetVolume);
	if (!MoveCompanion("indexdb.txz", TAVO_STAGED_INDEXDB))
		KLIBC_LOG(LOG_ERR, "mv indexdb.txz to %s/TavoUpgradeIndexdb.txz fail.", gszTargetVolume);
	if (!MoveCompanion("tavohdpack_img.txz", TAVO_STAGED_HDPACK))
		KLIBC_LOG(LOG_ERR, "mv tavohdpack_img.txz to %s/TavoUpgradeTavohdpackImg.txz fail.", gszTargetVolume);
	MoveSasTool();
	// The companions are moved by rename, or copied when the update lies on
	// another file system: flush the volume's file system, so everything
	// staged is on disk before the update reports success.
	klibc::unique_fd volume(open(gszTargetVolume, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
	if (!volume || syncfs(volume.get()) != 0) {
		KLIBC_LOG(LOG_ERR, "fail to sync %s: %m", gszTargetVolume);
		return -1;
	}
	return 0;
}

int UPDTWriteStagedChecksum(const char *szPath)
{
	if (!szPath)
		return -1;
	klibc::unique_malloc<char> cwd(getcwd(nullptr, 0));
	if (!cwd) {
		KLIBC_LOG(LOG_ERR, "Failed to getcwd [%m]");
		return -1;
	}
	klibc::unique_malloc<char> dirCopy(strdup(szPath));
	klibc::unique_malloc<char> nameCopy(strdup(szPath));
	if (!dirCopy || !nameCopy) {
		KLIBC_LOG(LOG_ERR, "Failed to strdup [%m]");
		return -1;
	}
	char szDir[256];
	char szName[256];
	snprintf(szDir, sizeof(szDir), "%s", dirname(dirCopy.get()));
	snprintf(szName, sizeof(szName), "%s", basename(nameCopy.get()));

	if (chdir(szDir) != 0) {
		KLIBC_LOG(LOG_ERR, "Failed to chdir [%m]");
		return -1;
	}
	// Every way out returns to where the caller was; the success path
	// checks that it did.
	klibc::scope_exit back([&] {
		if (chdir(cwd.get()) != 0)
			KLIBC_LOG(LOG_ERR, "Failed to chdir back to %s [%m]", cwd.get());
	});

	if (!KLIBCFileExist(szPath)) {
		KLIBC_LOG(LOG_ERR, "%s not exists!", szPath);
		return -1;
	}
	FILE *pTool = KLIBCProcPopen(TAVO_CKSUM_TOOL, "r", "-o", "3", szName, NULL);
	if (!pTool) {
		KLIBC_LOG(LOG_ERR, "cksum popen failed!");
		return -1;
	}
	StartWriteOut(szPath);
	// The tool prints one line, CRC, size and name; keep the last one.
	std::string lastLine;
	{
		klibc::scope_exit closeTool([&] { KLIBCProcPclose(pTool); });
		klibc::unique_malloc<char> line;
		size_t cbLine = 0;
		for (;;) {
			char *p = line.release();
			ssize_t n = getline(&p, &cbLine, pTool);
			line.reset(p);
			if (n < 0)
				break;
			if (n > 0 && p[n - 1] == '\n')
				p[n - 1] = '\0';
			lastLine = p;
		}
		closeTool.release();
		// A line without the tool's CRC would fail the next boot's check
		// of the archive: a tool that failed fails the checksum file.
		int nStatus = KLIBCProcPclose(pTool);
		if (nStatus != 0 || lastLine.empty()) {
			KLIBC_LOG(LOG_ERR, "cksum of %s failed, status %d", szName, nStatus);
			return -1;
		}
	}

	long long llField = -1, llSample = 0, llSize = 0;
	if (TAVOChecksumSample(szPath, &llField, &llSample, &llSize) != 0) {
		KLIBC_LOG(LOG_ERR, "Failed to calculate checksum of %s", szPath);
		return -1;
	}

	// The staged archive and its checksum file must be on disk before the
	// update reports success: the next boot checks one against the other.
	if (!TAVOPathSync(szPath, FALSE))
		return -1;
	char szSumPath[512];
	snprintf(szSumPath, sizeof(szSumPath), "%s/%s", szDir, TAVO_CKSUM_FILE);
	char szEntry[256];
	int cbEntry = snprintf(szEntry, sizeof(szEntry), "%s %ld %ld\n", lastLine.c_str(),
	                       static_cast<long>(llSize + llField), static_cast<long>(llSample));
	size_t cbWant = cbEntry < static_cast<int>(sizeof(szEntry)) ? static_cast<size_t>(cbEntry) : sizeof(szEntry) - 1;
	// Written beside and renamed over, so a failure or a power cut leaves the
	// old file or the whole new one, never a part.
	if (!WriteFileDurably(szSumPath, szEntry, cbWant)) {
		KLIBC_LOG(LOG_ERR, "writing unequal bytes to file");
		return -1;
	}

	back.release();
	if (chdir(cwd.get()) != 0) {
		KLIBC_LOG(LOG_ERR, "Failed to chdir back to %s [%m]", cwd.get());
		return -1;
	}
	KLIBC_LOG(LOG_ERR, "checksum of %s is written", szPath);
	return 0;
}

void UPDTRemoveStagedFiles(void)
{
	struct Staged {
		const char *szName;
		bool bTree; // removed with rm -rf
	};
	static constexpr Staged kStaged[] = {
		{TAVO_STAGED_TAR, false},     {TAVO_STAGED_TGZ, false},    {TAVO_STAGED_PACKAGES, true},
		{TAVO_STAGED_INDEXDB, false}, {TAVO_STAGED_HDPACK, false}, {TAVO_STAGED_SAS_TOOL, true},
	};
	for (const Staged &item : kStaged) {
		const std::string path = UPDTOnTargetVolume(item.szName);
		if (!Exists(path))
			continue;
		if (item.bTree) {
			if (KLIBCProcExec("/bin/rm", "-rf", path.c_str(), NULL, NULL) != 0)
				KLIBC_LOG(LOG_ERR, "remove %s fail [%m]", path.c_str());
		} else if (unlink(path.c_str()) != 0) {
			KLIBC_LOG(LOG_ERR, "unlink %s fail [%m]", path.c_str());
		}
	}
}
