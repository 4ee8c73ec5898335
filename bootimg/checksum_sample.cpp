// The sample of one file for the checksum file: the sum of four bytes at an
// offset, or fixed values for files that have no data to sample.
#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include "checksum_file.h"
#include "raii.hpp"

namespace {

// Moves an offset too close to the end back so that four bytes fit, as every
// reader and writer of the format does.
long long MoveBack(long long llOffset, long long llSize)
{
	if (llOffset + 3 < llSize)
		return llOffset;
	if (llOffset > 3)
		return llOffset - 4;
	return llSize < 4 ? 0 : llSize - 4;
}

} // namespace

int TAVOChecksumSample(const char *szPath, long long *pllField, long long *pllSample, long long *pllSize)
{
	if (!szPath || !pllField || !pllSample || !pllSize)
		return KERR_CKSUM_BAD_PARAM;
	struct stat st;
	if (lstat(szPath, &st) != 0)
		return KERR_STAT;

	struct Fixed {
		long long llOffset;
		int nSample;
	};
	const Fixed *pFixed = nullptr;
	static constexpr Fixed kFifo{TAVO_CKSUM_FIFO_OFFSET, TAVO_CKSUM_FIFO_SAMPLE};
	static constexpr Fixed kChr{TAVO_CKSUM_CHR_OFFSET, TAVO_CKSUM_CHR_SAMPLE};
	static constexpr Fixed kBlk{TAVO_CKSUM_BLK_OFFSET, TAVO_CKSUM_BLK_SAMPLE};
	if (S_ISFIFO(st.st_mode))
		pFixed = &kFifo;
	else if (S_ISCHR(st.st_mode))
		pFixed = &kChr;
	else if (S_ISBLK(st.st_mode))
		pFixed = &kBlk;
	if (pFixed) {
		*pllField = pFixed->llOffset;
		*pllSample = pFixed->nSample;
		*pllSize = 0;
		return 0;
	}

	const long long llSize = st.st_size;
	if (llSize == 0) {
		*pllField = 0;
		*pllSample = TAVO_CKSUM_EMPTY_SAMPLE;
		*pllSize = 0;
		return 0;
	}

	long long llOffset;
	if (*pllField < 0)
		llOffset = static_cast<long long>(random()) % llSize;
	else
		llOffset = *pllField - llSize;
	if (llOffset < 0)
		return KERR_CKSUM_BAD_OFFSET;

	if (S_ISLNK(st.st_mode)) {
		// A link's "data" is its target text; the offset alone stands for it.
		*pllField = llOffset;
		*pllSample = llOffset;
		*pllSize = llSize;
		return 0;
	}

	klibc::unique_fd fd(open(szPath, O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
	if (!fd)
		return KERR_OPEN;
	llOffset = MoveBack(llOffset, llSize);
	if (lseek(fd.get(), llOffset, SEEK_SET) == static_cast<off_t>(-1))
		return KERR_SEEK;
	unsigned char rgBytes[4] = {};
	const size_t cbWant = llSize < 4 ? static_cast<size_t>(llSize) : 4;
	size_t cbGot = 0;
	while (cbGot < cbWant) {
		ssize_t n = read(fd.get(), rgBytes + cbGot, cbWant - cbGot);
		if (n < 0 && errno == EINTR)
			continue;
		if (n <= 0)
			break;
		cbGot += static_cast<size_t>(n);
	}
	if (cbGot < cbWant)
		return KERR_READ;
	*pllField = llOffset;
	*pllSample = rgBytes[0] + rgBytes[1] + rgBytes[2] + rgBytes[3];
	*pllSize = llSize;
	return 0;
}
