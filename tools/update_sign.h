// Signing an update directory and verifying a signed one.
//
// Keys are Ed25519 key pairs made by libsodium; digests are BLAKE2b-256. A
// key pair is two text files: "PREFIX.key" (the secret key, mode 0600) and
// "PREFIX.pub" (the public key that appliances install). The signature over
// the manifest names the key it was made with by a short key id, so a
// refusal can say whether the key is unknown or the manifest was changed.
//
// Files are always reached below the update directory one component at a
// time without following a symbolic link, so a link planted in an update
// can neither be hashed as the file it points to nor lead the walk out of
// the directory. Hashing streams through one fixed buffer: memory does not
// grow with the size of the files.
#pragma once

#include <string>
#include <vector>

#include "update_manifest.h"

namespace vos {

// Where an installed appliance keeps the public keys it accepts.
inline constexpr const char kDefaultKeyDir[] = "/usr/share/vos-updater/keys";

// Exit statuses of vos-verify-update; VerifyUpdate reports one of them.
enum class VerifyStatus : int {
	kOk = 0,
	kUsage = 1,            // bad command line
	kNoManifest = 2,       // the update carries no manifest: it is not signed
	kBadSignature = 3,     // signature missing, damaged, by an unknown key, or not matching
	kChanged = 4,          // a file differs from what was signed
	kMissing = 5,          // a signed file is missing
	kNotListed = 6,        // a file that was not signed
	kNotRegular = 7,       // a link, directory or special file where a regular file was signed
	kKeyDirUnreadable = 8, // the key directory cannot be read
	kNoKey = 9,            // the key directory holds no usable key
	kUnreadable = 10,      // the update or its manifest cannot be read, or the manifest is malformed
};

struct VerifyReport {
	// The first problem's status, kOk when there is none.
	VerifyStatus status = VerifyStatus::kOk;
	// One line per problem, in the order found (file problems in path order).
	std::vector<std::string> problems;
	// Key files that were skipped; not problems by themselves.
	std::vector<std::string> warnings;
	// On success: the key file that verified the signature, and the manifest.
	std::string keyFile, keyId;
	Manifest manifest;
	unsigned long long llBytes = 0; // bytes hashed
};

// Verifies the update directory against the public keys ("*.pub") in keyDir:
// the signature over the manifest must be valid under one of them, and the
// directory must hold exactly the listed regular files with their sizes and
// digests.
[[nodiscard]] VerifyReport VerifyUpdate(const std::string &keyDir, const std::string &updateDir);

// Writes a new key pair "<prefix>.key" (0600) and "<prefix>.pub" (0644).
// Neither may exist: both are created exclusively. On success *pKeyId holds
// the key id. On failure *pErr says why and nothing is left behind.
// Returns 0, 2 (a file exists or cannot be created), or 3 (writing failed).
[[nodiscard]] int KeyGenerate(const std::string &prefix, std::string *pKeyId, std::string *pErr);

// Adds (or replaces) the signed manifest of the update directory, signed with
// the secret key file. Every entry of the tree but directories must be a
// regular file. Returns 0, 2 (unusable key or directory contents), or 3
// (reading or writing failed), with *pErr set on failure.
[[nodiscard]] int SignUpdate(const std::string &updateDir, const std::string &secretKeyPath,
                             std::string *pErr);

// Hashes what fd reads until its end. 0, or the errno of the failed read.
[[nodiscard]] int HashStream(int fd, Digest *pDigest, unsigned long long *pllSize);

} // namespace vos
