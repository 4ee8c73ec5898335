// Reading and writing the manifest text of a signed update.
#include "update_manifest.h"

#include <stdio.h>

namespace vos {

namespace {

// Only C0 bytes and DEL count. Bytes 0x80 and above pass, so names in UTF-8 are kept.
bool IsControl(unsigned char c) { return c < 0x20 || c == 0x7f; }

int HexValue(char c)
{
	if (c >= '0' && c <= '9')
		return c - '0';
	if (c >= 'a' && c <= 'f')
		return c - 'a' + 10;
	return -1; // upper case is refused: one spelling per digest
}

// Two digits per byte, high nibble first: "a0" gives 0xa0. The length is checked before the loop,
// so hex[2 * i + 1] is always in range.
bool ParseDigest(std::string_view hex, Digest *pOut)
{
	if (hex.size() != 2 * kDigestBytes)
		return false;
	for (size_t i = 0; i < kDigestBytes; ++i) {
		int hi = HexValue(hex[2 * i]), lo = HexValue(hex[2 * i + 1]);
		if (hi < 0 || lo < 0)
			return false;
		(*pOut)[i] = static_cast<unsigned char>(hi << 4 | lo);
	}
	return true;
}

// Decimal without sign or leading zero, within 64 bits.
bool ParseSize(std::string_view text, unsigned long long *pOut)
{
	// A 64-bit value has at most 20 digits, so longer text is refused before the loop. A lone "0"
	// is allowed, but "07" is not.
	if (text.empty() || text.size() > 20 || (text.size() > 1 && text[0] == '0'))
		return false;
	unsigned long long value = 0;
	for (char c : text) {
		if (c < '0' || c > '9')
			return false;
		unsigned digit = static_cast<unsigned>(c - '0');
		// The overflow is tested before multiplying. After 1844674407370955161, digit 5 passes
		// ((max-5)/10 is exactly that value, giving 2^64-1), while digit 6 is refused.
		if (value > (~0ULL - digit) / 10)
			return false;
		value = value * 10 + digit;
	}
	*pOut = value;
	return true;
}

std::string LineError(size_t nLine, const char *what)
{
	return "line " + std::to_string(nLine) + ": " + what;
}

} // namespace

bool ManifestPathValid(std::string_view path)
{
	// The manifest and signature paths can never be entries, so a manifest never lists itself.
	if (path.empty() || path.size() > kManifestPathMax || path == kManifestPath || path == kSignaturePath)
		return false;
	for (unsigned char c : path)
		if (IsControl(c))
			return false;
	size_t start = 0;
	// Components are taken between slashes. A leading, trailing or doubled slash yields an empty
	// component, so "/etc/x", "a//b" and "a/" are all refused.
	for (;;) {
		size_t end = path.find('/', start);
		std::string_view part = path.substr(start, end == std::string_view::npos ? std::string_view::npos
		                                                                          : end - start);
		if (part.empty() || part == "." || part == "..")
			return false;
		if (end == std::string_view::npos)
			return true;
		start = end + 1;
	}
}

bool ManifestFieldValid(std::string_view field)
{
	// Blanks, control bytes, DEL and every byte above 0x7e are refused, so a field is one word of
	// printable ASCII.
	if (field.empty() || field.size() > 255)
		return false;
	for (unsigned char c : field)
		if (c <= 0x20 || c >= 0x7f)
			return false;
	return true;
}

std::string ManifestParse(std::string_view text, Manifest *pOut)
{
	// The output is cleared first, so entries are appended to an empty list even when *pOut held
	// an earlier manifest.
	pOut->unique.clear();
	pOut->version.clear();
	pOut->entries.clear();
	if (text.size() > kManifestMaxBytes)
		return "larger than " + std::to_string(kManifestMaxBytes) + " bytes";
	// Since the last byte is '\n', every line ends in one, and find below never returns npos
	// inside the loop.
	if (text.empty() || text.back() != '\n')
		return "does not end with a line break";

	size_t nLine = 0;
	size_t pos = 0;
	while (pos < text.size()) {
		size_t eol = text.find('\n', pos);
		std::string_view line = text.substr(pos, eol - pos);
		pos = eol + 1;
		++nLine;
		if (nLine == 1) {
			if (line != kManifestMagic)
				return LineError(nLine, "not a manifest of this format");
			continue;
		}
		if (nLine == 2 || nLine == 3) {
			std::string_view key = nLine == 2 ? "unique " : "version ";
			// On a line shorter than the key, substr yields a shorter text that differs from the
			// key, so no bounds check is needed.
			if (line.substr(0, key.size()) != key || !ManifestFieldValid(line.substr(key.size())))
				return LineError(nLine, nLine == 2 ? "want \"unique <platform>\"" : "want \"version <version>\"");
			(nLine == 2 ? pOut->unique : pOut->version) = line.substr(key.size());
			continue;
		}
		// <digest> <size> <path>; the path is the rest of the line.
		size_t sp1 = line.find(' ');
		// Only the first two spaces split the line. The path after them may itself contain spaces.
		size_t sp2 = sp1 == std::string_view::npos ? sp1 : line.find(' ', sp1 + 1);
		if (sp2 == std::string_view::npos)
			return LineError(nLine, "want \"<digest> <size> <path>\"");
		ManifestEntry entry;
		if (!ParseDigest(line.substr(0, sp1), &entry.digest))
			return LineError(nLine, "the digest is not 64 lower-case hexadecimal digits");
		// The size is the text strictly between the two spaces. Two adjacent spaces give an empty
		// size, which ParseSize refuses.
		if (!ParseSize(line.substr(sp1 + 1, sp2 - sp1 - 1), &entry.size))
			return LineError(nLine, "the size is not a decimal number");
		std::string_view path = line.substr(sp2 + 1);
		if (!ManifestPathValid(path))
			return LineError(nLine, "the path is not a relative path an update may hold");
		entry.path = path;
		// Requiring strictly increasing byte order also refuses duplicates. VerifyUpdate relies on
		// this order when it merges the entries with the sorted directory listing.
		if (!pOut->entries.empty() && !(pOut->entries.back().path < entry.path))
			return LineError(nLine, "the path is repeated or out of order");
		pOut->entries.push_back(std::move(entry));
	}
	if (nLine < 3)
		return LineError(nLine + 1, "missing (the header has three lines)");
	return {};
}

// This is the exact form ManifestParse reads back: magic, unique, version, then per entry the
// lower-case hex digest, the decimal size and the path, separated by single spaces.
std::string ManifestFormat(const Manifest &manifest)
{
	std::string text;
	text.reserve(128 + manifest.entries.size() * 100);
	text += kManifestMagic;
	text += "\nunique " + manifest.unique + "\nversion " + manifest.version + "\n";
	for (const ManifestEntry &e : manifest.entries) {
		static const char kHex[] = "0123456789abcdef";
		for (unsigned char b : e.digest) {
			text += kHex[b >> 4];
			text += kHex[b & 15];
		}
		text += ' ';
		text += std::to_string(e.size);
		text += ' ';
		text += e.path;
		text += '\n';
	}
	return text;
}

std::string DisplayPath(std::string_view path)
{
	std::string out;
	out.reserve(path.size());
	for (unsigned char c : path) {
		// The backslash is escaped too, so an escape in the output cannot be confused with a
		// literal "\x.." in a name. A tab becomes "\x09", which fits esc's four characters plus
		// NUL.
		if (IsControl(c) || c == '\\') {
			char esc[5];
			snprintf(esc, sizeof(esc), "\\x%02x", c);
			out += esc;
		} else {
			out += static_cast<char>(c);
		}
	}
	return out;
}

} // namespace vos
