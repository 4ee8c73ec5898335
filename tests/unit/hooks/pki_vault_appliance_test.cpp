// The machine digests behind the vault keys, inside the simulated appliance
// where the kernel's serial and MAC files belong to the test: what each
// digest hashes, the rules a MAC line must follow, the interface count's
// range and the digest sizes accepted.
#include <sodium.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "pki_vault.h"
#include "support/appliance_files.h"

namespace {

using vos::test::WriteFile;

// Hashes data with libsodium's generic hash, unkeyed (null key, length 0), into n bytes; the tests
// compare the production digests against this to show exactly which bytes each one hashes and at
// which output size.
std::string Hash(const std::string &data, size_t n)
{
	std::string out(n, '\0');
	crypto_generichash(reinterpret_cast<unsigned char *>(out.data()), n,
			   reinterpret_cast<const unsigned char *>(data.data()), data.size(), nullptr, 0);
	return out;
}

// The MAC digest as a string, or "<fail>".
std::string MacDigest(size_t n = 16)
{
	// The n-byte buffer is filled by PKIMachineMacDigest; any refusal becomes the one string
	// "<fail>", so failing and succeeding cases compare the same way in a single table.
	std::string out(n, '\0');
	if (!PKIMachineMacDigest(reinterpret_cast<unsigned char *>(out.data()), n))
		return "<fail>";
	return out;
}

class MachineDigest : public ::testing::Test {
protected:
	void SetUp() override
	{
		VOS_REQUIRE_APPLIANCE();
		// sodium_init returns 0 on first initialisation and 1 when already done, so only a
		// negative result means libsodium is unusable for the hashes below.
		ASSERT_GE(sodium_init(), 0);
	}
};

TEST_F(MachineDigest, MacLinesAndInterfaceCount)
{
	// Expected hash input: each 12-digit MAC line becomes six bytes, joined in file order, so two
	// interfaces give twelve bytes and the one-interface case hashes only the first six.
	const std::string twoMacs = std::string("\x02\x11\x32\xaa\xbb\x01\x02\x11\x32\xaa\xbb\x02", 12);
	struct Case {
		const char *what;
		const char *count;
		const char *macs;
		std::string digest; // expected, or "<fail>"
	};
	const Case cases[] = {
		{"two interfaces", "2\n", "021132aabb01\n021132aabb02\n", Hash(twoMacs, 16)},
		{"capital hex digits read the same", "2\n", "021132AABB01\n021132AABB02\n", Hash(twoMacs, 16)},
		{"lines after the count are not read", "1\n", "021132aabb01\nnot a mac\n", Hash(twoMacs.substr(0, 6), 16)},
		{"count 0", "0\n", "021132aabb01\n", "<fail>"},
		{"count not a number", "two\n", "021132aabb01\n", "<fail>"},
		{"count above 65535", "65536\n", "021132aabb01\n", "<fail>"},
		{"eleven digits", "1\n", "021132aabb0\n", "<fail>"},
		{"thirteen digits", "1\n", "021132aabb011\n", "<fail>"},
		{"colon-separated", "1\n", "02:11:32:aa:bb:01\n", "<fail>"},
		{"last line without its newline", "2\n", "021132aabb01\n021132aabb02", "<fail>"},
		{"fewer lines than the count", "3\n", "021132aabb01\n021132aabb02\n", "<fail>"},
		{"not hexadecimal", "1\n", "zz1132aabb01\n", "<fail>"},
	};
	// Each case rewrites both files before the digest, so nothing carries over; the count must be
	// 1 to 65535, and that many lines must follow, each exactly 12 hex digits of either case and
	// ending in a newline.
	for (const Case &c : cases) {
		SCOPED_TRACE(c.what);
		WriteFile(PKI_NETIF_NUM_PATH, c.count);
		WriteFile(PKI_MAC_ADDRESSES_PATH, c.macs);
		EXPECT_EQ(c.digest, MacDigest());
	}
	// With a valid count but no MAC file, the digest still fails.
	unlink(PKI_MAC_ADDRESSES_PATH);
	WriteFile(PKI_NETIF_NUM_PATH, "1\n");
	EXPECT_EQ("<fail>", MacDigest()) << "no MAC file";
}

TEST_F(MachineDigest, SerialDigestAndNonceHashTheSerialText)
{
	// The trailing newline is not hashed: both expectations hash the 13 characters without it.
	WriteFile("/proc/sys/kernel/tavo_serial", "2150ABC012345\n");
	unsigned char digest[16], nonce[PKI_VAULT_NONCE_SIZE];
	ASSERT_TRUE(PKIMachineSerialDigest(digest, sizeof(digest)));
	EXPECT_EQ(Hash("2150ABC012345", 16), std::string(reinterpret_cast<char *>(digest), sizeof(digest)));
	// The nonce is the same serial text hashed to the nonce size; this expectation takes that size
	// to be 24.
	ASSERT_TRUE(PKIVaultNonceGet(nonce));
	EXPECT_EQ(Hash("2150ABC012345", 24), std::string(reinterpret_cast<char *>(nonce), sizeof(nonce)));

	// Without the serial file, the serial digest and the nonce both fail.
	unlink("/proc/sys/kernel/tavo_serial");
	EXPECT_FALSE(PKIMachineSerialDigest(digest, sizeof(digest)));
	EXPECT_FALSE(PKIVaultNonceGet(nonce));
}

TEST_F(MachineDigest, OutputSizesFrom16To64)
{
	WriteFile("/proc/sys/kernel/tavo_serial", "2150ABC012345\n");
	WriteFile(PKI_NETIF_NUM_PATH, "1\n");
	WriteFile(PKI_MAC_ADDRESSES_PATH, "021132aabb01\n");
	unsigned char out[65];
	// Sizes on either side of both bounds: 15 and 65 are refused, 16 and 64 accepted, by each of
	// the four digests; out has 65 bytes so every size tried fits.
	for (size_t n : {15u, 16u, 64u, 65u}) {
		SCOPED_TRACE(n);
		const bool ok = n >= 16 && n <= 64;
		EXPECT_EQ(ok, PKIMachineSerialDigest(out, n) == TRUE);
		EXPECT_EQ(ok, PKIMachineMacDigest(out, n) == TRUE);
		EXPECT_EQ(ok, PKIMachineCpuDigest(out, n) == TRUE);
		EXPECT_EQ(ok, PKIMachineCpuInfoDigest(out, n) == TRUE);
	}
	// The two key derivations differ only in their third digest.
	unsigned char key[PKI_VAULT_KEY_SIZE], legacy[PKI_VAULT_KEY_SIZE];
	// Both derivations must succeed with the files written above for the comparison to mean
	// anything.
	ASSERT_TRUE(PKIVaultKeyGet(key));
	ASSERT_TRUE(PKIVaultLegacyKeyGet(legacy));
	EXPECT_NE(std::string(reinterpret_cast<char *>(key), sizeof(key)),
		  std::string(reinterpret_cast<char *>(legacy), sizeof(legacy)));
}

} // namespace
