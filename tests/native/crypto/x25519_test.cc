/*
 * Checks X25519 against the RFC 7748 vectors: single multiplications, the iterated function and a
 * full key agreement. Scalars and u-coordinates are 32 little-endian bytes written as hex. The
 * last test covers the one failure expected here, a peer key of small order, which must give an
 * error and not a secret.
 */
#include "crypto/x25519.h"

#include <gtest/gtest.h>

#include "test_util.h"

namespace corvalin {
namespace {

using test::key32;

// A refused key records a failure and returns an empty string, so the caller's comparison fails
// too.
std::string shared_hex(const char* scalar, const char* u) {
  Result<Key32> r = x25519(key32(scalar), key32(u));
  EXPECT_TRUE(r.ok());
  return r.ok() ? hex_encode(*r) : "";
}

// RFC 7748 section 5.2 (the second u has its top bit set, which is masked).
TEST(X25519, Rfc7748ScalarMultiplication) {
  EXPECT_EQ(shared_hex("a546e36bf0527c9d3b16154b82465edd62144c0ac1fc5a18506a2244ba449ac4",
                       "e6dcad28f1175b21a1e7bb964e9fa36807245db1ba4e327d319666a86bdd3fcc"),
            "c3da55379de9c6908e94ea4df28d084f32eccf03491c71f754b4075577a28552");
  EXPECT_EQ(shared_hex("4b66e9d4d1b4673c5ad22691957d6af5c11b6421e0ea01d42ca4169e7918ba0d",
                       "e52e2b49691047769a1e3394e37da934822ab8a627a856c8c0caa7a29a469442"),
            "95cbde9476e8907d7aade45cb4b873f88b595a68799fa152e6f8f7647aac7957");
}

// RFC 7748 section 5.2, the iterated function, 1 and 1,000 rounds.
TEST(X25519, Rfc7748Iterations) {
  // Scalar and u both start as 9, the u-coordinate of the base point.
  Key32 k = key32("0900000000000000000000000000000000000000000000000000000000000000");
  Key32 u = k;
  for (int i = 1; i <= 1000; ++i) {
    Result<Key32> r = x25519(k, u);
    ASSERT_TRUE(r.ok());
    // u has to take the old k before k is overwritten; in the other order both would hold the new
    // result.
    u = k;
    k = *r;
    // Checking the first round separately tells a wrong multiplication apart from an error that
    // only appears over many rounds.
    if (i == 1) {
      EXPECT_EQ(hex_encode(k),
                "422c8e7a6227d7bca1350b3e2bb7279f7897b87bb6854b783c60e80311ae3079");
    }
  }
  EXPECT_EQ(hex_encode(k),
            "684cf59ba83309552800ef566f2f4d3c1c3887c49360e3875f2eb94d99532c51");
}

// RFC 7748 section 6.1.
TEST(X25519, Rfc7748DiffieHellman) {
  const Key32 alice = key32("7707424a079a42c75475c4f8a03391df5bd0a774af47a81c34a6d18b90bf13eb");
  const Key32 bob = key32("5dab087e624a8a4b79e17f8b83800ee66f3bb1292618b6fd1c2f8b27ff88e0eb");
  EXPECT_EQ(hex_encode(x25519_public(alice)),
            "8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a");
  EXPECT_EQ(hex_encode(x25519_public(bob)),
            "de9edb7d7b7dc1b4d35b61c2ece435373f8343c85b78674dadfc7e146f882b4f");
  // Each side combines its own secret with the other's public key, and both must reach the same
  // value.
  Result<Key32> ab = x25519(alice, x25519_public(bob));
  Result<Key32> ba = x25519(bob, x25519_public(alice));
  ASSERT_TRUE(ab.ok() && ba.ok());
  EXPECT_EQ(hex_encode(*ab),
            "4a5d9d5ba4ce2de1728e3bf480350f25e07e21c947d19e3376f09b3c1e161742");
  EXPECT_EQ(*ab, *ba);
}

// Peer keys of small order give the all-zero secret, which is public.
TEST(X25519, LowOrderPeerKeysAreRefused) {
  const Key32 secret = key32("7707424a079a42c75475c4f8a03391df5bd0a774af47a81c34a6d18b90bf13eb");
  // Clamping makes the scalar a multiple of 8, so a point whose order divides 8 is always sent to
  // the identity, which is encoded as zero. The result would then be the same for every secret.
  // The last entry, p, is a second encoding of 0, so comparing the input with zero bytes would
  // miss it.
  for (const char* u : {
           "0000000000000000000000000000000000000000000000000000000000000000",  // 0
           "0100000000000000000000000000000000000000000000000000000000000000",  // 1
           "e0eb7a7c3b41b8ae1656e3faf19fc46ada098deb9c32b1fd866205165f49b800",  // order 8
           "5f9c95bca3508c24b1d0b1559c83ef5b04445cc4581c8e86d8224eddd09f1157",  // order 8
           "ecffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",  // p - 1
           "edffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",  // p
       }) {
    Result<Key32> r = x25519(secret, key32(u));
    ASSERT_FALSE(r.ok()) << u;
    EXPECT_EQ(r.error(), "remote public key is a low-order point") << u;
  }
}

}  // namespace
}  // namespace corvalin
