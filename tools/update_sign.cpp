// Key pairs, signing an update directory and verifying a signed one.
#include "update_sign.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <sodium.h>

#include <algorithm>
#include <string_view>

#include "klibc.h"
#include "raii.hpp"

namespace vos {

namespace {

// A key id is the first 8 bytes of the public key's BLAKE2b hash, 16 hex digits. CheckSignature
// requires exactly that length.
constexpr size_t kKeyIdBytes = 8;
constexpr const char kPublicTag[] = "ed25519";
// The secret tag differs from the public one, so one kind of key file cannot be read as the other.
// "ed25519-secret ..." fails SplitTagged for "ed25519" because a '-', not a space, follows the
// tag.
constexpr const char kSecretTag[] = "ed25519-secret";
constexpr const char kSignatureTag[] = "ed25519";
// Key and signature files are one short line; anything longer is not ours.
constexpr size_t kSmallFileMax = 512;
// Names the signer writes beside the manifest before renaming them into
// place; a leftover of an interrupted run is removed before the next listing.
constexpr const char kManifestNew[] = ".MANIFEST.new";
constexpr const char kSignatureNew[] = ".MANIFEST.sig.new";
// Hashing reads through this many bytes at a time, whatever the file size.
constexpr size_t kHashBuffer = 256 * 1024;

// Memory for secrets: guarded, locked, zeroed when freed.
class SecureBytes {
public:
	// sodium_malloc may return null. Callers test the object with operator bool before any use.
	explicit SecureBytes(size_t n) : p_(static_cast<unsigned char *>(sodium_malloc(n))), n_(n) {}
	// Copying is deleted, so each guarded block has one owner and sodium_free runs once.
	SecureBytes(const SecureBytes &) = delete;
	SecureBytes &operator=(const SecureBytes &) = delete;
	~SecureBytes()
	{
		if (p_)
			sodium_free(p_);
	}
	unsigned char *get() const { return p_; }
	char *chars() const { return reinterpret_cast<char *>(p_); }
	size_t size() const { return n_; }
	explicit operator bool() const { return p_ != nullptr; }

private:
	unsigned char *p_;
	size_t n_;
};

std::string Errno(int err) { return strerror(err); }

// Short writes are continued and EINTR is retried. A write returning 0 counts as failure so the
// loop cannot repeat forever.
bool WriteAll(int fd, const void *data, size_t len)
{
	const char *p = static_cast<const char *>(data);
	while (len > 0) {
		ssize_t n = write(fd, p, len);
		if (n < 0 && errno == EINTR)
			continue;
		if (n <= 0)
			return false;
		p += n;
		len -= static_cast<size_t>(n);
	}
	return true;
}

// Reads all of fd (at most cbMax bytes) into buf. The byte count, or -1 with
// errno set (EFBIG when the file is larger).
ssize_t ReadAll(int fd, char *buf, size_t cbMax)
{
	size_t got = 0;
	for (;;) {
		// Once cbMax bytes are in, one more one-byte read tells a file of exactly cbMax bytes
		// (read returns 0) from a longer one (EFBIG).
		if (got == cbMax) {
			char extra;
			ssize_t n = read(fd, &extra, 1);
			if (n < 0 && errno == EINTR)
				continue;
			if (n < 0)
				return -1;
			if (n > 0) {
				errno = EFBIG;
				return -1;
			}
			return static_cast<ssize_t>(got);
		}
		ssize_t n = read(fd, buf + got, cbMax - got);
		if (n < 0 && errno == EINTR)
			continue;
		if (n < 0)
			return -1;
		if (n == 0)
			return static_cast<ssize_t>(got);
		got += static_cast<size_t>(n);
	}
}

std::string Hex(const unsigned char *p, size_t n)
{
	static const char kHex[] = "0123456789abcdef";
	std::string s;
	for (size_t i = 0; i < n; ++i) {
		s += kHex[p[i] >> 4];
		s += kHex[p[i] & 15];
	}
	return s;
}

// crypto_generichash_BYTES is libsodium's default BLAKE2b output length. Only its first
// kKeyIdBytes form the id.
std::string KeyId(const unsigned char pk[crypto_sign_PUBLICKEYBYTES])
{
	unsigned char h[crypto_generichash_BYTES];
	crypto_generichash(h, sizeof(h), pk, crypto_sign_PUBLICKEYBYTES, nullptr, 0);
	return Hex(h, kKeyIdBytes);
}

// Decodes base64 text that must yield exactly n bytes.
bool DecodeExact(std::string_view b64, unsigned char *out, size_t n)
{
	size_t len = 0;
	const char *end = nullptr;
	// The end check refuses anything left after the base64 text. len == n refuses text that
	// decodes to a different number of bytes.
	if (sodium_base642bin(out, n, b64.data(), b64.size(), nullptr, &len, &end, sodium_base64_VARIANT_ORIGINAL) != 0)
		return false;
	return len == n && end == b64.data() + b64.size();
}

std::string Encode(const unsigned char *p, size_t n)
{
	// ENCODED_LEN counts the terminating NUL, so the string is cut back to the characters actually
	// written.
	std::string s(sodium_base64_ENCODED_LEN(n, sodium_base64_VARIANT_ORIGINAL), '\0');
	sodium_bin2base64(s.data(), s.size(), p, n, sodium_base64_VARIANT_ORIGINAL);
	s.resize(strlen(s.c_str()));
	return s;
}

// "<tag> <base64>" with an optional final line break; the base64 part.
bool SplitTagged(std::string_view text, std::string_view tag, std::string_view *pB64)
{
	// Only one final line break is dropped. A second line stays in the returned part, where
	// DecodeExact refuses it.
	if (!text.empty() && text.back() == '\n')
		text.remove_suffix(1);
	// text.size() > tag.size() makes text[tag.size()] a valid index before it is read.
	if (text.size() <= tag.size() || text.substr(0, tag.size()) != tag || text[tag.size()] != ' ')
		return false;
	*pB64 = text.substr(tag.size() + 1);
	return true;
}

struct PublicKey {
	std::string file, id;
	unsigned char pk[crypto_sign_PUBLICKEYBYTES];
};

// Opens path below rootFd one component at a time, following no symbolic
// link. The last component is opened for reading without blocking (a FIFO
// must not hang the caller). -1 with errno set on failure.
int OpenBeneath(int rootFd, const std::string &path)
{
	// dir owns the directory fd that the next openat works from. Resetting it closes the previous
	// directory only after its child has been opened.
	klibc::unique_fd dir;
	int at = rootFd;
	size_t start = 0;
	for (;;) {
		size_t slash = path.find('/', start);
		std::string part = path.substr(start, slash == std::string::npos ? slash : slash - start);
		if (slash == std::string::npos)
			return openat(at, part.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
		// With O_DIRECTORY and O_NOFOLLOW, an intermediate component must be a real directory, not
		// a link to one.
		int fd = openat(at, part.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
		if (fd < 0)
			return -1;
		dir.reset(fd);
		at = fd;
		start = slash + 1;
	}
}

struct TreeEntry {
	std::string path;
	mode_t mode; // file type bits of lstat
};

// Lists every entry below dirFd (directories too), without following links.
// 0, or an errno with *pBad naming the directory that could not be read.
int ListTree(int dirFd, const std::string &prefix, std::vector<TreeEntry> *pOut, std::string *pBad)
{
	// The stream gets a duplicate descriptor because closing the stream closes its fd. dirFd
	// belongs to the caller and is still needed for fstatat and openat below.
	int dupFd = fcntl(dirFd, F_DUPFD_CLOEXEC, 0);
	if (dupFd < 0) {
		*pBad = prefix.empty() ? "." : prefix;
		return errno;
	}
	klibc::unique_dir dp(fdopendir(dupFd));
	if (!dp) {
		int err = errno;
		// fdopendir failed, so it did not take over dupFd, and it is closed here.
		close(dupFd);
		*pBad = prefix.empty() ? "." : prefix;
		return err;
	}
	std::vector<std::string> subdirs;
	for (;;) {
		// readdir returns null both at the end and on error. Only errno, cleared beforehand, tells
		// the two apart.
		errno = 0;
		const struct dirent *de = readdir(dp.get());
		if (!de) {
			if (errno != 0) {
				*pBad = prefix.empty() ? "." : prefix;
				return errno;
			}
			break;
		}
		if (strcmp(de->d_name, ".") == 0 || strcmp(de->d_name, "..") == 0)
			continue;
		struct stat st;
		// With AT_SYMLINK_NOFOLLOW a link is recorded as a link, never as its target.
		if (fstatat(dirFd, de->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
			*pBad = prefix + de->d_name;
			return errno;
		}
		pOut->push_back({prefix + de->d_name, st.st_mode & S_IFMT});
		if (S_ISDIR(st.st_mode))
			subdirs.push_back(de->d_name);
	}
	// The stream is closed before descending, so open streams do not pile up with the depth of the
	// tree.
	dp.reset();
	for (const std::string &name : subdirs) {
		klibc::unique_fd sub(openat(dirFd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
		if (!sub) {
			*pBad = prefix + name;
			return errno;
		}
		// The prefix carries a trailing slash, so entries read "a/b" below "a" and plain "b" at
		// the root.
		if (int err = ListTree(sub.get(), prefix + name + "/", pOut, pBad))
			return err;
	}
	return 0;
}

// The listing of an update, sorted, without the manifest and its signature.
int ListUpdate(int rootFd, std::vector<TreeEntry> *pOut, std::string *pBad)
{
	pOut->clear();
	if (int err = ListTree(rootFd, "", pOut, pBad))
		return err;
	// Only the two exact paths are removed. The signature directory and anything else in it stay
	// in the listing.
	std::erase_if(*pOut, [](const TreeEntry &e) { return e.path == kManifestPath || e.path == kSignaturePath; });
	// std::string's operator< gives byte order, the order ManifestParse requires. SignUpdate thus
	// writes entries already in order, and VerifyUpdate can merge both lists.
	std::sort(pOut->begin(), pOut->end(), [](const TreeEntry &a, const TreeEntry &b) { return a.path < b.path; });
	return 0;
}

const char *KindOf(mode_t mode)
{
	switch (mode & S_IFMT) {
	case S_IFLNK: return "a symbolic link";
	case S_IFDIR: return "a directory";
	case S_IFIFO: return "a FIFO";
	case S_IFSOCK: return "a socket";
	case S_IFCHR: return "a character device";
	case S_IFBLK: return "a block device";
	default: return "not a regular file";
	}
}

// Hashes path below rootFd. 0, or an errno: ELOOP for a link, ENODEV with
// *pMode set when what was opened is not a regular file.
int HashBeneath(int rootFd, const std::string &path, Digest *pDigest, unsigned long long *pllSize, mode_t *pMode)
{
	// The file is opened again rather than trusting the listing. fstat on the opened descriptor
	// tells what is actually hashed, so a file that has become a FIFO or device is reported with
	// ENODEV.
	klibc::unique_fd fd(OpenBeneath(rootFd, path));
	if (!fd)
		return errno;
	struct stat st;
	if (fstat(fd.get(), &st) != 0)
		return errno;
	*pMode = st.st_mode & S_IFMT;
	if (!S_ISREG(st.st_mode))
		return ENODEV;
	return HashStream(fd.get(), pDigest, pllSize);
}

// Reads a file below the update directory that must be regular and small.
// 0 or an errno (ENODEV with *pMode set when it is not a regular file, EFBIG
// when larger than cbMax).
int ReadBeneath(int rootFd, const char *path, size_t cbMax, std::string *pText, mode_t *pMode)
{
	klibc::unique_fd fd(OpenBeneath(rootFd, path));
	if (!fd) {
		int err = errno;
		struct stat st;
		// On ELOOP, fstatat without following fills *pMode for the message. If that lookup fails,
		// *pMode keeps the caller's value.
		if (err == ELOOP && fstatat(rootFd, path, &st, AT_SYMLINK_NOFOLLOW) == 0)
			*pMode = st.st_mode & S_IFMT;
		return err;
	}
	struct stat st;
	if (fstat(fd.get(), &st) != 0)
		return errno;
	*pMode = st.st_mode & S_IFMT;
	if (!S_ISREG(st.st_mode))
		return ENODEV;
	// The size is checked before allocating, so a huge file costs no memory.
	if (static_cast<unsigned long long>(st.st_size) > cbMax)
		return EFBIG;
	// Only what the file holds is allocated: a file that grows meanwhile
	// is refused as too large.
	const size_t cbFile = static_cast<size_t>(st.st_size);
	pText->resize(cbFile);
	ssize_t n = ReadAll(fd.get(), pText->data(), cbFile);
	if (n < 0)
		return errno;
	// The file may have shrunk since fstat, so the text is cut to what was actually read.
	pText->resize(static_cast<size_t>(n));
	return 0;
}

// Reads every "*.pub" of keyDir. On failure fills the report.
bool LoadKeys(const std::string &keyDir, std::vector<PublicKey> *pKeys, VerifyReport *pReport)
{
	klibc::unique_dir dp(opendir(keyDir.c_str()));
	if (!dp) {
		pReport->status = VerifyStatus::kKeyDirUnreadable;
		pReport->problems.push_back("key directory " + keyDir + " cannot be read: " + Errno(errno));
		return false;
	}
	std::vector<std::string> names;
	while (const struct dirent *de = readdir(dp.get())) {
		std::string_view name = de->d_name;
		// A name longer than ".pub" is required, so a file called just ".pub" is skipped.
		if (name.size() > 4 && name.substr(name.size() - 4) == ".pub")
			names.emplace_back(name);
	}
	// Keys are sorted so they are tried, and warned about, in the same order on every run,
	// whatever order readdir gives.
	std::sort(names.begin(), names.end());
	for (const std::string &name : names) {
		const std::string path = keyDir + "/" + name;
		// O_NONBLOCK keeps a FIFO named *.pub from blocking the open. fstat then leaves n at -1
		// for anything not regular.
		klibc::unique_fd fd(open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
		struct stat st;
		std::string text(kSmallFileMax, '\0');
		ssize_t n = -1;
		if (fd && fstat(fd.get(), &st) == 0 && S_ISREG(st.st_mode))
			n = ReadAll(fd.get(), text.data(), text.size());
		PublicKey key;
		std::string_view b64;
		// An unreadable file, a non-regular one, one over kSmallFileMax or one not a single
		// "ed25519 <base64>" line only adds a warning. The other keys are still loaded.
		if (n < 0 || !SplitTagged(std::string_view(text.data(), static_cast<size_t>(n)), kPublicTag, &b64) ||
		    !DecodeExact(b64, key.pk, sizeof(key.pk))) {
			pReport->warnings.push_back("ignoring " + DisplayPath(path) + ": not a public key made by mkupdate --keygen");
			continue;
		}
		key.file = path;
		key.id = KeyId(key.pk);
		pKeys->push_back(std::move(key));
	}
	// Loading fails only when no usable key is left, with status kNoKey.
	if (pKeys->empty()) {
		pReport->status = VerifyStatus::kNoKey;
		pReport->problems.push_back("no key: " + keyDir + " holds no public key (*.pub) to verify the update with");
		return false;
	}
	return true;
}

// The status keeps the kind of the first failure. Later failures only add lines, so problems lists
// every one found.
void Fail(VerifyReport *pReport, VerifyStatus status, std::string line)
{
	if (pReport->status == VerifyStatus::kOk)
		pReport->status = status;
	pReport->problems.push_back(std::move(line));
}

// The signature file against the manifest text. True when one of the keys
// verifies it; otherwise the report says why.
bool CheckSignature(int rootFd, const std::string &keyDir, const std::vector<PublicKey> &keys,
                    const std::string &manifest, VerifyReport *pReport)
{
	std::string text;
	mode_t mode = 0;
	if (int err = ReadBeneath(rootFd, kSignaturePath, kSmallFileMax, &text, &mode)) {
		if (err == ENOENT)
			Fail(pReport, VerifyStatus::kBadSignature, std::string("bad signature: ") + kSignaturePath + " is missing");
		else if (err == ENODEV || err == ELOOP)
			Fail(pReport, VerifyStatus::kBadSignature,
			     std::string("bad signature: ") + kSignaturePath + " is " + KindOf(mode));
		else if (err == EFBIG)
			Fail(pReport, VerifyStatus::kBadSignature,
			     std::string("bad signature: ") + kSignaturePath + " is not a signature (too large)");
		else
			Fail(pReport, VerifyStatus::kUnreadable, std::string(kSignaturePath) + " cannot be read: " + Errno(err));
		return false;
	}
	// "ed25519 <key id> <base64 signature>"
	std::string_view rest;
	unsigned char sig[crypto_sign_BYTES];
	std::string_view id;
	bool bForm = SplitTagged(text, kSignatureTag, &rest);
	if (bForm) {
		size_t sp = rest.find(' ');
		// Exactly 16 characters must come before the next space; a missing space gives npos and
		// fails. The rest must decode to exactly crypto_sign_BYTES bytes.
		bForm = sp == 2 * kKeyIdBytes && DecodeExact(rest.substr(sp + 1), sig, sizeof(sig));
		if (bForm)
			id = rest.substr(0, sp);
	}
	if (!bForm) {
		Fail(pReport, VerifyStatus::kBadSignature,
		     std::string("bad signature: ") + kSignaturePath + " is damaged or truncated");
		return false;
	}
	// Several installed keys may share an id. Each one with the matching id is tried until one
	// verifies.
	bool bKnown = false;
	for (const PublicKey &key : keys) {
		if (key.id != id)
			continue;
		bKnown = true;
		if (crypto_sign_verify_detached(sig, reinterpret_cast<const unsigned char *>(manifest.data()),
		                                manifest.size(), key.pk) == 0) {
			pReport->keyFile = key.file;
			pReport->keyId = key.id;
			return true;
		}
	}
	// bKnown separates a known key that does not verify from a key not installed here. Only the
	// second case shows the id from the file, so it goes through DisplayPath.
	if (bKnown)
		Fail(pReport, VerifyStatus::kBadSignature,
		     "bad signature: the manifest does not match its signature by key " + std::string(id) +
		         " (changed after signing)");
	else
		Fail(pReport, VerifyStatus::kBadSignature,
		     "bad signature: signed with key " + DisplayPath(id) + ", which is not installed in " + keyDir);
	return false;
}

} // namespace

int HashStream(int fd, Digest *pDigest, unsigned long long *pllSize)
{
	// The buffer is static, so its 256 KiB are not on the stack.
	static unsigned char buf[kHashBuffer];
	crypto_generichash_state state;
	// Unkeyed BLAKE2b with a kDigestBytes (32-byte) output, the digest the manifest lists.
	crypto_generichash_init(&state, nullptr, 0, kDigestBytes);
	posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
	unsigned long long llSize = 0;
	for (;;) {
		ssize_t n = read(fd, buf, sizeof(buf));
		if (n < 0 && errno == EINTR)
			continue;
		if (n < 0)
			return errno;
		if (n == 0)
			break;
		crypto_generichash_update(&state, buf, static_cast<unsigned long long>(n));
		// The size is what was read, not what fstat said, so it covers exactly the bytes hashed.
		llSize += static_cast<unsigned long long>(n);
	}
	crypto_generichash_final(&state, pDigest->data(), kDigestBytes);
	*pllSize = llSize;
	return 0;
}

VerifyReport VerifyUpdate(const std::string &keyDir, const std::string &updateDir)
{
	VerifyReport report;
	// sodium_init must succeed before any libsodium call. It returns 1 when already initialised,
	// which passes this test.
	if (sodium_init() < 0) {
		Fail(&report, VerifyStatus::kUnreadable, "libsodium cannot be initialised");
		return report;
	}
	std::vector<PublicKey> keys;
	// Keys are loaded first, so an unusable key directory is reported before the update is opened.
	if (!LoadKeys(keyDir, &keys, &report))
		return report;

	// The update directory itself is opened following links. Every path below it goes through
	// OpenBeneath or fstatat without following.
	klibc::unique_fd root(open(updateDir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
	if (!root) {
		Fail(&report, VerifyStatus::kUnreadable, "update directory " + updateDir + " cannot be opened: " + Errno(errno));
		return report;
	}

	// The signature is checked over the raw text before anything of it is
	// parsed or acted on.
	std::string text;
	mode_t mode = 0;
	if (int err = ReadBeneath(root.get(), kManifestPath, kManifestMaxBytes, &text, &mode)) {
		// ENOTDIR, as when "signature" is not a directory, is reported like a missing manifest.
		if (err == ENOENT || err == ENOTDIR)
			Fail(&report, VerifyStatus::kNoManifest,
			     std::string("no manifest: ") + kManifestPath + " is missing; the update is not signed");
		else if (err == ENODEV || err == ELOOP)
			Fail(&report, VerifyStatus::kNotRegular,
			     std::string("not a regular file: ") + kManifestPath + " is " + KindOf(mode));
		else if (err == EFBIG)
			Fail(&report, VerifyStatus::kUnreadable,
			     std::string(kManifestPath) + " is larger than " + std::to_string(kManifestMaxBytes) + " bytes");
		else
			Fail(&report, VerifyStatus::kUnreadable, std::string(kManifestPath) + " cannot be read: " + Errno(err));
		return report;
	}
	// Parsing comes only after the signature check, so ManifestParse never sees text that no
	// installed key signed.
	if (!CheckSignature(root.get(), keyDir, keys, text, &report))
		return report;
	if (std::string err = ManifestParse(text, &report.manifest); !err.empty()) {
		Fail(&report, VerifyStatus::kUnreadable, std::string("malformed manifest: ") + kManifestPath + ", " + err);
		return report;
	}

	std::vector<TreeEntry> tree;
	std::string bad;
	if (int err = ListUpdate(root.get(), &tree, &bad)) {
		Fail(&report, VerifyStatus::kUnreadable, DisplayPath(bad) + " cannot be read: " + Errno(err));
		return report;
	}

	// Both lists are in byte order of their paths: walk them side by side.
	const std::vector<ManifestEntry> &signedFiles = report.manifest.entries;
	// i walks the signed entries and j the listing. The smaller path advances alone; equal paths
	// advance both. For example, signed {a, c} and listed {a, b, c}: a matches, b is not listed, c
	// matches.
	size_t i = 0, j = 0;
	while (i < signedFiles.size() || j < tree.size()) {
		if (j == tree.size() || (i < signedFiles.size() && signedFiles[i].path < tree[j].path)) {
			Fail(&report, VerifyStatus::kMissing, "missing: " + DisplayPath(signedFiles[i].path));
			++i;
			continue;
		}
		if (i == signedFiles.size() || tree[j].path < signedFiles[i].path) {
			// The manifest lists files only, so directories in the listing are never reported as
			// unlisted.
			if (!S_ISDIR(tree[j].mode))
				Fail(&report, VerifyStatus::kNotListed,
				     "not listed: " + DisplayPath(tree[j].path) + " is not part of the signed update");
			++j;
			continue;
		}
		const ManifestEntry &want = signedFiles[i];
		const std::string shown = DisplayPath(want.path);
		++i;
		++j;
		// The listing's type is checked here. HashBeneath checks again on the opened file, in case
		// it changed in between.
		if (!S_ISREG(tree[j - 1].mode)) {
			Fail(&report, VerifyStatus::kNotRegular,
			     "not a regular file: " + shown + " is " + KindOf(tree[j - 1].mode) + " where a regular file was signed");
			continue;
		}
		Digest got{};
		unsigned long long llSize = 0;
		mode_t gotMode = S_IFREG;
		if (int err = HashBeneath(root.get(), want.path, &got, &llSize, &gotMode)) {
			if (err == ENOENT)
				Fail(&report, VerifyStatus::kMissing, "missing: " + shown);
			else if (err == ELOOP)
				Fail(&report, VerifyStatus::kNotRegular,
				     "not a regular file: " + shown + " is a symbolic link where a regular file was signed");
			else if (err == ENODEV)
				Fail(&report, VerifyStatus::kNotRegular,
				     "not a regular file: " + shown + " is " + KindOf(gotMode) + " where a regular file was signed");
			else
				Fail(&report, VerifyStatus::kUnreadable, shown + " cannot be read: " + Errno(err));
			continue;
		}
		// llBytes counts every byte hashed, including files whose size or digest then differ.
		report.llBytes += llSize;
		// The size is compared first, so a change of length gets its own message. sodium_memcmp
		// takes time independent of where the digests differ.
		if (llSize != want.size)
			Fail(&report, VerifyStatus::kChanged,
			     "changed: " + shown + " has " + std::to_string(llSize) + " bytes, " + std::to_string(want.size) +
			         " were signed");
		else if (sodium_memcmp(got.data(), want.digest.data(), kDigestBytes) != 0)
			Fail(&report, VerifyStatus::kChanged, "changed: " + shown + " differs from the signed file");
	}
	return report;
}

// Returns 0; 2 when a key file cannot be created, an existing one included; or 3 for other
// failures. Once created, files are unlinked by the guards below on any failure.
int KeyGenerate(const std::string &prefix, std::string *pKeyId, std::string *pErr)
{
	if (sodium_init() < 0) {
		*pErr = "libsodium cannot be initialised";
		return 3;
	}
	SecureBytes sk(crypto_sign_SECRETKEYBYTES);
	// sizeof(kSecretTag) counts the 14 tag bytes plus one for the space. ENCODED_LEN counts the
	// base64 with its NUL, over which the line break is later written.
	const size_t cbText = sizeof(kSecretTag) + sodium_base64_ENCODED_LEN(crypto_sign_SECRETKEYBYTES,
	                                                                     sodium_base64_VARIANT_ORIGINAL) + 1;
	SecureBytes skText(cbText);
	if (!sk || !skText) {
		*pErr = "no memory for the secret key";
		return 3;
	}
	unsigned char pk[crypto_sign_PUBLICKEYBYTES];
	crypto_sign_keypair(pk, sk.get());

	// "ed25519-secret <base64>\n", built in guarded memory.
	memcpy(skText.chars(), kSecretTag, sizeof(kSecretTag) - 1);
	skText.chars()[sizeof(kSecretTag) - 1] = ' ';
	char *b64 = skText.chars() + sizeof(kSecretTag);
	sodium_bin2base64(b64, cbText - sizeof(kSecretTag), sk.get(), sk.size(), sodium_base64_VARIANT_ORIGINAL);
	// strlen stops at the NUL sodium_bin2base64 wrote. The line break overwrites it, so cbKey
	// counts the text with no terminator.
	size_t cbKey = strlen(skText.chars());
	skText.chars()[cbKey++] = '\n';
	const std::string pubText = std::string(kPublicTag) + " " + Encode(pk, sizeof(pk)) + "\n";

	const std::string keyPath = prefix + ".key", pubPath = prefix + ".pub";
	// O_EXCL with O_NOFOLLOW refuses any existing file or link at the path. The secret key is
	// created first, so a clash on either name leaves nothing new behind.
	klibc::unique_fd keyFd(open(keyPath.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
	if (!keyFd) {
		*pErr = errno == EEXIST ? keyPath + " exists; a key is never overwritten"
		                        : "cannot create " + keyPath + ": " + Errno(errno);
		return 2;
	}
	// From here the key file is unlinked on every return until released, so a failure to create or
	// write the public key removes it too.
	klibc::scope_exit dropKey([&] { unlink(keyPath.c_str()); });
	klibc::unique_fd pubFd(open(pubPath.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
	if (!pubFd) {
		*pErr = errno == EEXIST ? pubPath + " exists; a key is never overwritten"
		                        : "cannot create " + pubPath + ": " + Errno(errno);
		return 2;
	}
	klibc::scope_exit dropPub([&] { unlink(pubPath.c_str()); });
	// The creation mode went through the umask: set what the files must have.
	if (fchmod(keyFd.get(), 0600) != 0 || fchmod(pubFd.get(), 0644) != 0 ||
	    !WriteAll(keyFd.get(), skText.get(), cbKey) || fsync(keyFd.get()) != 0 || keyFd.close() != 0 ||
	    !WriteAll(pubFd.get(), pubText.data(), pubText.size()) || fsync(pubFd.get()) != 0 || pubFd.close() != 0) {
		*pErr = "cannot write the key pair " + prefix + ".{key,pub}: " + Errno(errno);
		return 3;
	}
	// Both files are written, synced and closed, so the guards are released and the files stay.
	dropKey.release();
	dropPub.release();
	*pKeyId = KeyId(pk);
	return 0;
}

namespace {

// Replaces dirFd/name with the text through a new file beside it.
bool WriteReplace(int dirFd, const char *tmpName, const char *name, const std::string &text)
{
	// A leftover temporary would make O_EXCL fail, so it is removed first. A failure here, as when
	// none exists, is ignored.
	unlinkat(dirFd, tmpName, 0);
	klibc::unique_fd fd(openat(dirFd, tmpName, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
	if (!fd)
		return false;
	klibc::scope_exit drop([&] { unlinkat(dirFd, tmpName, 0); });
	// The text is written and synced under the temporary name, then renameat replaces name in one
	// step. A reader sees either the old file or the complete new one.
	if (fchmod(fd.get(), 0644) != 0 || !WriteAll(fd.get(), text.data(), text.size()) || fsync(fd.get()) != 0 ||
	    fd.close() != 0 || renameat(dirFd, tmpName, dirFd, name) != 0)
		return false;
	drop.release();
	return true;
}

// A key of the update's VERSION that the manifest repeats.
bool VersionKey(const std::string &updateDir, const char *key, std::string *pValue, std::string *pErr)
{
	// The value must be found and must pass ManifestFieldValid, since it becomes part of a
	// manifest header line.
	char buf[256] = {};
	const std::string path = updateDir + "/VERSION";
	if (KLIBCFileGetKeyValue(path.c_str(), key, buf, sizeof(buf), 0) <= 0 || !ManifestFieldValid(buf)) {
		*pErr = path + " has no usable \"" + key + "\"";
		return false;
	}
	*pValue = buf;
	return true;
}

} // namespace

int SignUpdate(const std::string &updateDir, const std::string &secretKeyPath, std::string *pErr)
{
	if (sodium_init() < 0) {
		*pErr = "libsodium cannot be initialised";
		return 3;
	}
	// The secret key is read into guarded memory and never copied out of it.
	SecureBytes skText(kSmallFileMax);
	SecureBytes sk(crypto_sign_SECRETKEYBYTES);
	if (!skText || !sk) {
		*pErr = "no memory for the secret key";
		return 3;
	}
	{
		klibc::unique_fd fd(open(secretKeyPath.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
		struct stat st;
		if (!fd || fstat(fd.get(), &st) != 0) {
			*pErr = "cannot read " + secretKeyPath + ": " + Errno(errno);
			return 2;
		}
		// Anything but a regular file is refused without reading. A file over kSmallFileMax bytes
		// makes ReadAll fail, which is reported as not a key.
		ssize_t n = S_ISREG(st.st_mode) ? ReadAll(fd.get(), skText.chars(), skText.size()) : -1;
		std::string_view b64;
		if (n < 0 || !SplitTagged(std::string_view(skText.chars(), static_cast<size_t>(n)), kSecretTag, &b64) ||
		    !DecodeExact(b64, sk.get(), sk.size())) {
			*pErr = secretKeyPath + " is not a secret key made by mkupdate --keygen";
			return 2;
		}
	}
	unsigned char pk[crypto_sign_PUBLICKEYBYTES];
	// The public key is derived from the secret one, so the secret file alone yields the key id
	// written into the signature.
	crypto_sign_ed25519_sk_to_pk(pk, sk.get());

	Manifest manifest;
	std::string major, minor, build;
	// The calls stop at the first missing key, and *pErr names that key.
	if (!VersionKey(updateDir, "unique", &manifest.unique, pErr) ||
	    !VersionKey(updateDir, "majorversion", &major, pErr) || !VersionKey(updateDir, "minorversion", &minor, pErr) ||
	    !VersionKey(updateDir, "buildnumber", &build, pErr))
		return 2;
	// For example, majorversion 3, minorversion 2 and buildnumber 117 give "3.2-117".
	manifest.version = major + "." + minor + "-" + build;

	klibc::unique_fd root(open(updateDir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
	if (!root) {
		*pErr = "cannot open " + updateDir + ": " + Errno(errno);
		return 2;
	}
	// An existing signature directory is reused, so a directory can be signed again. The openat
	// below then requires a real directory, not a link to one.
	if (mkdirat(root.get(), kManifestDir, 0755) != 0 && errno != EEXIST) {
		*pErr = "cannot create " + updateDir + "/" + kManifestDir + ": " + Errno(errno);
		return 3;
	}
	klibc::unique_fd sigDir(openat(root.get(), kManifestDir, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
	if (!sigDir) {
		*pErr = updateDir + "/" + kManifestDir + " is not a directory of its own: " + Errno(errno);
		return 2;
	}
	unlinkat(sigDir.get(), kManifestNew, 0);
	unlinkat(sigDir.get(), kSignatureNew, 0);

	std::vector<TreeEntry> tree;
	std::string bad;
	// The listing leaves out MANIFEST and MANIFEST.sig, so an earlier signature is not hashed into
	// the new manifest.
	if (int err = ListUpdate(root.get(), &tree, &bad)) {
		*pErr = "cannot list " + DisplayPath(bad) + ": " + Errno(err);
		return 3;
	}
	// The listing is sorted, so entries are appended in the order ManifestFormat's caller must
	// give. Any entry neither directory nor regular file stops signing.
	for (const TreeEntry &e : tree) {
		if (S_ISDIR(e.mode))
			continue;
		if (!S_ISREG(e.mode)) {
			*pErr = "cannot sign " + DisplayPath(e.path) + ": it is " + KindOf(e.mode) +
			        "; only regular files can be signed";
			return 2;
		}
		if (!ManifestPathValid(e.path)) {
			*pErr = "cannot sign " + DisplayPath(e.path) + ": the name cannot be listed in a manifest";
			return 2;
		}
		ManifestEntry entry;
		entry.path = e.path;
		mode_t mode = S_IFREG;
		if (int err = HashBeneath(root.get(), e.path, &entry.digest, &entry.size, &mode)) {
			*pErr = "cannot read " + DisplayPath(e.path) + ": " + Errno(err);
			return 3;
		}
		manifest.entries.push_back(std::move(entry));
	}

	// The exact bytes signed are the bytes written to MANIFEST, and the verifier checks the
	// signature over that raw text.
	const std::string text = ManifestFormat(manifest);
	unsigned char sig[crypto_sign_BYTES];
	crypto_sign_detached(sig, nullptr, reinterpret_cast<const unsigned char *>(text.data()), text.size(), sk.get());
	const std::string sigText = std::string(kSignatureTag) + " " + KeyId(pk) + " " + Encode(sig, sizeof(sig)) + "\n";
	// MANIFEST is replaced before MANIFEST.sig. Then both directories are synced so the renames
	// reach the disk.
	if (!WriteReplace(sigDir.get(), kManifestNew, "MANIFEST", text) ||
	    !WriteReplace(sigDir.get(), kSignatureNew, "MANIFEST.sig", sigText) || fsync(sigDir.get()) != 0 ||
	    fsync(root.get()) != 0) {
		*pErr = "cannot write the signed manifest in " + updateDir + "/" + kManifestDir + ": " + Errno(errno);
		return 3;
	}
	return 0;
}

} // namespace vos
