/*
 * Seals and opens byte strings under keys that come from the caller, from HKDF or from Argon2id.
 * The public functions get or derive a key, pass it to the local seal or open, which fix the
 * layout of a sealed value, and wipe the keys they derived. Contact data and peer messages use
 * HKDF, over the identity seed and over an X25519 secret; key blobs use a password and carry their
 * salt in front of the sealed value.
 */
#include "crypto/crypto.h"

#include <algorithm>

#include "crypto/aead.h"
#include "crypto/argon2.h"
#include "crypto/hkdf.h"
#include "crypto/random.h"
#include "crypto/utf8.h"
#include "crypto/x25519.h"

namespace corvalin {
namespace {

// This text and the prefix below go into HKDF's info: changing a byte of either gives other keys,
// and values sealed before no longer open.
constexpr std::string_view kContactInfo = "corvalin-contact-encryption-v1";
constexpr std::string_view kE2ePrefix = "corvalin-e2e:";
constexpr std::size_t kSaltSize = 16;

std::string prefixed(std::string_view prefix, std::string_view detail) {
  std::string out(prefix);
  out += detail;
  return out;
}

// nonce | ciphertext | tag under a fresh nonce.
Result<Bytes> seal(const Key32& key, ByteView plaintext,
                   std::string_view error_prefix) {
  // Drawn anew for each call, because a nonce used twice under one key exposes the XOR of the two
  // plaintexts. Sealing the same bytes twice therefore gives different results.
  Nonce nonce = random_array<kNonceSize>();
  Result<Bytes> sealed = chacha20poly1305_seal(key, nonce, {}, plaintext);
  if (!sealed) return Err(prefixed(error_prefix, sealed.error()));
  Bytes out;
  // The cipher's output already ends in the tag: a 32-byte plaintext gives 48 bytes here, 60 with
  // the nonce.
  out.reserve(kNonceSize + sealed->size());
  out.insert(out.end(), nonce.begin(), nonce.end());
  out.insert(out.end(), sealed->begin(), sealed->end());
  return out;
}

Result<Bytes> open(const Key32& key, ByteView encrypted) {
  // Guards the copy and the subspan below. Input of 12 to 27 bytes passes, and the cipher then
  // refuses it as too short for a tag.
  if (encrypted.size() < kNonceSize)
    return Err("ciphertext too short (missing nonce)");
  Nonce nonce;
  std::copy_n(encrypted.begin(), kNonceSize, nonce.begin());
  Result<Bytes> plain =
      chacha20poly1305_open(key, nonce, {}, encrypted.subspan(kNonceSize));
  if (!plain) return Err(prefixed("decrypt failed: ", plain.error()));
  return plain;
}

}  // namespace

// The shared secret is wiped here.
Result<Key32> e2e_key(const Key32& own_secret, const Key32& peer_public,
                      std::string_view own_id, std::string_view peer_id) {
  Result<Key32> shared = x25519(own_secret, peer_public);
  if (!shared) return shared.err();
  Key32 key = derive_e2e_key(*shared, own_id, peer_id);
  wipe(*shared);
  Result<Key32> out(key);
  wipe(key);
  return out;
}

Result<Bytes> encrypt_with_key(const Key32& key, ByteView plaintext) {
  return seal(key, plaintext, "encrypt failed: ");
}

Result<Bytes> decrypt_with_key(const Key32& key, ByteView encrypted) {
  return open(key, encrypted);
}

// Depends on the seed alone, so encrypting and decrypting each derive the key again and nothing
// has to store it.
Key32 contact_data_key(const Key32& seed) {
  return hkdf_sha256_key(seed, kContactInfo);
}

Result<Bytes> encrypt_contact_data(const Key32& seed, std::string_view plaintext) {
  Key32 key = contact_data_key(seed);
  Result<Bytes> out = encrypt_with_key(key, as_bytes(plaintext));
  wipe(key);
  return out;
}

Result<std::string> decrypt_contact_data(const Key32& seed, ByteView encrypted) {
  Key32 key = contact_data_key(seed);
  Result<Bytes> plain = decrypt_with_key(key, encrypted);
  wipe(key);
  if (!plain) return plain.err();
  // Authentication shows only that the bytes are unchanged, not that they are text, so the
  // encoding is tested separately, and the plaintext is wiped on this failure too.
  if (std::optional<std::string> bad = utf8_error(*plain)) {
    wipe(*plain);
    return Err("invalid UTF-8 in decrypted contact data: " + *bad);
  }
  std::string text(as_text(*plain));
  wipe(*plain);
  return text;
}

Key32 derive_e2e_key(const Key32& shared_secret, std::string_view id_a,
                     std::string_view id_b) {
  // string_view compares by unsigned byte value (char_traits<char>::lt
  // compares as unsigned char), a prefix being lower.
  const bool b_first = id_b < id_a;
  // Sorting makes both sides build the same info: for "bob" and "alice", in either order, it is
  // "corvalin-e2e:alice:bob". Equal ids simply appear twice.
  std::string_view lower = b_first ? id_b : id_a;
  std::string_view higher = b_first ? id_a : id_b;
  std::string info;
  info.reserve(kE2ePrefix.size() + lower.size() + 1 + higher.size());
  info += kE2ePrefix;
  info += lower;
  info += ':';
  info += higher;
  return hkdf_sha256_key(shared_secret, info);
}

Result<Bytes> e2e_encrypt(const Key32& own_secret, const Key32& peer_public,
                          std::string_view own_id, std::string_view peer_id,
                          ByteView plaintext) {
  Result<Key32> key = e2e_key(own_secret, peer_public, own_id, peer_id);
  if (!key) return key.err();
  Result<Bytes> out = seal(*key, plaintext, "encrypt failed: ");
  wipe(*key);
  return out;
}

Result<Bytes> e2e_decrypt(const Key32& own_secret, const Key32& peer_public,
                          std::string_view own_id, std::string_view peer_id,
                          ByteView encrypted) {
  // open tests this as well, but only after the key agreement; here a short value gets the length
  // error even when the peer key is bad.
  if (encrypted.size() < kNonceSize)
    return Err("ciphertext too short (missing nonce)");
  Result<Key32> key = e2e_key(own_secret, peer_public, own_id, peer_id);
  if (!key) return key.err();
  Result<Bytes> out = open(*key, encrypted);
  wipe(*key);
  return out;
}

Result<Bytes> encrypt_key_blob(const Key32& secret, std::string_view password) {
  // A new salt for each blob, so the same password gives a different key each time.
  std::array<std::uint8_t, kSaltSize> salt = random_array<kSaltSize>();
  Result<Key32> key = argon2id_derive(as_bytes(password), salt);
  if (!key) return Err("argon2 key derive failed: " + key.error());
  Result<Bytes> sealed = seal(*key, secret, "encrypt key failed: ");
  wipe(*key);
  if (!sealed) return sealed.err();
  Bytes blob;
  blob.reserve(kSaltSize + sealed->size());
  blob.insert(blob.end(), salt.begin(), salt.end());
  blob.insert(blob.end(), sealed->begin(), sealed->end());
  return blob;
}

Result<Key32> decrypt_key_blob(ByteView blob, std::string_view password) {
  // At least 28 bytes, so that both the salt and the nonce can be cut off. A blob of 28 to 43
  // bytes still costs an Argon2 run before open refuses it.
  if (blob.size() < kSaltSize + kNonceSize) return Err("encrypted key blob too short");
  Result<Key32> key = argon2id_derive(as_bytes(password), blob.first(kSaltSize));
  if (!key) return Err("argon2 key derive failed: " + key.error());
  Result<Bytes> plain = open(*key, blob.subspan(kSaltSize));
  wipe(*key);
  // One text for every failure of open: a wrong password and a damaged blob both show only as a
  // failed tag and cannot be told apart.
  if (!plain) return Err("wrong password or corrupted key file");
  // A blob can authenticate and still hold another length; this keeps the copy below within the
  // 32-byte array.
  if (plain->size() != 32) {
    wipe(*plain);
    return Err("decrypted key has wrong length");
  }
  Key32 secret;
  std::copy(plain->begin(), plain->end(), secret.begin());
  wipe(*plain);
  Result<Key32> out(secret);
  wipe(secret);
  return out;
}

}  // namespace corvalin
