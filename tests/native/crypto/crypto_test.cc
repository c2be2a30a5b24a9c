// How the primitives are combined: contact data, the pairwise key and its
// peer-id order, e2e sealing, and the password-sealed key blob.
#include "crypto/crypto.h"

#include <gtest/gtest.h>

#include "crypto/aead.h"
#include "crypto/argon2.h"
#include "crypto/hkdf.h"
#include "crypto/x25519.h"
#include "test_util.h"

namespace corvalin {
namespace {

using test::key32;

// Shared by the contact data tests as the seed and by the key blob tests as the secret being
// sealed.
const Key32 kSeed = key32("8887901f5d88ac709fc99132fc3dc3a46a6ea3ce3a18325e8e9d6b5a2f97183c");

// Opens the result a second time with decrypt_with_key, which shows that contact data is the
// ordinary nonce, ciphertext and tag layout under a derived key. The JSON text is 14 bytes, hence
// 14 + 28.
TEST(ContactData, RoundTripAndFreshNonces) {
  Result<Bytes> a = encrypt_contact_data(kSeed, "{\"name\":\"Ola\"}");
  Result<Bytes> b = encrypt_contact_data(kSeed, "{\"name\":\"Ola\"}");
  ASSERT_TRUE(a.ok() && b.ok());
  EXPECT_NE(*a, *b);
  EXPECT_EQ(a->size(), 14u + 28u);
  EXPECT_EQ(*decrypt_contact_data(kSeed, *a), "{\"name\":\"Ola\"}");
  // Sealed under the HKDF key with the contact label.
  EXPECT_EQ(contact_data_key(kSeed), hkdf_sha256_key(kSeed, "corvalin-contact-encryption-v1"));
  Result<Bytes> plain = decrypt_with_key(contact_data_key(kSeed), *a);
  ASSERT_TRUE(plain.ok());
  EXPECT_EQ(as_text(*plain), "{\"name\":\"Ola\"}");
}

TEST(ContactData, Errors) {
  // Sealing the raw bytes directly gives a message with a valid tag but bad text, so decryption
  // succeeds and only the UTF-8 check can fail. c3 opens a two-byte sequence and 28 can't continue
  // it, so one byte is invalid at index 0.
  Result<Bytes> bad = encrypt_with_key(contact_data_key(kSeed), test::unhex("c328"));
  ASSERT_TRUE(bad.ok());
  EXPECT_EQ(decrypt_contact_data(kSeed, *bad).error(),
            "invalid UTF-8 in decrypted contact data: invalid utf-8 sequence of 1 bytes "
            "from index 0");
  // One changed seed bit gives another HKDF key, which shows up as a failed tag.
  Key32 other = kSeed;
  other[31] ^= 1;
  Result<Bytes> sealed = encrypt_contact_data(kSeed, "x");
  EXPECT_EQ(decrypt_contact_data(other, *sealed).error(), "decrypt failed: aead::Error");
  EXPECT_EQ(decrypt_contact_data(kSeed, Bytes(11)).error(),
            "ciphertext too short (missing nonce)");
}

// The info text HKDF receives for the pair (a, b).
Key32 expected_e2e_key(const Key32& secret, std::string_view lower, std::string_view higher) {
  // For "a" and "b" this builds "corvalin-e2e:a:b". The ids are not sorted here; the caller must
  // pass the lower one first, so the expected order stays independent of derive_e2e_key.
  std::string info = "corvalin-e2e:";
  info += lower;
  info += ':';
  info += higher;
  return hkdf_sha256_key(secret, info);
}

TEST(DeriveE2eKey, OrdersPeerIdsByBytes) {
  const Key32 s = key32(std::string(64, '1'));
  // A prefix sorts before the longer id, the empty id before everything, and "B" (0x42) before "a"
  // (0x61). The 0x7f and 0x80 pair needs unsigned bytes: compared as signed char, 0x80 would be
  // negative and sort first.
  const std::pair<std::string, std::string> lower_first[] = {
      {"ab", "abc"}, {"abc", "b"}, {"B", "a"}, {"", "a"}, {"a\x7f", "a\x80"},
      {"22a3a5df", "f5c3de52"},
  };
  for (const auto& [lo, hi] : lower_first) {
    EXPECT_EQ(derive_e2e_key(s, lo, hi), expected_e2e_key(s, lo, hi)) << lo << " " << hi;
    EXPECT_EQ(derive_e2e_key(s, hi, lo), expected_e2e_key(s, lo, hi)) << lo << " " << hi;
  }
  // Equal ids are both written.
  EXPECT_EQ(derive_e2e_key(s, "same", "same"), expected_e2e_key(s, "same", "same"));
  // Case matters: the second call's info text ends in "B:a", the first one's in "a:b".
  EXPECT_NE(derive_e2e_key(s, "a", "b"), derive_e2e_key(s, "a", "B"));
}

// Each side passes its own secret and id first, then the peer's. The two key agreements give the
// same secret, and ordering the ids gives the same info text, so both derive one key.
TEST(E2e, BothSidesOpenTheOthersMessage) {
  const Key32 a = key32(std::string(64, 'a')), b = key32(std::string(64, 'b'));
  const Key32 pa = x25519_public(a), pb = x25519_public(b);
  Result<Bytes> sealed = e2e_encrypt(a, pb, "id-a", "id-b", as_bytes("hello"));
  ASSERT_TRUE(sealed.ok());
  EXPECT_EQ(sealed->size(), 5u + 28u);
  Result<Bytes> opened = e2e_decrypt(b, pa, "id-b", "id-a", *sealed);
  ASSERT_TRUE(opened.ok()) << opened.error();
  EXPECT_EQ(as_text(*opened), "hello");
  // "ID-A" changes the info text and so the key, even though the X25519 secret is the same.
  EXPECT_EQ(e2e_decrypt(b, pa, "id-b", "ID-A", *sealed).error(), "decrypt failed: aead::Error");
}

TEST(E2e, LowOrderPeerKeyAndShortInput) {
  const Key32 a = key32(std::string(64, 'a'));
  const Key32 low{};  // u = 0
  EXPECT_EQ(e2e_encrypt(a, low, "x", "y", as_bytes("m")).error(),
            "remote public key is a low-order point");
  // 40 bytes are enough for a nonce and a tag, so the call gets past the length test and reaches
  // the key agreement.
  EXPECT_EQ(e2e_decrypt(a, low, "x", "y", Bytes(40)).error(),
            "remote public key is a low-order point");
  // The length is tested before any key agreement.
  EXPECT_EQ(e2e_decrypt(a, low, "x", "y", Bytes(11)).error(),
            "ciphertext too short (missing nonce)");
}

// A blob sealed the way encrypt_key_blob does, with any secret length.
Bytes seal_blob(ByteView secret, std::string_view password) {
  // Fixed values make the blob repeatable; the elements not listed are zero.
  const std::array<std::uint8_t, 16> salt{9, 8, 7, 6, 5, 4, 3, 2, 1};
  const Nonce nonce{1, 2, 3};
  Result<Key32> key = argon2id_derive(as_bytes(password), salt);
  Result<Bytes> sealed = chacha20poly1305_seal(*key, nonce, {}, secret);
  // Layout is salt (16), nonce (12), ciphertext, tag (16). A 32-byte secret gives 76 bytes, a
  // 31-byte one 75.
  Bytes blob(salt.begin(), salt.end());
  blob.insert(blob.end(), nonce.begin(), nonce.end());
  blob.insert(blob.end(), sealed->begin(), sealed->end());
  return blob;
}

TEST(KeyBlob, RoundTripWrongAndEmptyPassword) {
  for (std::string_view password : {"pässword", ""}) {
    Result<Bytes> blob = encrypt_key_blob(kSeed, password);
    ASSERT_TRUE(blob.ok());
    EXPECT_EQ(blob->size(), 76u);
    Result<Key32> opened = decrypt_key_blob(*blob, password);
    ASSERT_TRUE(opened.ok());
    EXPECT_EQ(*opened, kSeed);
    EXPECT_EQ(decrypt_key_blob(*blob, "other").error(),
              "wrong password or corrupted key file");
  }
  Result<Bytes> a = encrypt_key_blob(kSeed, "pw");
  Result<Bytes> b = encrypt_key_blob(kSeed, "pw");
  // The first 16 bytes are the salt, which must be new on each call even for the same secret and
  // password.
  EXPECT_NE(Bytes(a->begin(), a->begin() + 16), Bytes(b->begin(), b->begin() + 16));
}

// Salt and nonce take 28 bytes, so 27 is refused as too short. At 28 and 43 there is no room for a
// whole tag and opening fails as with a wrong password. The 75 and 77 byte blobs carry a valid
// tag, so the secret's length is only refused after decryption.
TEST(KeyBlob, Lengths) {
  struct Case {
    const char* name;
    Bytes blob;
    const char* error;
  };
  const Bytes secret31(31, 0x42);
  const Case cases[] = {
      {"empty", {}, "encrypted key blob too short"},
      {"27 bytes", Bytes(27, 1), "encrypted key blob too short"},
      {"28 bytes", Bytes(28, 1), "wrong password or corrupted key file"},
      {"43 bytes", Bytes(43, 1), "wrong password or corrupted key file"},
      {"75 bytes: a 31-byte secret", seal_blob(secret31, "pw"), "decrypted key has wrong length"},
      {"77 bytes: a 33-byte secret", seal_blob(Bytes(33, 1), "pw"),
       "decrypted key has wrong length"},
  };
  for (const Case& c : cases) {
    Result<Key32> r = decrypt_key_blob(c.blob, "pw");
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_EQ(r.error(), c.error) << c.name;
  }
  // A blob from seal_blob with a 32-byte secret must open; otherwise the two wrong-length cases
  // might be failing because of the helper and not the length.
  Bytes good = seal_blob(kSeed, "pw");
  ASSERT_EQ(good.size(), 76u);
  EXPECT_EQ(*decrypt_key_blob(good, "pw"), kSeed);
  // Bytes 60 to 75 are the tag, so this flips one tag bit.
  good[70] ^= 4;
  EXPECT_EQ(decrypt_key_blob(good, "pw").error(), "wrong password or corrupted key file");
}

}  // namespace
}  // namespace corvalin
