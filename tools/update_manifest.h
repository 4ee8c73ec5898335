// The manifest of a signed update: the text that lists every regular file of
// an update directory with its size and BLAKE2b-256 digest, and the platform
// and version the update is for. mkupdate writes it with a detached Ed25519
// signature beside it; vos-verify-update checks both. The format is described
// in docs/update-package.md.
//
// Reading is strict: anything but the exact form is refused with the line it
// was found on, so a reader never acts on a manifest a writer did not make.
#pragma once

#include <stddef.h>

#include <array>
#include <string>
#include <string_view>
#include <vector>

namespace vos {

// Where a signed update keeps its manifest and signature, relative to the
// update directory. They sit in a directory of their own: the updater's copy
// of the update's top-level files for a later recovery takes every regular
// file at the top (looking each up in checksum.tavo), and these two are not
// listed there.
inline constexpr const char kManifestDir[] = "signature";
inline constexpr const char kManifestPath[] = "signature/MANIFEST";
inline constexpr const char kSignaturePath[] = "signature/MANIFEST.sig";

// First line of every manifest; the number changes with the format.
inline constexpr const char kManifestMagic[] = "vos-update-manifest 1";
// A manifest larger than this is refused unread: 4 MiB holds some 40000
// entries, far more than an update carries.
inline constexpr size_t kManifestMaxBytes = 4u << 20;
// Longest relative path a manifest may list.
inline constexpr size_t kManifestPathMax = 4095;

inline constexpr size_t kDigestBytes = 32;
using Digest = std::array<unsigned char, kDigestBytes>;

struct ManifestEntry {
	std::string path; // relative, '/'-separated
	unsigned long long size = 0;
	Digest digest{};
};

struct Manifest {
	std::string unique;  // platform identifier of the update's VERSION
	std::string version; // "<major>.<minor>-<build>"
	std::vector<ManifestEntry> entries; // in byte order of their paths
};

// True for a path a manifest may list: relative, no empty, "." or ".."
// component, no control character, at most kManifestPathMax bytes, and not
// the manifest or its signature.
[[nodiscard]] bool ManifestPathValid(std::string_view path);

// True for the text of the unique and version lines: 1 to 255 printable
// ASCII characters without a blank.
[[nodiscard]] bool ManifestFieldValid(std::string_view field);

// Parses a whole manifest. Returns an empty string and fills *pOut when the
// text is well formed; otherwise "line N: what is wrong" and *pOut is left in
// an unspecified state.
[[nodiscard]] std::string ManifestParse(std::string_view text, Manifest *pOut);

// The text of a manifest. The caller gives valid fields and paths, entries
// sorted without duplicates (what ManifestParse accepts).
[[nodiscard]] std::string ManifestFormat(const Manifest &manifest);

// A path as it may be shown on one line: control bytes and backslashes
// become "\xNN" escapes.
[[nodiscard]] std::string DisplayPath(std::string_view path);

} // namespace vos
