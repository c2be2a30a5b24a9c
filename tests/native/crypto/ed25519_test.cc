/*
 * Checks Ed25519 key derivation, signing and verification against the RFC vectors, then fixes
 * exactly which unusual keys and signatures verification accepts. A signature is 64 bytes, R in
 * the first half and S in the second, and the tests build their edge cases by editing those
 * halves. Point decompression and the range check on S are also tested alone, so a change in the
 * verification table can be traced to one of them.
 */
#include "crypto/ed25519.h"

#include <gtest/gtest.h>

#include "test_util.h"

namespace corvalin {
namespace {

using test::key32;
using test::unhex;

// All fields are hex, in the byte order the RFC prints them. An empty message string stands for a
// zero-length message.
struct Rfc8032Case {
  const char* secret;
  const char* public_key;
  const char* message;
  const char* signature;
};

// RFC 8032 section 7.1, tests 1 to 3.
const Rfc8032Case kRfcCases[] = {
    {"9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60",
     "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a", "",
     "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e06522490155"
     "5fb8821590a33bacc61e39701cf9b46bd25bf5f0595bbe24655141438e7a100b"},
    {"4ccd089b28ff96da9db6c346ec114e0f5b8a319f35aba624da8cf6ed4fb8a6fb",
     "3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c", "72",
     "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da"
     "085ac1e43e15996e458f3613d0f11d8c387b2eaeb4302aeeb00d291612bb0c00"},
    {"c5aa8df43f9f837bedb7442f31dcb7b166d38535076f094b85ce3a2e0b4458f7",
     "fc51cd8e6218a1a38da47ed00230f0580816ed13ba3303ac5deb911548908025", "af82",
     "6291d657deec24024827e69c3abe01a30ce548a284743a445e3680d7db5ac3ac"
     "18ff9b538d16f290ae67f760984dc6594a7c15e9716ed28dc027beceea1ec40a"},
};

// Picks up the length check in unhex_array, so a mistyped constant is reported as a test failure.
Signature sig_of(std::string_view hex) { return test::unhex_array<64>(hex); }

TEST(Ed25519, Rfc8032Vectors) {
  for (const Rfc8032Case& c : kRfcCases) {
    const Key32 seed = key32(c.secret);
    EXPECT_EQ(hex_encode(ed25519_public_from_seed(seed)), c.public_key);
    const Bytes message = unhex(c.message);
    EXPECT_EQ(hex_encode(ed25519_sign(seed, message)), c.signature);
    EXPECT_TRUE(ed25519_verify(key32(c.public_key), message, sig_of(c.signature)));
  }
}

// S + L as little-endian 32 bytes (S < L, so no carry out of 2^256).
Signature add_group_order(Signature sig) {
  static const std::uint8_t kL[32] = {
      0xed, 0xd3, 0xf5, 0x5c, 0x1a, 0x63, 0x12, 0x58, 0xd6, 0x9c, 0xf7,
      0xa2, 0xde, 0xf9, 0xde, 0x14, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x10};
  unsigned carry = 0;
  // Starts at the lowest byte and carries upward; the R half is left alone. If the first S byte
  // were 0x20, 0x20 + 0xed = 0x10d would store 0x0d and carry 1.
  for (int i = 0; i < 32; ++i) {
    unsigned sum = sig[32 + i] + kL[i] + carry;
    sig[32 + i] = static_cast<std::uint8_t>(sum);
    carry = sum >> 8;
  }
  return sig;
}

// One row of the verification table; the name is printed when the row fails.
struct VerifyCase {
  const char* name;
  std::string public_key;
  Bytes message;
  Signature signature;
  bool expected;
};

// The identity point (0, 1) and encodings of it: small order and, for the
// last two, a zero x with the sign bit set and a non-canonical y (p + 1).
const char* kIdentity = "0100000000000000000000000000000000000000000000000000000000000000";
const char* kIdentitySigned = "0100000000000000000000000000000000000000000000000000000000000080";
// p is 2^255 - 19, whose lowest byte is 0xed, so 0xee here is p + 1. It reduces to y = 1, the
// identity again.
const char* kIdentityNonCanonical =
    "eeffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f";

TEST(Ed25519, VerificationRule) {
  const Rfc8032Case& rfc = kRfcCases[2];
  const Bytes message = unhex(rfc.message);
  const Signature good = sig_of(rfc.signature);
  Signature flipped_r = good, flipped_s = good;
  // Index 3 falls in R and index 40 in S, so each half is damaged separately.
  flipped_r[3] ^= 0x10;
  flipped_s[40] ^= 0x01;
  Bytes flipped_message = message;
  flipped_message[0] ^= 0x80;
  // R = identity, S = 0 verifies for every message under a key of small
  // order: [0]B - [k]A is the identity. The rule accepts it.
  Signature forgery{};
  forgery[0] = 0x01;
  Signature s_equals_l = forgery;
  // Adding L to a zero signature leaves L itself in the S half. The temporary lives until the end
  // of the full expression, so its iterator is valid throughout the copy.
  std::copy_n(add_group_order(Signature{}).begin() + 32, 32, s_equals_l.begin() + 32);

  // S plus L and S equal to L differ from an accepted S by a multiple of the group order, so the
  // curve equation would still hold; they are refused only because S must be below L. The identity
  // rows pass for any message because multiplying the identity by the hash gives the identity
  // again. Tightening the rule on small-order or non-canonical keys would flip the expected value
  // of those rows.
  const VerifyCase cases[] = {
      {"valid", rfc.public_key, message, good, true},
      {"flipped message bit", rfc.public_key, flipped_message, good, false},
      {"flipped R bit", rfc.public_key, message, flipped_r, false},
      {"flipped S bit", rfc.public_key, message, flipped_s, false},
      {"S plus L", rfc.public_key, message, add_group_order(good), false},
      {"other key", kRfcCases[0].public_key, message, good, false},
      {"small-order forgery", kIdentity, test::bytes_of("anything"),
       forgery, true},
      {"small-order forgery, empty message", kIdentity, {}, forgery, true},
      {"zero x with the sign bit", kIdentitySigned, message, forgery, true},
      {"non-canonical y", kIdentityNonCanonical, message, forgery, true},
      {"S equal to L", kIdentity, message, s_equals_l, false},
      {"undecompressable key", "0200000000000000000000000000000000000000000000000000000000000000",
       message, forgery, false},
  };
  for (const VerifyCase& c : cases)
    EXPECT_EQ(ed25519_verify(key32(c.public_key), c.message, c.signature), c.expected)
        << c.name;
}

TEST(Ed25519, Decompression) {
  EXPECT_TRUE(ed25519_point_decompresses(key32(kRfcCases[0].public_key)));
  EXPECT_TRUE(ed25519_point_decompresses(key32(kIdentity)));
  EXPECT_TRUE(ed25519_point_decompresses(key32(kIdentitySigned)));
  EXPECT_TRUE(ed25519_point_decompresses(key32(kIdentityNonCanonical)));
  // y = 2: (y^2 - 1) / (d y^2 + 1) is no square.
  EXPECT_FALSE(ed25519_point_decompresses(
      key32("0200000000000000000000000000000000000000000000000000000000000000")));
  // Every signing key's public key decompresses.
  for (int i = 0; i < 32; ++i) {
    // The sample is 32 seeds that differ only in the first byte, 0 to 31.
    Key32 seed{};
    seed[0] = static_cast<std::uint8_t>(i);
    EXPECT_TRUE(ed25519_point_decompresses(ed25519_public_from_seed(seed)));
  }
}

// The check takes a pointer to the 32 bytes of S, so a whole signature serves as the carrier and +
// 32 skips R. Zero and L - 1 are the ends of the accepted range and L is the first value refused.
TEST(Ed25519, CanonicalScalar) {
  Signature zero{};
  EXPECT_TRUE(ed25519_scalar_is_canonical(zero.data() + 32));
  Signature l = add_group_order(zero);
  EXPECT_FALSE(ed25519_scalar_is_canonical(l.data() + 32));
  // The lowest byte of L is 0xed, so subtracting one gives 0xec with no borrow.
  l[32] -= 1;  // L - 1
  EXPECT_TRUE(ed25519_scalar_is_canonical(l.data() + 32));
}

}  // namespace
}  // namespace corvalin
