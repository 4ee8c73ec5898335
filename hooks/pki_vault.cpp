// The PKI vault: key derivation from the machine's identity, and reading and
// writing the encrypted vault file on the boot partition.
#include "pki_vault.h"

#include <cpuid.h>
#include <errno.h>
#include <fcntl.h>
#include <sodium.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <utility>

#include "boot_mount.h"
#include "raii.hpp"
#include "sysinfo.h"

namespace {

static_assert(PKI_VAULT_FILE_SIZE == PKI_VAULT_DATA_SIZE + crypto_secretbox_MACBYTES);
static_assert(PKI_VAULT_KEY_SIZE == crypto_secretbox_KEYBYTES);
static_assert(PKI_VAULT_NONCE_SIZE == crypto_secretbox_NONCEBYTES);

// The new vault is written under this name beside the old one, then renamed
// over it. The boot lock keeps every other writer away meanwhile.
constexpr const char kVaultTempPath[] = PKI_VAULT_DIR "/.Sone.9.new";

constexpr int kMountAttempts = 5;
constexpr size_t kSerialBufferSize = 36;
constexpr unsigned long kMaxNetifCount = 65535;
constexpr size_t kMacBytes = 6;

// Guarded memory for secrets: sodium_malloc'd, zero on allocation, wiped and
// released by sodium_free on every path.
class SecureBytes {
public:
	explicit SecureBytes(size_t cb) : p_(static_cast<unsigned char *>(sodium_malloc(cb))), cb_(cb)
	{
		if (p_)
			sodium_memzero(p_, cb_);
	}
	~SecureBytes() { sodium_free(p_); }
	SecureBytes(const SecureBytes &) = delete;
	SecureBytes &operator=(const SecureBytes &) = delete;
	unsigned char *get() const { return p_; }
	size_t size() const { return cb_; }
	explicit operator bool() const { return p_ != nullptr; }

private:
	unsigned char *p_;
	size_t cb_;
};

// A hash state that is wiped when it goes out of scope: it holds what has
// been hashed so far.
struct HashState {
	crypto_generichash_state st;
	HashState() = default;
	HashState(const HashState &) = delete;
	HashState &operator=(const HashState &) = delete;
	~HashState() { sodium_memzero(&st, sizeof(st)); }
};

bool DigestSizeOk(size_t cbOut)
{
	return cbOut >= crypto_generichash_BYTES_MIN && cbOut <= crypto_generichash_BYTES_MAX;
}

// Reads the whole of a small kernel file into szBuf (NUL terminated).
bool ReadSmallFile(const char *szPath, char *szBuf, size_t cbBuf)
{
	klibc::unique_fd fd(open(szPath, O_RDONLY | O_CLOEXEC));
	if (!fd)
		return false;
	ssize_t n = read(fd.get(), szBuf, cbBuf - 1);
	if (n < 0)
		return false;
	szBuf[n] = '\0';
	return true;
}

// Number of internal interfaces; 0 when unreadable or not a number.
unsigned long NetifCount()
{
	char szCount[32] = {};
	if (!ReadSmallFile(PKI_NETIF_NUM_PATH, szCount, sizeof(szCount)))
		return 0;
	char *pEnd = nullptr;
	unsigned long n = strtoul(szCount, &pEnd, 10);
	if (pEnd == szCount)
		return 0;
	return n;
}

// The new or the legacy key: BLAKE2b-256 over three 16-byte digests.
bool DeriveKey(unsigned char *pKey, bool bLegacy)
{
	if (pKey == nullptr)
		return false;
	SecureBytes digest(PKI_MACHINE_DIGEST_SIZE);
	if (!digest)
		return false;
	HashState h;
	if (crypto_generichash_init(&h.st, nullptr, 0, PKI_VAULT_KEY_SIZE) != 0)
		return false;
	if (!PKIMachineSerialDigest(digest.get(), digest.size()) ||
	    crypto_generichash_update(&h.st, digest.get(), digest.size()) != 0)
		return false;
	if (!PKIMachineMacDigest(digest.get(), digest.size()) ||
	    crypto_generichash_update(&h.st, digest.get(), digest.size()) != 0)
		return false;
	bool bThird = bLegacy ? PKIMachineCpuInfoDigest(digest.get(), digest.size())
	                      : PKIMachineCpuDigest(digest.get(), digest.size());
	if (!bThird || crypto_generichash_update(&h.st, digest.get(), digest.size()) != 0)
		return false;
	return crypto_generichash_final(&h.st, pKey, PKI_VAULT_KEY_SIZE) == 0;
}

// The key and nonce of one vault operation, in guarded memory.
struct VaultSecrets {
	SecureBytes key{PKI_VAULT_KEY_SIZE};
	SecureBytes nonce{PKI_VAULT_NONCE_SIZE};
};

// Derives the secrets, logging which one failed.
bool GetSecrets(VaultSecrets &s, bool bLegacy)
{
	if (!s.key || !DeriveKey(s.key.get(), bLegacy)) {
		syslog(LOG_ERR, "%s", bLegacy ? "fail to get legacy key" : "fail to get key");
		return false;
	}
	if (!s.nonce || !PKIVaultNonceGet(s.nonce.get())) {
		syslog(LOG_ERR, "fail to get nonce");
		return false;
	}
	return true;
}

// Closes a vault opened for reading; a failed close is only reported.
void CloseLoaded(klibc::unique_fd &fd)
{
	errno = 0;
	if (fd.close() != 0)
		syslog(LOG_CRIT, "unable to load the Vault (close), %s", strerror(errno));
}

} // namespace

