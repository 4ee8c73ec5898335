// An independent computation of every field of a checksum line, for tests
// that check what the code under test wrote or accepts: the ISO/IEC 8802-3
// CRC-32 (bitwise, no table, no zlib) and the sample rules written out
// again from their definition.
#pragma once

#include <stdint.h>
#include <sys/stat.h>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace cksum_ref {

inline uint32_t Crc32(const std::vector<unsigned char> &data)
{
	uint32_t crc = 0xFFFFFFFFu;
	for (unsigned char byte : data) {
		crc ^= byte;
		for (int bit = 0; bit < 8; ++bit)
			crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
	}
	return crc ^ 0xFFFFFFFFu;
}

inline std::vector<unsigned char> ReadAll(const std::string &path)
{
	std::ifstream in(path, std::ios::binary);
	return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The sample of a regular file's data for a line whose field 4 is field.
// Returns false when the offset is below 0.
inline bool Sample(const std::vector<unsigned char> &data, long long field, long long *sample)
{
	const long long size = static_cast<long long>(data.size());
	if (size == 0) {
		*sample = 2767;
		return true;
	}
	long long offset = field - size;
	if (offset < 0)
		return false;
	if (offset + 3 >= size)
		offset = offset > 3 ? offset - 4 : (size < 4 ? 0 : size - 4);
	long long sum = 0;
	for (long long i = offset; i < offset + 4 && i < size; ++i)
		sum += data[static_cast<size_t>(i)];
	*sample = sum;
	return true;
}

// A complete, correct entry line for a regular file, a FIFO, a device or a
// symbolic link at path, listed under name, with sample offset `offset`
// (for regular files and links).
inline std::string Line(const std::string &path, const std::string &name, long long offset)
{
	struct stat st;
	if (lstat(path.c_str(), &st) != 0)
		return "";
	if (S_ISFIFO(st.st_mode))
		return "0 0 " + name + " 51 1824\n";
	if (S_ISCHR(st.st_mode))
		return "0 0 " + name + " 130 1814\n";
	if (S_ISBLK(st.st_mode))
		return "0 0 " + name + " 117 2552\n";
	if (S_ISLNK(st.st_mode)) {
		long long size = st.st_size;
		return "0 " + std::to_string(size) + " " + name + " " + std::to_string(size + offset) + " " +
		       std::to_string(offset) + "\n";
	}
	std::vector<unsigned char> data = ReadAll(path);
	long long size = static_cast<long long>(data.size());
	long long field = size == 0 ? 0 : size + offset;
	long long sample = 0;
	Sample(data, field, &sample);
	return std::to_string(Crc32(data)) + " " + std::to_string(size) + " " + name + " " + std::to_string(field) +
	       " " + std::to_string(sample) + "\n";
}

} // namespace cksum_ref
