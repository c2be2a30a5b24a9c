/*
 * Pins ChaCha20-Poly1305 to published vectors, then checks the nonce-prefixed helpers built on it.
 * The seal and open calls are run first with fixed keys, nonces and associated data.
 * encrypt_with_key output is then cut apart and rebuilt with the bare seal call, which ties the
 * helper's layout to the construction already checked. The last tests feed short, altered and
 * wrongly keyed input to decrypt_with_key and fix the error text callers receive.
 */
#include "crypto/aead.h"

#include <gtest/gtest.h>

#include "crypto/crypto.h"
#include "test_util.h"

namespace corvalin {
namespace {

using test::unhex;

// RFC 8439 section 2.8.2.
TEST(Aead, Rfc8439SealVector) {
  const Key32 key = test::key32(
      "808182838485868788898a8b8c8d8e8f909192939495969798999a9b9c9d9e9f");
  const Nonce nonce = test::unhex_array<12>("070000004041424344454647");
  const Bytes aad = unhex("50515253c0c1c2c3c4c5c6c7");
  const std::string plaintext =
      "Ladies and Gentlemen of the class of '99: If I could offer you only one "
      "tip for the future, sunscreen would be it.";
  const std::string expected =
      "d31a8d34648e60db7b86afbc53ef7ec2a4aded51296e08fea9e2b5a736ee62d6"
      "3dbea45e8ca9671282fafb69da92728b1a71de0a9e060b2905d6a5b67ecd3b36"
      "92ddbd7f2d778b8c9803aee328091b58fab324e4fad675945585808b4831d7bc"
      "3ff4def08e4b7a9de576d26586cec64b6116"
      "1ae10b594f09e26a7e902ecbd0600691";
  // The result is the ciphertext with the tag appended: 114 plaintext bytes give 130, and the last
  // 16 are the final row of the expected hex.
  Result<Bytes> sealed = chacha20poly1305_seal(key, nonce, aad, as_bytes(plaintext));
  ASSERT_TRUE(sealed.ok());
  EXPECT_EQ(hex_encode(*sealed), expected);

  Result<Bytes> opened = chacha20poly1305_open(key, nonce, aad, *sealed);
  ASSERT_TRUE(opened.ok());
  EXPECT_EQ(as_text(*opened), plaintext);
}

// RFC 8439 appendix A.5: decryption with associated data.
TEST(Aead, Rfc8439OpenVector) {
  const Key32 key = test::key32(
      "1c9240a5eb55d38af333888604f6b5f0473917c1402b80099dca5cbc207075c0");
  const Nonce nonce = test::unhex_array<12>("000000000102030405060708");
  const Bytes aad = unhex("f33388860000000000004e91");
  const Bytes sealed = unhex(
      "64a0861575861af460f062c79be643bd5e805cfd345cf389f108670ac76c8cb2"
      "4c6cfc18755d43eea09ee94e382d26b0bdb7b73c321b0100d4f03b7f355894cf"
      "332f830e710b97ce98c8a84abd0b948114ad176e008d33bd60f982b1ff37c855"
      "9797a06ef4f0ef61c186324e2b3506383606907b6a7c02b0f9f6157b53c867e4"
      "b9166c767b804d46a59b5216cde7a4e99040c5a40433225ee282a1b0a06c523e"
      "af4534d7f83fa1155b0047718cbc546a0d072b04b3564eea1b422273f548271a"
      "0bb2316053fa76991955ebd63159434ecebb4e466dae5a1073a6727627097a10"
      "49e617d91d361094fa68f0ff77987130305beaba2eda04df997b714d6c6f2c29"
      "a6ad5cb4022b02709b"
      "eead9d67890cbb22392336fea1851f38");
  Result<Bytes> opened = chacha20poly1305_open(key, nonce, aad, sealed);
  ASSERT_TRUE(opened.ok());
  const std::string_view text = as_text(*opened);
  // Comparing a prefix keeps the long text out of the test; the tag already covers the rest. The
  // size check below is 281 sealed bytes less the 16-byte tag, or 265.
  EXPECT_EQ(text.substr(0, 42), "Internet-Drafts are draft documents valid ");
  EXPECT_EQ(opened->size(), 265u);
}

TEST(EncryptWithKey, LayoutIsNonceCiphertextTagAndNoncesAreFresh) {
  const Key32 key = test::key32(std::string(64, '7'));
  // Empty input, a partial block, one 16-byte Poly1305 block, one 64-byte ChaCha20 block, and 1000
  // bytes, which end partway through a block.
  for (std::size_t len : {0u, 1u, 16u, 64u, 1000u}) {
    const Bytes plain(len, 0x5a);
    Result<Bytes> a = encrypt_with_key(key, plain);
    Result<Bytes> b = encrypt_with_key(key, plain);
    ASSERT_TRUE(a.ok() && b.ok());
    // 28 is the 12-byte nonce plus the 16-byte tag, so even empty input yields 28 bytes.
    EXPECT_EQ(a->size(), len + 28);
    EXPECT_NE(*a, *b);
    Result<Bytes> da = decrypt_with_key(key, *a);
    Result<Bytes> db = decrypt_with_key(key, *b);
    ASSERT_TRUE(da.ok() && db.ok());
    EXPECT_EQ(*da, plain);
    EXPECT_EQ(*db, plain);

    // The bytes after the nonce are exactly the RFC construction.
    Nonce nonce;
    // The nonce has to be recovered from the output because the helper picks it itself. Sealing
    // again with empty associated data matches only if the helper binds none either.
    std::copy_n(a->begin(), 12, nonce.begin());
    Result<Bytes> direct = chacha20poly1305_seal(key, nonce, {}, plain);
    ASSERT_TRUE(direct.ok());
    EXPECT_EQ(Bytes(a->begin() + 12, a->end()), *direct);
  }
}

// Every length from 0 to 28 bytes of input: too short for a nonce below 12,
// no room for a tag below 28, and a failed tag at 28.
TEST(DecryptWithKey, ShortInputs) {
  const Key32 key{};
  for (std::size_t len = 0; len <= 28; ++len) {
    const Bytes input(len, 0xab);
    Result<Bytes> r = decrypt_with_key(key, input);
    ASSERT_FALSE(r.ok()) << len;
    // From 12 bytes on, a missing tag and a wrong tag give the same text, so callers can't tell
    // them apart.
    if (len < 12)
      EXPECT_EQ(r.error(), "ciphertext too short (missing nonce)") << len;
    else
      EXPECT_EQ(r.error(), "decrypt failed: aead::Error") << len;
  }
}

TEST(DecryptWithKey, EveryFlippedBitFails) {
  const Key32 key = test::key32(std::string(64, 'c'));
  Result<Bytes> sealed = encrypt_with_key(key, as_bytes("attack at dawn"));
  ASSERT_TRUE(sealed.ok());
  // 14 bytes of text make 42 sealed bytes, or 336 bits: 0 to 95 lie in the nonce, 96 to 207 in the
  // ciphertext and 208 to 335 in the tag.
  for (std::size_t bit = 0; bit < sealed->size() * 8; ++bit) {
    Bytes changed = *sealed;
    changed[bit / 8] ^= static_cast<std::uint8_t>(1u << (bit % 8));
    Result<Bytes> r = decrypt_with_key(key, changed);
    ASSERT_FALSE(r.ok()) << bit;
    EXPECT_EQ(r.error(), "decrypt failed: aead::Error");
  }
  // The untouched message must fail as well when a single key bit differs.
  Key32 other = key;
  other[0] ^= 1;
  EXPECT_EQ(decrypt_with_key(other, *sealed).error(), "decrypt failed: aead::Error");
}

}  // namespace
}  // namespace corvalin