extern "C" BOOL PKIMachineSerialDigest(unsigned char *pOut, size_t cbOut)
{
	if (pOut == nullptr || !DigestSizeOk(cbOut))
		return FALSE;
	char szSerial[kSerialBufferSize] = {};
	if (dsinfo_get_serial_number(szSerial, sizeof(szSerial), SYSINFO_SERIAL) != 0)
		return FALSE;
	return crypto_generichash(pOut, cbOut, reinterpret_cast<const unsigned char *>(szSerial), strlen(szSerial),
	                          nullptr, 0) == 0;
}

extern "C" BOOL PKIMachineMacDigest(unsigned char *pOut, size_t cbOut)
{
	if (pOut == nullptr || !DigestSizeOk(cbOut))
		return FALSE;
	unsigned long nCount = NetifCount();
	if (nCount < 1 || nCount > kMaxNetifCount)
		return FALSE;
	SecureBytes macs(nCount * kMacBytes);
	if (!macs)
		return FALSE;
	klibc::unique_file fp(fopen(PKI_MAC_ADDRESSES_PATH, "re"));
	if (!fp)
		return FALSE;
	for (unsigned long i = 0; i < nCount; ++i) {
		// Twelve hexadecimal digits and a newline; anything longer shows up
		// as a line without its newline here.
		char szLine[32] = {};
		if (fgets(szLine, sizeof(szLine), fp.get()) == nullptr || strlen(szLine) != 13 || szLine[12] != '\n')
			return FALSE;
		unsigned int b[kMacBytes] = {};
		if (sscanf(szLine, "%02x%02x%02x%02x%02x%02x", &b[0], &b[1], &b[2], &b[3], &b[4], &b[5]) != 6)
			return FALSE;
		for (size_t j = 0; j < kMacBytes; ++j)
			macs.get()[i * kMacBytes + j] = static_cast<unsigned char>(b[j]);
	}
	return crypto_generichash(pOut, cbOut, macs.get(), macs.size(), nullptr, 0) == 0;
}

extern "C" BOOL PKIMachineCpuDigest(unsigned char *pOut, size_t cbOut)
{
	if (pOut == nullptr || !DigestSizeOk(cbOut))
		return FALSE;
	unsigned int eax = 0, ebx = 0, ecx = 0, edx = 0;
	if (!__get_cpuid(1, &eax, &ebx, &ecx, &edx))
		return FALSE;
	uint32_t signature = eax;

	uint32_t brand[12] = {};
	for (unsigned int leaf = 0; leaf < 3; ++leaf) {
		if (!__get_cpuid(0x80000002u + leaf, &brand[leaf * 4], &brand[leaf * 4 + 1], &brand[leaf * 4 + 2],
		                 &brand[leaf * 4 + 3]))
			return FALSE;
	}
	const char *szBrand = reinterpret_cast<const char *>(brand);

	HashState h;
	return crypto_generichash_init(&h.st, nullptr, 0, cbOut) == 0 &&
	       crypto_generichash_update(&h.st, reinterpret_cast<const unsigned char *>(&signature),
	                                 sizeof(signature)) == 0 &&
	       crypto_generichash_update(&h.st, reinterpret_cast<const unsigned char *>(szBrand),
	                                 strnlen(szBrand, sizeof(brand))) == 0 &&
	       crypto_generichash_final(&h.st, pOut, cbOut) == 0;
}

