// Whether an update fits the appliance: version records, system partition
// size and the volumes' free space.
#include "updater_space.h"

#include <errno.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <string_view>

#include "sysinfo.h"
#include "raii.hpp"
#include "storage.h"
#include "updater_exec.h"
#include "updater_root_mount.h"
#include "updater_log.h"
#include "updater_settings.h"

namespace {

// Caller name handed to UPDTVolumeSpaceCheck, so that the volume check's log lines name
// CheckPackageSize.
constexpr const char kFunc[] = "CheckPackageSize";
constexpr const char kSysPartitionMessage[] =
	"System volume is insufficient to extract upgrade patch, please backup all files and restore to factory "
	"default.";
constexpr int kListSize = 1024;

// A failure to store the text is only logged, so the result code of the check that called this
// stays the same.
void StoreMessage(const char *szText)
{
	if (UPDTMessageSet(szText) < 0)
		KLIBC_LOG(LOG_ERR, "Failed to KLIBCFileSetKeyValue" KLIBC_ERR_FMT, KLIBC_ERR_ARGS);
}

} // namespace

// The volume check: some internal read-write volume must have more than
// llNeed KB free. Volumes of other kinds do not count, and with none but
// them there is nothing to check.
extern "C" int UPDTVolumeSpaceCheck(int64_t llPackageExtractSize, const char *szFunc, BOOL bStoreMessage)
{
	// A null szFunc is logged as an empty name instead of being passed to %s.
	const char *szName = szFunc ? szFunc : "";
	klibc::unique_sz_list list(KLIBCSzListAlloc(kListSize));
	// Both "cannot run" and "no room" end here with err=-1 and 0, so a caller cannot tell them
	// apart. The list is freed first.
	auto fail = [&] {
		list.reset();
		KLIBC_LOG(LOG_ERR, "%s, err=%d", szName, -1);
		return 0;
	};
	if (!list)
		return fail();
	// Twice the packages' unpacked size: with 300000 KB of packages, a volume needs more than
	// 600000 KB free.
	const int64_t llNeed = 2 * llPackageExtractSize;
	const FS_PATH_FILTER filter = {"/volume", FS_PATH_RW};
	if (FSPathEnum(&filter, list.addr()) != 0) {
		KLIBC_LOG(LOG_ERR, "Failed to enumerate file system path, errno=%d \n", KLIBCErrGet());
		return fail();
	}

	const int nCount = list->count;
	int nExternal = 0;
	for (int i = 0; i < nCount; ++i) {
		const char *szPath = KLIBCSzListGet(list.get(), i);
		VOL_PATH_INFO info = {};
		// Paths that cannot be parsed or are not internal are counted as external and skipped.
		if (!szPath || VolumePathParse(szPath, &info) != 1 || info.nPathType != VOL_TYPE_INTERNAL) {
			++nExternal;
			continue;
		}
		// The free size is divided by 1024 so it is compared in KB, like llNeed.
		const int64_t llAvailKb = static_cast<int64_t>(FSGetFsAvailSize(szPath) / 1024);
		// The comparison is strict, so exactly llNeed KB free is not enough. The first internal
		// volume with room ends the walk.
		if (llAvailKb > llNeed) {
			if (nCount != nExternal)
				KLIBC_LOG(LOG_ERR, "[%s] Find [%d] internal volume, external volume count= [%d]", szName,
					  nCount, nExternal);
			list.reset();
			KLIBC_LOG(LOG_ERR, "%s, err=%d", szName, 0);
			return 1;
		}
	}
	// Every listed volume was skipped, so there is nothing to check and the walk passes.
	if (nExternal == nCount) {
		list.reset();
		KLIBC_LOG(LOG_ERR, "%s, err=%d", szName, 0);
		return 1;
	}
	KLIBC_LOG(LOG_ERR, "[%s] Find [%d] internal volume, external volume count= [%d]", szName, nCount, nExternal);
	UPDTCauseSet("no internal volume has more than %lld KB free (twice the packages' unpacked size)",
		     static_cast<long long>(llNeed));
	char szMessage[256];
	// Integer division then +1: 600000 KB gives 585 + 1 = 586.00 MB. The figure rounds up, and an
	// exact multiple of 1024 also gets the extra MB.
	snprintf(szMessage, sizeof(szMessage),
		 "Insufficient capacity for update. Please make sure the volume has at least %.2f MB available.",
		 static_cast<double>(llNeed / 1024 + 1));
	if (bStoreMessage)
		StoreMessage(szMessage);
	return fail();
}

