// The PKI vault: a small store of PKI material, encrypted with a key derived
// from the appliance's identity, kept as "Sone.9" on the boot partition.
//
// The vault file is exactly 512 bytes: the 16-byte authentication tag of a
// secret box (XSalsa20-Poly1305) followed by the ciphertext of an opaque
// 496-byte plaintext. Two key derivations exist: the legacy key, which hashes
// the text of /proc/cpuinfo, and the new key, which hashes the processor's
// identification instead. Keys and nonce are derived when needed, held only in
// guarded memory (sodium_malloc) and never logged.
//
// Vault step messages are logged without a source prefix, at the priorities
// the appliance's other vault users log them. Callers must have initialised
// libsodium (sodium_init). Single-threaded use.
#pragma once

#include <stddef.h>

#include "klibc.h"

#ifdef __cplusplus
extern "C" {
#endif

#define PKI_VAULT_DEVICE "/dev/tavoboot2"
#define PKI_VAULT_DIR "/tmp/bootmnt"
#define PKI_VAULT_PATH "/tmp/bootmnt/Sone.9"
#define PKI_VAULT_FILE_SIZE 512
#define PKI_VAULT_DATA_SIZE 496
#define PKI_VAULT_KEY_SIZE 32
#define PKI_VAULT_NONCE_SIZE 24
#define PKI_MACHINE_DIGEST_SIZE 16

#define PKI_NETIF_NUM_PATH "/proc/sys/kernel/tavo_internal_netif_num"
#define PKI_MAC_ADDRESSES_PATH "/proc/sys/kernel/tavo_mac_addresses"
#define PKI_CPUINFO_PATH "/proc/cpuinfo"

/* Machine digests: unkeyed BLAKE2b of cbOut bytes (16 to 64, else FALSE). */
/* The serial number text (without its newline). */
BOOL PKIMachineSerialDigest(unsigned char *pOut, size_t cbOut);
/* The 6-byte MAC addresses of the internal interfaces, in line order: the
 * count (1 to 65535) from PKI_NETIF_NUM_PATH, then that many lines of twelve
 * hexadecimal digits from PKI_MAC_ADDRESSES_PATH. */
BOOL PKIMachineMacDigest(unsigned char *pOut, size_t cbOut);
/* The processor signature (CPUID 1, EAX) and brand text (CPUID 0x80000002 to
 * 0x80000004, up to its first NUL). */
BOOL PKIMachineCpuDigest(unsigned char *pOut, size_t cbOut);
/* Legacy: every line of /proc/cpuinfo with its line end, except the clock
 * rate ("cpu MHz\t\t:") and "bogomips\t:" lines, which change at run time. */
BOOL PKIMachineCpuInfoDigest(unsigned char *pOut, size_t cbOut);

/* Keys (PKI_VAULT_KEY_SIZE bytes): BLAKE2b-256 over the 16-byte serial, MAC
 * and processor digests (new key) or processor-information digest (legacy
 * key), in that order. The nonce (PKI_VAULT_NONCE_SIZE bytes) is a 24-byte
 * BLAKE2b of the serial number text. TRUE, or FALSE when a digest fails. */
BOOL PKIVaultKeyGet(unsigned char *pKey);
BOOL PKIVaultLegacyKeyGet(unsigned char *pKey);
BOOL PKIVaultNonceGet(unsigned char *pNonce);

/* Mount / unmount the boot partition at PKI_VAULT_DIR under the boot lock,
 * up to 5 attempts each. TRUE as soon as one attempt works. */
BOOL PKIVaultOpen(void);
BOOL PKIVaultClose(void);

/* TRUE when the vault is a regular 512-byte file that opens with the new key. */
BOOL PKIVaultIsNew(void);
/* Decrypts the vault with the legacy key into pBuf; cbBuf must be
 * PKI_VAULT_DATA_SIZE. TRUE on success. */
BOOL PKIVaultLoad(unsigned char *pBuf, size_t cbBuf);
/* Encrypts pBuf (PKI_VAULT_DATA_SIZE bytes) with the new key and replaces the
 * vault durably: the new file (mode 0400) is written and synced beside the
 * old one and renamed over it, then the directory is synced. On failure the
 * old vault is left as it was and no temporary file remains. */
BOOL PKIVaultFlush(const unsigned char *pBuf, size_t cbBuf);

#ifdef __cplusplus
}
#endif