extern "C" BOOL PKIMachineCpuInfoDigest(unsigned char *pOut, size_t cbOut)
{
	if (pOut == nullptr || !DigestSizeOk(cbOut))
		return FALSE;
	klibc::unique_file fp(fopen(PKI_CPUINFO_PATH, "re"));
	if (!fp)
		return FALSE;
	HashState h;
	if (crypto_generichash_init(&h.st, nullptr, 0, cbOut) != 0)
		return FALSE;
	char *pLine = nullptr;
	size_t cbLine = 0;
	ssize_t n;
	bool ok = true;
	while (ok && (n = getline(&pLine, &cbLine, fp.get())) >= 0) {
		if (strstr(pLine, "cpu MHz\t\t:") || strstr(pLine, "bogomips\t:"))
			continue;
		ok = crypto_generichash_update(&h.st, reinterpret_cast<const unsigned char *>(pLine),
		                               static_cast<size_t>(n)) == 0;
	}
	free(pLine);
	return ok && crypto_generichash_final(&h.st, pOut, cbOut) == 0;
}

extern "C" BOOL PKIVaultKeyGet(unsigned char *pKey) { return DeriveKey(pKey, false); }

extern "C" BOOL PKIVaultLegacyKeyGet(unsigned char *pKey) { return DeriveKey(pKey, true); }

extern "C" BOOL PKIVaultNonceGet(unsigned char *pNonce)
{
	if (pNonce == nullptr)
		return FALSE;
	SecureBytes serial(kSerialBufferSize);
	if (!serial)
		return FALSE;
	char *szSerial = reinterpret_cast<char *>(serial.get());
	if (dsinfo_get_serial_number(szSerial, static_cast<int32_t>(serial.size()), SYSINFO_SERIAL) != 0)
		return FALSE;
	return crypto_generichash(pNonce, PKI_VAULT_NONCE_SIZE, serial.get(), strlen(szSerial), nullptr, 0) == 0;
}

extern "C" BOOL PKIVaultOpen(void)
{
	for (int i = 0; i < kMountAttempts; ++i) {
		if (TAVOBootMountSet(PKI_VAULT_DEVICE, TAVO_BOOT_MOUNT) == 0)
			return TRUE;
		TAVOBootMountSet(PKI_VAULT_DEVICE, TAVO_BOOT_UMOUNT);
	}
	return FALSE;
}

extern "C" BOOL PKIVaultClose(void)
{
	for (int i = 0; i < kMountAttempts; ++i) {
		if (TAVOBootMountSet(PKI_VAULT_DEVICE, TAVO_BOOT_UMOUNT) == 0)
			return TRUE;
	}
	return FALSE;
}

extern "C" BOOL PKIVaultIsNew(void)
{
	VaultSecrets s;
	if (!GetSecrets(s, false))
		return FALSE;

	klibc::unique_fd fd(open(PKI_VAULT_PATH, O_RDONLY | O_CLOEXEC));
	if (!fd)
		return FALSE;
	struct stat st;
	if (fstat(fd.get(), &st) != 0)
		return FALSE;

	BOOL bNew = FALSE;
	if (S_ISREG(st.st_mode) && st.st_size == PKI_VAULT_FILE_SIZE) {
		unsigned char box[PKI_VAULT_FILE_SIZE] = {};
		if (read(fd.get(), box, sizeof(box)) != static_cast<ssize_t>(sizeof(box))) {
			syslog(LOG_ERR, "unable to read the Vault");
		} else {
			SecureBytes plain(PKI_VAULT_DATA_SIZE);
			bNew = plain && crypto_secretbox_open_easy(plain.get(), box, sizeof(box), s.nonce.get(),
			                                           s.key.get()) == 0;
		}
	}
	CloseLoaded(fd);
	return bNew;
}