namespace {

// The part of CheckPackageSize that runs with "/tmpRoot" possibly mounted.
int32_t CheckPackage(BOOL bNetworkInstall, UPDT_PATCH_INFO *pPatch)
{
	int32_t nErr = 0;
	// Zeroed first, so fields that a failing read leaves unset are 0.
	memset(pPatch, 0, sizeof(*pPatch));
	if (UPDTGetPatchInfo(gszUpdateDir, pPatch, &nErr) != 0)
		return nErr;

	// The cause is cleared so that an empty cause after the size check means nothing was recorded,
	// and the fallback text below is used.
	UPDTCauseClear();
	if (UPDTCheckSysPartitionSize(pPatch->llExtractSize) == 0) {
		if (!*UPDTCauseGet())
			UPDTCauseSet("the system partition's size cannot be read");
		StoreMessage(kSysPartitionMessage);
		return UPDT_ERR_NO_SPACE;
	}

	UPDT_SYS_INFO sys = {};
	if (UPDTGetSysInfo("/", &sys, &nErr) != 0)
		return nErr;
	// Checked against the running system with bAllowSameBuild FALSE. In a network install an equal
	// build still passes.
	if (UPDTCheckUpgradePath(&sys, pPatch, bNetworkInstall, FALSE, &nErr) != 0)
		return nErr;

	// At most UPDT_UNIQUE_LEN characters are compared.
	if (strncmp(sys.szUnique, pPatch->szUnique, UPDT_UNIQUE_LEN) != 0) {
		KLIBC_LOG(LOG_ERR, "Org Unique = [%s], New Unique=[%s]", sys.szUnique, pPatch->szUnique);
		UPDTCauseSet("update is for platform %s, this appliance is %s", pPatch->szUnique, sys.szUnique);
		return UPDT_ERR_UNIQUE;
	}

	// Only installed builds up to 7277 get the volume check: build 7277 is checked, 7278 skips it.
	if (sys.nBuildNumber <= UPDT_VOLUME_CHECK_MAX_BUILD &&
	    UPDTVolumeSpaceCheck(pPatch->llPackageExtractSize, kFunc, TRUE) == 0)
		return UPDT_ERR_NO_SPACE;

	// A local install ends here with nothing mounted.
	if (!bNetworkInstall)
		return 0;

	// The installer's ramdisk runs the update: the system on the disk must
	// accept it too (an equal build is allowed there).
	char szDevPath[32] = {};
	// An unknown device stays empty and fails to mount below.
	(void)disk_sys_device_path_get(szDevPath, sizeof(szDevPath));
	if (UPDTMountRootPartition(szDevPath) != 0) {
		KLIBC_LOG(LOG_ERR, "fail to mount root partition at %s", UPDT_ROOT_MOUNT_POINT);
		UPDTCauseSet("the system partition %s cannot be mounted at %s",
			     szDevPath[0] ? szDevPath : "(no device known)", UPDT_ROOT_MOUNT_POINT);
		return UPDT_ERR_ROOT_MOUNT;
	}
	UPDT_SYS_INFO root = {};
	int32_t nResult = 0;
	// The system on the disk is checked again with an equal build allowed.
	if (UPDTGetSysInfo(UPDT_ROOT_MOUNT_POINT, &root, &nErr) == 0 &&
	    UPDTCheckUpgradePath(&root, pPatch, bNetworkInstall, TRUE, &nErr) != 0)
		nResult = nErr;
	return nResult;
}

// Field boundaries of the partition line: blanks and tabs only.
bool IsBlank(char c) { return c == ' ' || c == '\t'; }

} // namespace

extern "C" int32_t CheckPackageSize(BOOL bNetworkInstall, UPDT_PATCH_INFO *pPatch)
{
	if (!pPatch)
		return UPDT_ERR_PATCH_VERSION;
	// Every exit of CheckPackage comes back here, so the unmount below covers all of them.
	int32_t nResult = CheckPackage(bNetworkInstall, pPatch);
	// Whoever mounted it, the root partition is not left mounted.
	if (bNetworkInstall)
		UPDTUmount(UPDT_ROOT_MOUNT_POINT);
	return nResult;
}

extern "C" int UPDTCheckSysPartitionSize(int64_t llExtractSize)
{
	// Example: an extraction size of 200000 KB needs 210240 KB.
	const long long llNeed = llExtractSize + UPDT_SYS_PARTITION_MARGIN_KB;
	unsigned long ulCapacity = 0;
	// On RAID the md device's size comes from BLKGETSIZE64 in bytes and is divided by 1024 to get
	// KB. unique_fd closes the device on each return.
	if (conf_support_raid()) {
		klibc::unique_fd dev(open(UPDT_RAID_SYS_DEVICE, O_RDONLY | O_CLOEXEC));
		if (!dev) {
			KLIBC_LOG(LOG_ERR, "Failed to open [%s]", UPDT_RAID_SYS_DEVICE);
			return 0;
		}
		uint64_t ullBytes = 0;
		if (ioctl(dev.get(), BLKGETSIZE64, &ullBytes) != 0) {
			KLIBC_LOG(LOG_ERR, "Failed to ioctl get size [BLKGETSIZE64]");
			return 0;
		}
		ulCapacity = ullBytes / 1024;
	} else {
		// Without RAID, partition 1's size comes in 512-byte sectors, and >> 1 turns it into KB:
		// 530082 sectors is 265041 KB.
		uint64_t ullStart = 0, ullType = 0;
		const int64_t llSize1 = RCPartitionConfigs(1, UPDT_SYS_DISK, &ullStart, &ullType);
		if (llSize1 < 0) {
			KLIBC_LOG(LOG_ERR, "RCPartitionConfigs(/dev/sda1) failed");
			return 0;
		}
		// A partition that can be grown is credited 361431 KB instead of its present size.
		ulCapacity = UPDTIsSysPartitionResizable(llSize1) == 1 ? UPDT_SYS_PARTITION_GROWN_KB
								       : static_cast<unsigned long>(llSize1 >> 1);
	}
	// Both sides are widened to unsigned 64 bits before they are compared.
	if (static_cast<uint64_t>(ulCapacity) < static_cast<uint64_t>(llNeed)) {
		KLIBC_LOG(LOG_ERR, "System Partition is not sufficient. (%lu < %lld)", ulCapacity, llNeed);
		UPDTCauseSet("the system partition holds %lu KB, the unpacked update and its margin need %lld KB",
			     ulCapacity, llNeed);
		return 0;
	}
	return 1;
}

