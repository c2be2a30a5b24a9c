/*
 * Checks HKDF-SHA256 in two forms: the general call, with salt, info and output length, and the
 * key form, which takes no salt and returns 32 bytes. The general call is compared with the RFC
 * vectors first, and the key form is then compared with the general call. The last test fixes the
 * largest output length.
 */
#include "crypto/hkdf.h"

#include <gtest/gtest.h>

#include "test_util.h"

namespace corvalin {
namespace {

using test::unhex;

// The fields run ikm, salt, info, but hkdf_sha256 takes the salt before the ikm, so the call in
// the loop swaps them. Lengths 42 and 82 are not multiples of the 32-byte hash, so the last block
// is cut: 82 is two blocks and 18 bytes.
struct HkdfCase {
  const char* name;
  const char* ikm;
  const char* salt;
  const char* info;
  std::size_t length;
  const char* okm;
};

// RFC 5869 appendix A, test cases 1 to 3 (SHA-256).
const HkdfCase kCases[] = {
    {"basic", "0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b",
     "000102030405060708090a0b0c", "f0f1f2f3f4f5f6f7f8f9", 42,
     "3cb25f25faacd57a90434f64d0362f2a2d2d0a90cf1a5a4c5db02d56ecc4c5bf"
     "34007208d5b887185865"},
    {"long inputs",
     "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f"
     "202122232425262728292a2b2c2d2e2f303132333435363738393a3b3c3d3e3f"
     "404142434445464748494a4b4c4d4e4f",
     "606162636465666768696a6b6c6d6e6f707172737475767778797a7b7c7d7e7f"
     "808182838485868788898a8b8c8d8e8f909192939495969798999a9b9c9d9e9f"
     "a0a1a2a3a4a5a6a7a8a9aaabacadaeaf",
     "b0b1b2b3b4b5b6b7b8b9babbbcbdbebfc0c1c2c3c4c5c6c7c8c9cacbcccdcecf"
     "d0d1d2d3d4d5d6d7d8d9dadbdcdddedfe0e1e2e3e4e5e6e7e8e9eaebecedeeef"
     "f0f1f2f3f4f5f6f7f8f9fafbfcfdfeff",
     82,
     "b11e398dc80327a1c8e7f78c596a49344f012eda2d4efad8a050cc4c19afa97c"
     "59045a99cac7827271cb41c65e590e09da3275600c2f09b8367793a9aca3db71"
     "cc30c58179ec3e87c14c01d5c1f3434f1d87"},
    {"zero-length salt and info", "0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b", "",
     "", 42,
     "8da4e775a563c18f715f802a063c5a31b8a11f5c5ee1879ec3454e5f3c738d2d"
     "9d201395faa4b61a96c8"},
};

TEST(Hkdf, Rfc5869Vectors) {
  for (const HkdfCase& c : kCases) {
    Result<Bytes> okm = hkdf_sha256(unhex(c.salt), unhex(c.ikm), unhex(c.info), c.length);
    ASSERT_TRUE(okm.ok()) << c.name;
    EXPECT_EQ(hex_encode(*okm), c.okm) << c.name;
  }
}

// No salt is the RFC's default salt of 32 zero bytes.
TEST(Hkdf, KeyFormUsesTheDefaultSalt) {
  const Bytes ikm = unhex("0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b");
  const Key32 key = hkdf_sha256_key(ikm, "some info");
  // HMAC pads a short key with zeros, so an empty salt and 32 zero bytes give the same result.
  Result<Bytes> zeros = hkdf_sha256(Bytes(32, 0), ikm, as_bytes("some info"), 32);
  ASSERT_TRUE(zeros.ok());
  EXPECT_EQ(Bytes(key.begin(), key.end()), *zeros);
  Result<Bytes> full = hkdf_sha256({}, ikm, as_bytes("some info"), 42);
  ASSERT_TRUE(full.ok());
  // The requested length does not enter the hash, so a 42-byte output starts with the 32-byte one.
  EXPECT_EQ(Bytes(full->begin(), full->begin() + 32), *zeros);
}

TEST(Hkdf, RefusesImpossibleLengths) {
  // HKDF numbers its blocks with one byte, up to 255, so 8160 bytes is the limit and 8161 would
  // need block 256.
  EXPECT_FALSE(hkdf_sha256({}, unhex("00"), {}, 255 * 32 + 1).ok());
  EXPECT_TRUE(hkdf_sha256({}, unhex("00"), {}, 255 * 32).ok());
}

}  // namespace
}  // namespace corvalin