extern "C" BOOL PKIVaultLoad(unsigned char *pBuf, size_t cbBuf)
{
	if (pBuf == nullptr || cbBuf != PKI_VAULT_DATA_SIZE)
		return FALSE;
	VaultSecrets s;
	if (!GetSecrets(s, true))
		return FALSE;

	errno = 0;
	klibc::unique_fd fd(open(PKI_VAULT_PATH, O_RDONLY | O_CLOEXEC));
	if (!fd) {
		syslog(LOG_CRIT, "unable to load the Vault (open), %s", strerror(errno));
		return FALSE;
	}
	BOOL bLoaded = FALSE;
	struct stat st;
	unsigned char box[PKI_VAULT_FILE_SIZE] = {};
	if (fstat(fd.get(), &st) != 0) {
		// Nothing to report beyond the failed load.
	} else if (!S_ISREG(st.st_mode)) {
		syslog(LOG_CRIT, "invalid Vault: !S_ISREG");
	} else if (st.st_size != PKI_VAULT_FILE_SIZE) {
		syslog(LOG_CRIT, "invalid Vault: st_size");
	} else if (read(fd.get(), box, sizeof(box)) != static_cast<ssize_t>(sizeof(box))) {
		syslog(LOG_ERR, "unable to read the Vault");
	} else if (crypto_secretbox_open_easy(pBuf, box, sizeof(box), s.nonce.get(), s.key.get()) != 0) {
		syslog(LOG_ERR, "fail to decrypt vault");
	} else {
		bLoaded = TRUE;
	}
	CloseLoaded(fd);
	return bLoaded;
}

extern "C" BOOL PKIVaultFlush(const unsigned char *pBuf, size_t cbBuf)
{
	if (pBuf == nullptr || cbBuf != PKI_VAULT_DATA_SIZE)
		return FALSE;
	VaultSecrets s;
	if (!GetSecrets(s, false))
		return FALSE;

	unsigned char box[PKI_VAULT_FILE_SIZE] = {};
	if (crypto_secretbox_easy(box, pBuf, cbBuf, s.nonce.get(), s.key.get()) != 0) {
		syslog(LOG_CRIT, "unable to flush the Vault (encrypt)");
		return FALSE;
	}

	// Write the new vault beside the old one: a failure at any step below
	// leaves the old vault in place, readable with the key it was made for.
	unlink(kVaultTempPath);
	errno = 0;
	klibc::unique_fd fd(open(kVaultTempPath, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0400));
	if (!fd) {
		syslog(LOG_CRIT, "unable to flush the Vault (open), %s", strerror(errno));
		return FALSE;
	}
	klibc::scope_exit removeTemp([] { unlink(kVaultTempPath); });

	errno = 0;
	if (write(fd.get(), box, sizeof(box)) != static_cast<ssize_t>(sizeof(box))) {
		int err = errno;
		fd.close();
		syslog(LOG_CRIT, "unable to flush the Vault (write), %s", strerror(err));
		return FALSE;
	}
	errno = 0;
	if (fsync(fd.get()) != 0) {
		int err = errno;
		fd.close();
		syslog(LOG_CRIT, "unable to flush the Vault (fsync), %s", strerror(err));
		return FALSE;
	}
	errno = 0;
	if (fd.close() != 0) {
		syslog(LOG_CRIT, "unable to flush the Vault (close), %s", strerror(errno));
		return FALSE;
	}
	errno = 0;
	if (rename(kVaultTempPath, PKI_VAULT_PATH) != 0) {
		syslog(LOG_CRIT, "unable to flush the Vault (rename), %s", strerror(errno));
		return FALSE;
	}
	removeTemp.release();

	// The rename is durable only once the directory is on the device. The
	// new vault is in place either way: a failure to sync the directory is
	// not a failure to write the vault, and must not leave the stale
	// libraries behind as if the vault were still the old one.
	errno = 0;
	klibc::unique_fd dir(open(PKI_VAULT_DIR, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
	if (!dir || fsync(dir.get()) != 0)
		syslog(LOG_WARNING, "the Vault is renamed in place, its directory not synced: %s", strerror(errno));
	return TRUE;
}