extern "C" int UPDTIsSysPartitionResizable(int64_t llSize1)
{
	uint64_t ullStart3 = 0, ullType3 = 0;
	if (RCPartitionConfigs(3, UPDT_SYS_DISK, &ullStart3, &ullType3) < 0) {
		KLIBC_LOG(LOG_ERR, "RCPartitionConfigs(/dev/sda3) failed");
		return 0;
	}
	// Partition 3 must start beyond the limit, or partition 1 has no room to grow: a start of
	// 1333331 is refused, 1333332 passes to the size test.
	if (ullStart3 <= UPDT_SYS_PARTITION_P3_MIN_START) {
		KLIBC_LOG(LOG_ERR, "System Partition is not resizeable. (%llu)", static_cast<unsigned long long>(ullStart3));
		return 0;
	}
	// Only the two small layouts count. Any other size gives 0 even when partition 3 leaves room.
	return llSize1 == UPDT_SYS_PARTITION_SMALL_A || llSize1 == UPDT_SYS_PARTITION_SMALL_B ? 1 : 0;
}

extern "C" int64_t RCPartitionLineParse(const char *szLine, uint64_t *pullStart, uint64_t *pullType)
{
	if (!szLine || !pullStart || !pullType)
		return -1;
	// A view over the caller's line. Fields are sliced from it without copying.
	std::string_view line(szLine);
	size_t pos = 0;
	// Field n starts after the blanks that end field n - 1; returns the
	// field and whether a blank or tab follows it.
	auto next = [&](bool bFirst, std::string_view &field) {
		// The first field skips no blanks, so a line that begins with a blank gives an empty
		// device.
		if (!bFirst)
			while (pos < line.size() && IsBlank(line[pos]))
				++pos;
		const size_t begin = pos;
		while (pos < line.size() && !IsBlank(line[pos]))
			++pos;
		field = line.substr(begin, pos - begin);
		// Reports whether anything follows the field, which can only be a blank or tab.
		return pos < line.size();
	};
	std::string_view device, start, end, size, type;
	// The device field is not checked.
	next(true, device);
	if (!next(false, start) || start.empty())
		return -1;
	// Only the end field is allowed to be the last thing on the line. It is still refused then,
	// because the size field that follows would be empty.
	next(false, end);
	if (end.empty())
		return -1;
	// Example: "/dev/sda1 2048 532479 530432 fd Linux" gives start 2048, type 0xfd and returns
	// 530432.
	if (!next(false, size) || size.empty())
		return -1;
	if (!next(false, type) || type.empty())
		return -1;
	// Each field ends at a blank, so the numbers end there too.
	*pullStart = strtoull(std::string(start).c_str(), nullptr, 10);
	*pullType = strtoull(std::string(type).c_str(), nullptr, 16);
	return strtoll(std::string(size).c_str(), nullptr, 10);
}

extern "C" int64_t RCPartitionConfigs(int nPart, const char *szDisk, uint64_t *pullStart, uint64_t *pullType)
{
	if (nPart <= 0 || !szDisk || !pullStart || !pullType)
		return -1;
	std::string_view disk(szDisk);
	// "/dev/sda" and "sda" both become "/dev/sda".
	if (disk.starts_with("/dev/"))
		disk.remove_prefix(5);
	char szDevice[256];
	snprintf(szDevice, sizeof(szDevice), "/dev/%.*s", static_cast<int>(disk.size()), disk.data());
	char szPartition[16];
	// "-N<n>" limits sfdisk's listing to partition nPart.
	snprintf(szPartition, sizeof(szPartition), "-N%d", nPart);

	// Each argument is a separate entry, so the disk name is not split or interpreted on the way.
	FILE *pTool = KLIBCProcPopen(UPDT_SFDISK_TOOL, "r", "-l", "-uS", szPartition, szDevice, NULL);
	if (!pTool)
		return -1;
	// The pipe is closed on every return after this point.
	klibc::scope_exit close([&] { KLIBCProcPclose(pTool); });
	char szLine[256];
	// Only the first line sfdisk prints is parsed.
	if (!KLIBCProcFgets(szLine, sizeof(szLine), pTool))
		return -1;
	return RCPartitionLineParse(szLine, pullStart, pullType);
}
